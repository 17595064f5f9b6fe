#pragma once

// Readers and builders of commit messages for code review: the revision
// line that ties a commit to a Differential revision, git's medium log
// format, comment removal and the editor text for a new revision.

#include <string>
#include <vector>

namespace quorin::review {

// One commit message and the revision it names.
struct differentialCommitMessage {
  std::string rawCorpus;
  // The text after the last "/D" of the last line whose first two words are
  // "Differential" and "Revision:" (the whole line when it has no "/D");
  // empty when no line names a revision.
  std::string revisionID;
};
differentialCommitMessage newFromRawCorpus(const std::string& corpus);

// One commit of a medium-format log. Only these members are ever filled.
struct CommitParser {
  std::string message;     // every other line, indentation kept, "\n" each
  std::string commitHash;  // second word of the "commit" line
  std::string author;      // " " + each word after "Author:"
  std::string date;        // " " + each word after "Date:"
};
// The commits of `log`, in log order (newest first). An empty log gives one
// empty record.
std::vector<CommitParser> parseDiff(const std::string& log);

// `text` without empty lines and lines starting with "#"; each kept line
// ends with "\n".
std::string ignoreComment(const std::string& text);

// `text` without the lines that start with "#" (comment lines, as git and
// arcanist read a message); a "#" anywhere else ("Fix #12", "C#") and the
// blank lines between paragraphs stay.
std::string DropCommentLines(const std::string& text);

// The editor text for a new revision: the server's message template, then
// comment lines naming the branch and the commits it includes.
std::string addTemplate(const std::string& message, const std::string& branch,
                        const std::vector<std::string>& commit_lines);

// The revision number text of a revision argument: "D12" and "12" give
// "12". Empty with `error` set to the message to end with otherwise.
std::string RevisionNumberFromArgument(const std::string& value,
                                       std::string* error);

}  // namespace quorin::review
