// ~/.m2/settings.xml updated with the repository's server and mirror.
// Properties: the update is idempotent; the result holds the server with the
// login's user name; every comment of the file is kept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quorin/artifacts/maven_settings.h"
#include "quorin/util/strings.h"

using namespace quorin::artifacts;

namespace {

std::vector<std::string> Comments(const std::string& xml) {
  pugi::xml_document doc;
  std::vector<std::string> out;
  // Read as the update reads it; a file it cannot read has nothing to keep.
  const unsigned flags = (pugi::parse_default & ~pugi::parse_escapes) |
                         pugi::parse_comments | pugi::parse_declaration |
                         pugi::parse_doctype | pugi::parse_pi;
  if (!doc.load_string(xml.c_str(), flags)) {
    out.push_back("(not well-formed)");
    return out;
  }
  struct Walker : pugi::xml_tree_walker {
    std::vector<std::string>* out;
    bool for_each(pugi::xml_node& node) override {
      // Comments inside the values the update sets go with those values.
      for (pugi::xml_node up = node.parent(); up; up = up.parent()) {
        const std::string name = up.name();
        if (name == "id" || name == "username" || name == "password" ||
            name == "url" || name == "mirrorOf") {
          return true;
        }
      }
      if (node.type() == pugi::node_comment) {
        // "--" is not allowed in a comment; the writer splits it to keep
        // the file well-formed, so such a comment cannot come back as is.
        const std::string text = node.value();
        if (text.find("--") != std::string::npos ||
            (!text.empty() && text.back() == '-')) {
          out->push_back("(not well-formed)");
        } else {
          out->push_back(text);
        }
      }
      return true;
    }
  } walker;
  walker.out = &out;
  doc.traverse(walker);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = quorin::fuzz::AsText(data, size);
  const MavenServer server{"fuzz-user", "secret"};
  const std::string host = "maven.storvik.example.test";

  auto once = UpdateMavenSettings(text, server, host);
  if (!once.ok()) return 0;
  auto twice = UpdateMavenSettings(once.value(), server, host);
  FUZZ_CHECK(twice.ok(), ErrorText(twice.error()));
  FUZZ_CHECK(twice.value() == once.value(), once.value());

  pugi::xml_document doc;
  FUZZ_CHECK(doc.load_string(once.value().c_str()), once.value());
  bool found = false;
  for (pugi::xml_node s :
       doc.child("settings").child("servers").children("server")) {
    // Maven reads element text trimmed, and so does the update.
    if (quorin::util::TrimSpace(s.child_value("id")) == kMavenRepoId) {
      found =
          quorin::util::TrimSpace(s.child_value("username")) == server.username;
    }
  }
  FUZZ_CHECK(found, once.value());
  const std::vector<std::string> comments = Comments(text);
  const bool well_formed = std::find(comments.begin(), comments.end(),
                                     "(not well-formed)") == comments.end();
  if (text.find('\0') == std::string::npos && well_formed) {
    FUZZ_CHECK(Comments(once.value()) == Comments(text), once.value());
  }
  return 0;
}
