#pragma once

// A parser for the unified diff text that `git diff` writes. The review
// workflow turns each parsed file into one Differential change record.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorin/util/error.h"

namespace quorin::review {

// The change type of one file; sent to the server as its decimal text.
using FileMode = int;
inline constexpr FileMode kFileAdded = 1;
inline constexpr FileMode kFileChanged = 2;
inline constexpr FileMode kFileDeleted = 3;
inline constexpr FileMode kFileMovedAway = 4;   // old path of a rename
inline constexpr FileMode kFileCopiedAway = 5;  // source of a copy
inline constexpr FileMode kFileMovedHere = 6;   // new path of a rename
inline constexpr FileMode kFileCopiedHere = 7;  // new path of a copy
inline constexpr FileMode kFileMultiCopy = 8;   // moved or copied to several

using DiffLineMode = int;
inline constexpr DiffLineMode kLineAdded = 0;
inline constexpr DiffLineMode kLineRemoved = 1;
inline constexpr DiffLineMode kLineUnchanged = 2;

struct DiffLine {
  DiffLineMode Mode = kLineAdded;
  int64_t Number = 0;    // the line's number on its side
  std::string Content;   // without its prefix; with it in ModifyRange
  int64_t Position = 0;  // position within the hunk, from 1
};

struct diffRange {
  int64_t Start = 0;
  int64_t Length = 0;
  std::vector<DiffLine> Lines;
};

// A hunk's lines in one text, as DiffStream gives them: every hunk line
// with its prefix, each followed by a newline, and how many lines each
// range of the hunk would hold.
struct HunkText {
  std::string Corpus;
  int64_t OrigLines = 0;
  int64_t NewLines = 0;
  int64_t ModifyLines = 0;
};

struct diffHunk {
  diffRange OrigRange;    // old side: context and removed lines
  diffRange NewRange;     // new side: context and added lines
  diffRange ModifyRange;  // every hunk line in order, prefix kept
  std::string OldOffset;  // old start as written in the header
  std::string NewOffset;  // new start as written in the header
  HunkText Text;          // filled by DiffStream in place of the Lines
};

struct DiffFile {
  FileMode Mode = kFileChanged;
  std::string OrigName;
  std::string NewName;
  std::string OldMode;  // octal permission text such as 100644
  std::string NewMode;
  bool Binary = false;
  std::vector<diffHunk> Hunks;
  std::vector<std::string> Away;  // where this file was moved or copied to
};

struct Diff {
  std::vector<DiffFile> Files;
  std::string Raw;
  uint64_t PullID = 0;  // kept for the record layout; nothing reads it
};

// Parses the whole output of one `git diff` run.
Result<Diff> Parse(std::string_view text);

// Parses the output of one `git diff` run handed over in pieces of any size
// while git still writes it: the same files, ranges and errors as Parse over
// the whole text, but without keeping the text (`Raw` stays empty) and with
// each hunk's lines in its `Text` instead of one record per line and range
// (three allocations a line would cost more than git takes to write it).
class DiffStream {
 public:
  DiffStream();
  ~DiffStream();
  DiffStream(const DiffStream&) = delete;
  DiffStream& operator=(const DiffStream&) = delete;

  // `done` is called with each file whose section has ended, and its index
  // among the files, as soon as the next section begins (or the text
  // ends): its lines are final, so its corpus may be taken, while a later
  // section may still make it the source of a move or copy.
  void OnFileEnd(std::function<void(size_t, DiffFile&)> done);
  // `raw` is called with each line of git's --raw form (":<modes> <ids>
  // <status>\t<paths>"), which git writes before the first section.
  void OnRawLine(std::function<void(std::string_view)> raw);
  // How many files the raw lines announce, once the first section began:
  // one a line, two for a move or copy (its source gets a file too).
  size_t ExpectedFiles() const;
  void Feed(std::string_view piece);
  // The files; the first error met, if any. Call once, after the last piece.
  Result<Diff> Finish();

  class Parser;

 private:
  std::unique_ptr<Parser> parser_;
};

// Decodes a path that git wrote in C-style quotes ("a\303\251\tb"); text
// that is not quoted comes back unchanged.
std::string UnquoteGitPath(std::string_view text);
// Quotes a path the way git writes it in patches (core.quotePath): in
// double quotes with C escapes when it holds control characters, quotes,
// backslashes or bytes outside ASCII; otherwise as it stands.
std::string QuoteGitPath(std::string_view text);

// Quotes `text` with escapes the way diagnostics show an offending line.
std::string QuoteForMessage(std::string_view text);

}  // namespace quorin::review
