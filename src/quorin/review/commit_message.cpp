/*
 * Reads revision and commit data out of plain text, and builds or cleans the text a user edits.
 * The readers go line by line through Lines and Words, so they compare whole words and ignore the
 * spacing around them. A message collected by parseDiff can be handed to newFromRawCorpus to find
 * its revision. addTemplate appends "#" lines that DropCommentLines can take out again.
 */
#include "quorin/review/commit_message.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace quorin::review {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Newlines are dropped, and a final one adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

differentialCommitMessage newFromRawCorpus(const std::string& corpus) {
  differentialCommitMessage out;
  out.rawCorpus = corpus;
  for (const std::string& line : Lines(corpus)) {
    std::vector<std::string> words = Words(line);
    if (words.size() < 2 || words[0] != "Differential" ||
        words[1] != "Revision:") {
      continue;
    }
    size_t at = line.rfind("/D");
    // Adding 2 steps over "/D", so a line ending in "x/D7" leaves "7". The loop goes on after a
    // match, which lets a later revision line overwrite this one.
    out.revisionID = at == std::string::npos ? line : line.substr(at + 2);
  }
  return out;
}

std::vector<CommitParser> parseDiff(const std::string& log) {
  std::vector<CommitParser> commits;
  CommitParser current;
  // Set by the first non-blank line, so the first "commit" line of a log does not push an empty
  // record ahead of it.
  bool started = false;
  for (const std::string& line : Lines(log)) {
    std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    if (words[0] == "commit") {
      if (started) commits.push_back(std::move(current));
      // A moved-from record has unspecified contents, and author, date and message are appended
      // to, so it must be reset here.
      current = CommitParser{};
      current.commitHash = words.size() > 1 ? words[1] : "";
    } else if (words[0] == "Author:" || words[0] == "Date:") {
      std::string& target =
          words[0] == "Author:" ? current.author : current.date;
      for (size_t i = 1; i < words.size(); ++i) target += " " + words[i];
    } else {
      current.message += line + "\n";
    }
    started = true;
  }
  // No further "commit" line follows the last commit, so it is pushed here.
  commits.push_back(std::move(current));
  return commits;
}

std::string ignoreComment(const std::string& text) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    out += line + "\n";
  }
  return out;
}

std::string DropCommentLines(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // One past the newline, so a kept line is copied with its own ending and a last line without
    // one gains none.
    end = end == std::string::npos ? text.size() : end + 1;
    if (text[start] != '#') out.append(text, start, end - start);
    start = end;
  }
  return out;
}

std::string addTemplate(const std::string& message, const std::string& branch,
                        const std::vector<std::string>& commit_lines) {
  // The message must be empty or end with a newline; otherwise the first "#" lands in the middle
  // of its last line and is not seen as a comment.
  std::string out = message;
  out +=
      "# NEW DIFFERENTIAL REVISION\n# Describe the changes in this new "
      "revision.\n#\n# Included commits in branch ";
  out += branch + "#\n";
  for (const std::string& line : commit_lines) out += "#       " + line + "\n";
  out +=
      "#\n# If you intended to update an existing revision, use:\n#\n#   $ "
      "quorin git diff --update <revision_id>";
  return out;
}

std::string RevisionNumberFromArgument(const std::string& value,
                                       std::string* error) {
  if (value.size() < 2) {
    *error = "ERROR : Revision ID not provided";
    return "";
  }
  std::string number = value[0] == 'D' ? value.substr(1) : value;
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) {
        // isdigit is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    *error = "ERROR : Check revision_id.";
    return "";
  }
  return number;
}

}  // namespace quorin::review
