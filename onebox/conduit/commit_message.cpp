/*
 * Turns a commit message into the JSON answer of fields and errors, and writes a revision's text
 * back as such a message. Parsing goes line by line: a known label opens a field, other lines
 * continue the field that is open, and text before the first label supplies the title and summary.
 * Only when all lines are gathered are the values trimmed, checked and resolved, user names to
 * PHIDs and the revision to its number. Rendering goes the other way, from PHIDs to names, and
 * uses labels the parser recognises.
 */
#include "onebox/conduit/commit_message.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "onebox/conduit/params.h"

namespace onebox::conduit {
namespace {

// Several labels can lead to one field, so text is collected by field and not by label.
enum class Field { kTitle, kSummary, kTestPlan, kReviewers, kCcs, kRevision };

constexpr char kTitlePlaceholder[] =
    "<<Replace this line with your Revision Title>>";

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  // Text of nothing but blanks has to be caught here, because there is no first character to cut
  // from.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The field a line's label names, with the text after its colon. Labels are
// matched without regard to case or repeated blanks.
std::optional<Field> LabelOf(const std::string& line, std::string* rest) {
  static const std::map<std::string, Field> kLabels = {
      {"title", Field::kTitle},
      {"summary", Field::kSummary},
      {"test plan", Field::kTestPlan},
      {"testplan", Field::kTestPlan},
      {"tested", Field::kTestPlan},
      {"tests", Field::kTestPlan},
      {"reviewer", Field::kReviewers},
      {"reviewers", Field::kReviewers},
      {"cc", Field::kCcs},
      {"ccs", Field::kCcs},
      {"subscriber", Field::kCcs},
      {"subscribers", Field::kCcs},
      {"differential revision", Field::kRevision},
  };
  size_t colon = line.find(':');
  // The longest label, "differential revision", has 21 characters; the limit of 40 leaves room for
  // extra blanks and passes over colons further along in prose.
  if (colon == std::string::npos || colon > 40) return std::nullopt;
  std::string label;
  for (char c : Trim(line.substr(0, colon))) {
    if (c == ' ' || c == '\t') {
      if (!label.empty() && label.back() != ' ') label += ' ';
    } else {
      label += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  auto found = kLabels.find(label);
  // An unknown word before a colon makes the line ordinary text, so "Note: slow" stays in the
  // field being read. `rest` is left untouched then.
  if (found == kLabels.end()) return std::nullopt;
  *rest = line.substr(colon + 1);
  return found->second;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The comparison includes the end, so empty text gives one empty line and "a\n" gives "a" and
  // "".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Names separated by commas or blanks; a leading "@" is allowed.
std::vector<std::string> Names(const std::string& value) {
  std::vector<std::string> names;
  std::string current;
  // Empty pieces are dropped, so the comma and the blank in "@alice, bob" together separate just
  // two names, and a lone "@" gives none.
  auto flush = [&] {
    if (!current.empty() && current[0] == '@') current.erase(0, 1);
    if (!current.empty()) names.push_back(current);
    current.clear();
  };
  for (char c : value) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return names;
}

std::string NameOf(const std::string& phid, const std::vector<User>& users) {
  for (const User& user : users) {
    if (user.phid == phid) return user.user_name;
  }
  // A PHID without a matching user is shown as it is, so the person is not silently lost from the
  // list.
  return phid;
}

std::string JoinNames(const std::vector<std::string>& phids,
                      const std::vector<User>& users) {
  std::string out;
  for (const std::string& phid : phids) {
    if (!out.empty()) out += ", ";
    out += NameOf(phid, users);
  }
  return out;
}

}  // namespace

// Accepts "D12", "d12", "12" and an address whose last part is one of these, with or without one
// closing slash. Anything but digits after the optional D gives nothing.
std::optional<int64_t> RevisionNumberOf(const std::string& value) {
  std::string text = Trim(value);
  size_t slash = text.rfind('/');
  if (slash != std::string::npos) {
    if (slash + 1 == text.size()) {  // an address ending in "/D12/"
      text.pop_back();
      slash = text.rfind('/');
    }
    text = text.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  if (!text.empty() && (text[0] == 'D' || text[0] == 'd')) text.erase(0, 1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  return ParseWholeNumber(text);
}

Json ParseCommitMessage(const std::string& corpus,
                        const std::vector<User>& users, bool partial,
                        const std::string& base_url) {
  std::map<Field, std::string> values;
  std::optional<Field> current;
  std::string preamble;  // the lines before the first label
  for (const std::string& line : Lines(corpus)) {
    std::string rest;
    std::optional<Field> label = LabelOf(line, &rest);
    if (label.has_value()) {
      current = label;
      std::string& value = values[*current];
      // A repeated label adds to its field on a new line instead of replacing what came before.
      if (!value.empty()) value += "\n";
      value += rest;
    } else if (current.has_value()) {
      // Blank lines are kept too, so paragraphs inside a field survive.
      values[*current] += "\n" + line;
    } else {
      preamble += line + "\n";
    }
  }
  // Without a "Title:" label the first line of the preamble is the title and
  // the rest of it the summary, unless a "Summary:" label follows.
  std::string pre = Trim(preamble);
  // This asks whether the label occurred, not whether it had text, so even an empty "Title:" keeps
  // the preamble from becoming the title.
  if (!values.count(Field::kTitle) && !pre.empty()) {
    size_t end = pre.find('\n');
    values[Field::kTitle] = pre.substr(0, end);
    std::string remainder =
        end == std::string::npos ? "" : Trim(pre.substr(end + 1));
    if (!remainder.empty()) {
      std::string& summary = values[Field::kSummary];
      // Preamble text goes ahead of the labelled summary, with a blank line between them.
      summary = summary.empty() ? remainder : remainder + "\n\n" + summary;
    }
  }
  // Trimming comes before the checks below, so a label followed only by blanks counts as missing.
  for (auto& [field, value] : values) value = Trim(value);

  Json errors = Json::array();
  Json fields = Json::object();
  fields["title"] = values[Field::kTitle];
  fields["summary"] = values[Field::kSummary];
  fields["testPlan"] = values[Field::kTestPlan];
  // `partial` waives only the two missing-field errors; unknown users and an unreadable revision
  // are reported either way.
  if (!partial && values[Field::kTitle].empty()) {
    errors.push_back(
        "Invalid or missing field 'Title': You must provide a revision title "
        "in the first line of your commit message.");
  }
  if (!partial && values[Field::kTestPlan].empty()) {
    errors.push_back(
        "Invalid or missing field 'Test Plan': You must provide a test plan. "
        "Describe the actions you performed to verify the behavior of this "
        "change.");
  }
  // Shared by both lists, so that one error names all the unknown users.
  std::vector<std::string> unknown;
  for (auto [field, key] : {std::pair{Field::kReviewers, "reviewerPHIDs"},
                            std::pair{Field::kCcs, "ccPHIDs"}}) {
    Json phids = Json::array();
    for (const std::string& name : Names(values[field])) {
      auto user = std::find_if(users.begin(), users.end(), [&](const User& u) {
        return Lower(u.user_name) == Lower(name);
      });
      if (user == users.end()) {
        unknown.push_back(name);
      } else if (std::find(phids.begin(), phids.end(), user->phid) ==
                 phids.end()) {
        // Reached only for a PHID not yet listed, so "alice, Alice" gives one entry, placed where
        // the name first appeared.
        phids.push_back(user->phid);
      }
    }
    fields[key] = std::move(phids);
  }
  if (!unknown.empty()) {
    std::string list;
    for (const std::string& name : unknown) {
      list += (list.empty() ? "" : ", ") + name;
    }
    errors.push_back("Commit message references nonexistent users: " + list +
                     ".");
  }
  Json info = Json::object();
  info["value"] = nullptr;
  info["validDomain"] = base_url;
  // The value stays null unless the label has text. Unreadable text is still returned as the
  // value, but then an error is added and "revisionID" is left out.
  if (values.count(Field::kRevision) && !values[Field::kRevision].empty()) {
    const std::string& value = values[Field::kRevision];
    info["value"] = value;
    std::optional<int64_t> number = RevisionNumberOf(value);
    if (number.has_value()) {
      fields["revisionID"] = *number;
    } else {
      errors.push_back(
          "Invalid or missing field 'Differential Revision': \"" + value +
          "\" names no revision; write it as D123 or as the revision's "
          "address.");
    }
  }
  Json result = Json::object();
  result["errors"] = std::move(errors);
  result["fields"] = std::move(fields);
  result["revisionIDFieldInfo"] = std::move(info);
  return result;
}

std::string RenderCommitMessage(
    const RevisionText& text, const std::vector<User>& users, bool editing,
    const std::optional<std::string>& revision_uri) {
  std::string title = Trim(text.title);
  // The placeholder appears only while editing; otherwise an empty title leaves an empty first
  // line.
  std::string out = title.empty() && editing ? kTitlePlaceholder : title;
  out += "\n";
  auto add = [&](const char* label, const std::string& value) {
    std::string trimmed = Trim(value);
    // While editing, empty fields keep their bare label so there is a place to fill in; otherwise
    // they are left out.
    if (trimmed.empty() && !editing) return;
    out += std::string("\n") + label + ":" + (trimmed.empty() ? "" : " ") +
           trimmed + "\n";
  };
  add("Summary", text.summary);
  add("Test Plan", text.test_plan);
  add("Reviewers", JoinNames(text.reviewers, users));
  add("Subscribers", JoinNames(text.ccs, users));
  if (revision_uri.has_value()) add("Differential Revision", *revision_uri);
  return out;
}

}  // namespace onebox::conduit
