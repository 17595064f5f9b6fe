#include "quorin/artifacts/maven_settings.h"

#include <sys/stat.h>

#include <cstring>
#include <pugixml.hpp>
#include <sstream>
#include <vector>

#include "quorin/artifacts/storvik.h"
#include "quorin/artifacts/tool_file.h"
#include "quorin/term/printer.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"

namespace quorin::artifacts {
namespace {

// Text is kept as the file has it, entity and character references
// included (a DOCTYPE may define entities the parser does not know), and
// written back unescaped; values the program sets are escaped by it.
constexpr unsigned kParseOptions =
    (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_comments |
    pugi::parse_declaration | pugi::parse_doctype | pugi::parse_pi;
constexpr unsigned kSaveOptions =
    pugi::format_indent | pugi::format_no_declaration | pugi::format_no_escapes;

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ChildText(const pugi::xml_node& node, const char* name) {
  return util::TrimSpace(node.child(name).text().get());
}

// The child `name` of `parent` with `value` as its only text, created at the
// end when missing.
void SetChildText(pugi::xml_node parent, const char* name,
                  const std::string& value) {
  pugi::xml_node child = parent.child(name);
  if (!child) child = parent.append_child(name);
  while (child.first_child()) child.remove_child(child.first_child());
  child.text().set(XmlEscaped(value).c_str());
}

// The list element `name` of the settings, created after `after` (or first)
// when missing.
pugi::xml_node ListElement(pugi::xml_node settings, const char* name,
                           pugi::xml_node after) {
  pugi::xml_node list = settings.child(name);
  if (list) return list;
  if (after) return settings.insert_child_after(name, after);
  return settings.prepend_child(name);
}

bool HasByteOrderMark(const std::string& text) {
  static const char* const kMarks[] = {"\xEF\xBB\xBF", "\xFE\xFF", "\xFF\xFE"};
  for (const char* mark : kMarks) {
    if (text.compare(0, std::strlen(mark), mark) == 0) return true;
  }
  return false;
}

// "maven.storvik.velmora" for "maven.storvik.velmora.io".
std::string WithoutTopLevelDomain(const std::string& host) {
  size_t dot = host.rfind('.');
  return dot == std::string::npos ? host : host.substr(0, dot);
}

}  // namespace

Result<std::string> UpdateMavenSettings(const std::string& text,
                                        const MavenServer& server,
                                        const std::string& host) {
  pugi::xml_document doc;
  pugi::xml_node settings;
  // Written back in the encoding it was read in (its declaration's, e.g.
  // ISO-8859-1), with its byte order mark if it had one.
  pugi::xml_encoding encoding = pugi::encoding_utf8;
  unsigned save_options = kSaveOptions;
  if (!util::TrimSpace(text).empty()) {
    pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), kParseOptions);
    if (!parsed)
      return MakeError(std::string("not XML: ") + parsed.description());
    encoding = parsed.encoding;
    if (HasByteOrderMark(text)) save_options |= pugi::format_write_bom;
    settings = doc.document_element();
    if (std::string(settings.name()) != "settings") {
      return MakeError("the root element is not \"settings\"");
    }
  } else {
    settings = doc.append_child("settings");
  }

  pugi::xml_node servers = ListElement(settings, "servers", pugi::xml_node());
  // Every entry with our id gets the credentials: Maven warns about a
  // repeated id but keeps them all, and its parts disagree on which one
  // counts (the settings model takes the first, the resolver the last).
  std::vector<pugi::xml_node> entries;
  for (pugi::xml_node s : servers.children("server")) {
    if (ChildText(s, "id") == kMavenRepoId) entries.push_back(s);
  }
  if (entries.empty()) {
    entries.push_back(servers.append_child("server"));
    SetChildText(entries.back(), "id", kMavenRepoId);
  }
  for (pugi::xml_node entry : entries) {
    SetChildText(entry, "username", server.username);
    SetChildText(entry, "password", server.password);
  }

  pugi::xml_node mirrors = ListElement(settings, "mirrors", servers);
  const std::string needle = WithoutTopLevelDomain(host);
  bool mirrored = false;
  for (pugi::xml_node m : mirrors.children("mirror")) {
    if (ChildText(m, "url").find(needle) != std::string::npos) mirrored = true;
  }
  if (!mirrored) {
    pugi::xml_node mirror = mirrors.append_child("mirror");
    SetChildText(mirror, "id", kMavenRepoId);
    SetChildText(mirror, "url", "https://" + host);
    SetChildText(mirror, "mirrorOf", "*");
  }

  std::ostringstream out;
  doc.save(out, "  ", save_options, encoding);
  return out.str();
}

std::string MavenSettingsPath(const Seams& seams) {
  return seams.home + "/.m2/settings.xml";
}

void ConfigMaven(Seams& seams, const login::Auth& auth) {
  const std::string path = MavenSettingsPath(seams);
  // The tool's own folder is not created for it: without it Maven is not in
  // use here.
  struct stat st;
  const std::string dir = util::DirName(path);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    term::Errorln(seams, {kMavenFailed});
    return;
  }
  Result<ToolFile> file = ReadToolFile(seams, path);
  if (!file.ok()) {
    term::Errorln(seams, {kMavenFailed});
    return;
  }
  Result<std::string> updated = UpdateMavenSettings(
      file->text, {StorvikUser(auth), StorvikPassword(auth)},
      StorvikHostsFrom(*seams.environ).maven);
  if (!updated.ok() || WriteToolFile(file.value(), updated.value(), 0600)) {
    term::Errorln(seams, {kMavenFailed});
  }
}

}  // namespace quorin::artifacts
