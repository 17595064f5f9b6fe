#include "quorin/review/diff_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quorin::review {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return StartsWith(s, prefix) ? s.substr(prefix.size()) : s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Decodes the C-quoted string that starts at s[0] == '"'. Returns the text
// and sets *used to the bytes consumed, or nothing when it is not closed.
std::optional<std::string> ReadQuoted(std::string_view s, size_t* used) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *used = i + 1;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    c = s[i];
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        if (c < '0' || c > '3' || i + 2 >= s.size()) return std::nullopt;
        int value = 0;
        for (int k = 0; k < 3; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + (d - '0');
        }
        i += 2;
        out.push_back(static_cast<char>(value));
    }
  }
  return std::nullopt;
}

// A path as git writes it on a header line: C-quoted when it holds special
// bytes, followed by a tab when it holds a blank (so GNU patch finds its end).
std::string HeaderPath(std::string_view text) {
  if (EndsWith(text, "\t")) text.remove_suffix(1);
  return UnquoteGitPath(text);
}

// The two names of a "diff --git" line. Unquoted names with blanks are
// ambiguous; git then writes the same path twice, which is what we look for
// before falling back to the last two words.
std::pair<std::string, std::string> DiffLineNames(std::string_view line) {
  std::string_view rest = line;
  bool git = StartsWith(rest, "diff --git ");
  if (git) rest.remove_prefix(std::string_view("diff --git ").size());
  std::optional<std::pair<std::string, std::string>> names;
  if (git && !rest.empty() && rest.front() == '"') {
    size_t used = 0;
    auto a = ReadQuoted(rest, &used);
    if (a && used < rest.size() && rest[used] == ' ') {
      names.emplace(*a, UnquoteGitPath(rest.substr(used + 1)));
    }
  } else if (git && EndsWith(rest, "\"")) {
    for (size_t p = 1; p < rest.size() && !names; ++p) {
      if (rest[p] != '"' || rest[p - 1] != ' ') continue;
      size_t used = 0;
      auto b = ReadQuoted(rest.substr(p), &used);
      if (b && p + used == rest.size()) {
        names.emplace(std::string(rest.substr(0, p - 1)), *b);
      }
    }
  } else if (git && rest.size() % 2 == 1) {
    size_t half = rest.size() / 2;
    std::string_view a = rest.substr(0, half);
    std::string_view b = rest.substr(half + 1);
    if (rest[half] == ' ' && StartsWith(a, "a/") && StartsWith(b, "b/") &&
        a.substr(2) == b.substr(2)) {
      names.emplace(std::string(a), std::string(b));
    }
  }
  if (!names) {
    auto words = Fields(line.substr(std::string_view("diff").size()));
    if (words.size() < 2) return {};
    names.emplace(std::string(words[words.size() - 2]),
                  std::string(words.back()));
  }
  return {std::string(TrimPrefix(names->first, "a/")),
          std::string(TrimPrefix(names->second, "b/"))};
}

// The two sides of "Binary files <old> and <new> differ".
std::pair<std::string, std::string> BinaryNames(std::string_view line,
                                                const DiffFile& file) {
  std::string_view rest = line.substr(std::string_view("Binary files").size());
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (EndsWith(rest, " differ")) rest.remove_suffix(7);
  constexpr std::string_view kAnd = " and ";
  std::string old_side;
  std::string_view new_side;
  size_t used = 0;
  if (!rest.empty() && rest.front() == '"') {
    auto a = ReadQuoted(rest, &used);
    if (a && rest.substr(used, kAnd.size()) == kAnd) {
      old_side = *a;
      new_side = rest.substr(used + kAnd.size());
    }
  } else {
    // A path may itself hold " and "; prefer the split that names the old
    // path we already know.
    size_t split = rest.find(kAnd);
    for (size_t p = split; p != std::string_view::npos;
         p = rest.find(kAnd, p + 1)) {
      std::string_view left = rest.substr(0, p);
      if (left == "/dev/null" || TrimPrefix(left, "a/") == file.OrigName) {
        split = p;
        break;
      }
    }
    if (split != std::string_view::npos) {
      old_side = std::string(rest.substr(0, split));
      new_side = rest.substr(split + kAnd.size());
    }
  }
  return {std::string(TrimPrefix(old_side, "a/")),
          std::string(TrimPrefix(UnquoteGitPath(new_side), "b/"))};
}

Result<int64_t> ToNumber(std::string_view digits) {
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return MakeError("could not convert " + QuoteForMessage(digits) +
                     " in hunk header: value out of range");
  }
  return value;
}

// Reads "-<digits>[,][<digits>]" (or '+') at s[*i]; the groups are the
// start and the optional length.
bool ReadRange(std::string_view s, size_t* i, char sign,
               std::string_view* start, std::string_view* length) {
  if (*i >= s.size() || s[*i] != sign) return false;
  size_t p = *i + 1;
  size_t b = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  if (p == b) return false;
  *start = s.substr(b, p - b);
  if (p < s.size() && s[p] == ',') ++p;
  b = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  *length = s.substr(b, p - b);
  *i = p;
  return true;
}

// Matches "@@ -(\d+),?(\d+)? \+(\d+),?(\d+)? @@" anywhere in the line and
// fills the hunk's offsets and ranges.
Error ReadHunkHeader(std::string_view line, diffHunk* hunk) {
  for (size_t at = line.find("@@ -"); at != std::string_view::npos;
       at = line.find("@@ -", at + 1)) {
    size_t i = at + 3;
    std::string_view old_start, old_len, new_start, new_len;
    if (!ReadRange(line, &i, '-', &old_start, &old_len)) continue;
    if (line.substr(i, 1) != " ") continue;
    ++i;
    if (!ReadRange(line, &i, '+', &new_start, &new_len)) continue;
    if (line.substr(i, 3) != " @@") continue;
    auto os = ToNumber(old_start);
    if (!os.ok()) return os.error();
    auto ns = ToNumber(new_start);
    if (!ns.ok()) return ns.error();
    Result<int64_t> ol =
        old_len.empty() ? Result<int64_t>(1) : ToNumber(old_len);
    if (!ol.ok()) return ol.error();
    Result<int64_t> nl =
        new_len.empty() ? Result<int64_t>(1) : ToNumber(new_len);
    if (!nl.ok()) return nl.error();
    hunk->OldOffset = std::string(old_start);
    hunk->NewOffset = std::string(new_start);
    hunk->OrigRange.Start = os.value();
    hunk->OrigRange.Length = ol.value();
    hunk->NewRange.Start = ns.value();
    hunk->NewRange.Length = nl.value();
    return nullptr;
  }
  return MakeError("could not parse hunk header: " + QuoteForMessage(line));
}

// The index of the file (other than `self`) whose new path is `name`.
}  // namespace

class DiffStream::Parser {
 public:
  Parser() = default;
  explicit Parser(bool as_text) : as_text_(as_text) {}

  Result<Diff> Run(std::string_view text) {
    diff_.Raw = std::string(text);
    Lines(text);
    return Finish();
  }

  // Parses the whole lines of `piece` and keeps its unfinished last line
  // for the next piece.
  void Feed(std::string_view piece) {
    if (error_) return;
    if (!partial_.empty()) {
      size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        partial_.append(piece);
        return;
      }
      partial_.append(piece.substr(0, end));
      if (Error err = Line(partial_)) error_ = err;
      partial_.clear();
      piece.remove_prefix(end + 1);
    }
    size_t last = piece.rfind('\n');
    if (last == std::string_view::npos) {
      partial_.assign(piece);
      return;
    }
    Lines(piece.substr(0, last));
    partial_.assign(piece.substr(last + 1));
  }

  Result<Diff> Finish() {
    if (!error_) error_ = Line(partial_);
    partial_.clear();
    if (error_) return error_;
    if (file_) End(*file_);
    return std::move(diff_);
  }

  void OnFileEnd(std::function<void(size_t, DiffFile&)> done) {
    on_end_ = std::move(done);
  }
  void OnRawLine(std::function<void(std::string_view)> raw) {
    on_raw_ = std::move(raw);
  }
  size_t ExpectedFiles() const { return expected_files_; }

 private:
  // Every line of `text`, the piece after its last newline included.
  void Lines(std::string_view text) {
    size_t begin = 0;
    while (!error_ && begin <= text.size()) {
      size_t end = text.find('\n', begin);
      if (end == std::string_view::npos) end = text.size();
      error_ = Line(text.substr(begin, end - begin));
      begin = end + 1;
    }
  }

  DiffFile& File() { return diff_.Files[*file_]; }

  void End(size_t i) {
    if (on_end_) on_end_(i, diff_.Files[i]);
  }

  Error Line(std::string_view line) {
    if (StartsWith(line, "diff ")) {
      if (file_) {
        Index(*file_);
        End(*file_);
      }
      DiffFile file;
      std::tie(file.OrigName, file.NewName) = DiffLineNames(line);
      if (diff_.Files.empty()) diff_.Files.reserve(expected_files_);
      diff_.Files.push_back(std::move(file));
      file_ = diff_.Files.size() - 1;
      in_hunk_ = false;
      return nullptr;
    }
    if (!file_) {  // nothing before the first file header but raw lines
      if (StartsWith(line, ":")) {
        // A section follows for each raw line, and a move or copy adds a
        // record for its source: the list is sized once, not by doubling.
        const size_t tab = line.find('\t');
        const size_t status = line.rfind(' ', tab) + 1;
        const bool two = status < line.size() &&
                         (line[status] == 'R' || line[status] == 'C');
        expected_files_ += two ? 2 : 1;
        if (on_raw_) on_raw_(line);
      }
      return nullptr;
    }
    // Inside a hunk every line is a hunk line: one that reads like a file
    // header ("copy to", "old mode") must not start a new record there.
    if (in_hunk_) return line.empty() ? nullptr : HunkLine(line);
    if (StartsWith(line, "old mode ")) {
      File().OldMode = std::string(line.substr(9));
    } else if (StartsWith(line, "new mode ")) {
      File().NewMode = std::string(line.substr(9));
    } else if (StartsWith(line, "new file mode ")) {
      File().NewMode = std::string(line.substr(14));
    } else if (StartsWith(line, "deleted file mode")) {
      File().OldMode = std::string(TrimPrefix(line, "deleted file mode "));
    } else if (line == "+++ /dev/null") {
      File().Mode = kFileDeleted;
    } else if (line == "--- /dev/null") {
      File().Mode = kFileAdded;
    } else if (StartsWith(line, "--- ")) {
      std::string name = HeaderPath(line.substr(4));
      if (StartsWith(name, "a/")) File().OrigName = name.substr(2);
    } else if (StartsWith(line, "+++ ")) {
      std::string name = HeaderPath(line.substr(4));
      if (StartsWith(name, "b/")) File().NewName = name.substr(2);
    } else if (StartsWith(line, "Binary files")) {
      Binary(line);
    } else if (StartsWith(line, "copy from ")) {
      File().OrigName = UnquoteGitPath(line.substr(10));
    } else if (StartsWith(line, "rename from ")) {
      File().OrigName = UnquoteGitPath(line.substr(12));
    } else if (StartsWith(line, "copy to")) {
      if (StartsWith(line, "copy to ")) {
        File().NewName = UnquoteGitPath(line.substr(8));
      }
      MovedOrCopied(kFileCopiedHere, kFileCopiedAway);
    } else if (StartsWith(line, "rename to")) {
      if (StartsWith(line, "rename to ")) {
        File().NewName = UnquoteGitPath(line.substr(10));
      }
      MovedOrCopied(kFileMovedHere, kFileMovedAway);
    } else if (StartsWith(line, "@@ ")) {
      return HunkHeader(line);
    }
    return nullptr;
  }

  void Binary(std::string_view line) {
    File().Binary = true;
    auto [orig, now] = BinaryNames(line, File());
    File().OrigName = orig;
    File().NewName = now;
    if (orig == "/dev/null") {
      File().Mode = kFileAdded;
      File().OrigName.clear();
    }
    if (now == "/dev/null") {
      File().Mode = kFileDeleted;
      File().NewName.clear();
    }
  }

  // A rename or copy: the current file is the destination; its source is
  // an earlier record of the old path, or a synthesized one.
  void MovedOrCopied(FileMode here, FileMode away) {
    File().Mode = here;
    std::string orig = File().OrigName;
    std::string dest = File().NewName;
    auto source = FindSource(orig);
    if (source) {
      DiffFile& src = diff_.Files[*source];
      bool already_away = src.Mode == kFileMovedAway ||
                          src.Mode == kFileCopiedAway ||
                          src.Mode == kFileMultiCopy;
      if (here == kFileCopiedHere) {
        // A second copy of a moved source must stay "several places", or
        // the patch built from it would keep the moved file.
        bool moved = src.Mode == kFileMovedAway || src.Mode == kFileMultiCopy;
        src.Mode = moved ? kFileMultiCopy : kFileCopiedAway;
      } else if (already_away) {
        src.Mode = kFileMultiCopy;
      }
      src.Away.push_back(dest);
    } else {
      DiffFile src;
      src.NewName = orig;
      src.Mode = away;
      src.Away.push_back(dest);
      src.Hunks.emplace_back();
      diff_.Files.push_back(std::move(src));
      Index(diff_.Files.size() - 1);
    }
    File().Hunks.emplace_back();
  }

  // The first record, other than the current one, whose new path is
  // `name`. Every other record is indexed: the ones before the current one
  // when they ended, the synthesized sources when they were added.
  std::optional<size_t> FindSource(const std::string& name) const {
    auto it = first_by_name_.find(name);
    if (it == first_by_name_.end()) return std::nullopt;
    return it->second;
  }

  // Indexes a record whose new path no longer changes.
  void Index(size_t i) {
    auto [it, added] = first_by_name_.emplace(diff_.Files[i].NewName, i);
    if (!added) it->second = std::min(it->second, i);
  }

  Error HunkHeader(std::string_view line) {
    if (File().Hunks.empty()) File().Hunks.emplace_back();
    diffHunk& hunk = File().Hunks.back();
    if (Error err = ReadHunkHeader(line, &hunk)) return err;
    removed_ = hunk.OrigRange.Start;
    added_ = hunk.NewRange.Start;
    // The header says how many lines follow; a lying header only costs a
    // reallocation, and a huge one is not trusted for memory.
    constexpr int64_t kMostReserved = 1 << 16;
    const int64_t old_lines = std::min(hunk.OrigRange.Length, kMostReserved);
    const int64_t new_lines = std::min(hunk.NewRange.Length, kMostReserved);
    if (!as_text_) {
      hunk.OrigRange.Lines.reserve(static_cast<size_t>(old_lines));
      hunk.NewRange.Lines.reserve(static_cast<size_t>(new_lines));
      hunk.ModifyRange.Lines.reserve(
          static_cast<size_t>(old_lines + new_lines));
    }
    position_ = 0;
    in_hunk_ = true;
    return nullptr;
  }

  Error HunkLine(std::string_view line) {
    diffHunk& hunk = File().Hunks.back();
    ++position_;
    if (as_text_) return TextLine(hunk.Text, line);
    if (line == "\\ No newline at end of file") {
      hunk.ModifyRange.Lines.push_back(
          DiffLine{kLineAdded, 0, std::string(line), position_});
      return nullptr;
    }
    std::string content(line.substr(1));
    switch (line.front()) {
      case '-':
        hunk.OrigRange.Lines.push_back(
            DiffLine{kLineRemoved, removed_, std::move(content), position_});
        hunk.ModifyRange.Lines.push_back(
            DiffLine{kLineRemoved, removed_, std::string(line), position_});
        return Advance(removed_, line);
      case '+':
        hunk.NewRange.Lines.push_back(
            DiffLine{kLineAdded, added_, std::move(content), position_});
        hunk.ModifyRange.Lines.push_back(
            DiffLine{kLineAdded, added_, std::string(line), position_});
        return Advance(added_, line);
      case ' ':
        hunk.OrigRange.Lines.push_back(
            DiffLine{kLineUnchanged, removed_, content, position_});
        hunk.NewRange.Lines.push_back(
            DiffLine{kLineUnchanged, added_, std::move(content), position_});
        hunk.ModifyRange.Lines.push_back(
            DiffLine{kLineUnchanged, added_, std::string(line), position_});
        if (Error err = Advance(removed_, line)) return err;
        return Advance(added_, line);
      default:
        return MakeError("could not parse line mode for line: " +
                         QuoteForMessage(line));
    }
  }

  // HunkLine for the text form: the same counts and errors.
  Error TextLine(HunkText& text, std::string_view line) {
    text.Corpus.append(line);
    text.Corpus.push_back('\n');
    ++text.ModifyLines;
    if (line == "\\ No newline at end of file") return nullptr;
    switch (line.front()) {
      case '-':
        ++text.OrigLines;
        return Advance(removed_, line);
      case '+':
        ++text.NewLines;
        return Advance(added_, line);
      case ' ':
        ++text.OrigLines;
        ++text.NewLines;
        if (Error err = Advance(removed_, line)) return err;
        return Advance(added_, line);
      default:
        return MakeError("could not parse line mode for line: " +
                         QuoteForMessage(line));
    }
  }

  // Line numbers count on from the header's start; a header near the
  // largest number followed by more lines is an error, not a wraparound.
  static Error Advance(int64_t& number, std::string_view line) {
    if (number == std::numeric_limits<int64_t>::max()) {
      return MakeError("hunk line number out of range after line: " +
                       QuoteForMessage(line));
    }
    ++number;
    return nullptr;
  }

  const bool as_text_ = false;
  Diff diff_;
  Error error_;
  std::string partial_;  // a line whose newline has not arrived yet
  std::optional<size_t> file_;
  std::unordered_map<std::string, size_t> first_by_name_;
  std::function<void(size_t, DiffFile&)> on_end_;
  std::function<void(std::string_view)> on_raw_;
  size_t expected_files_ = 0;
  bool in_hunk_ = false;
  int64_t removed_ = 0;
  int64_t added_ = 0;
  int64_t position_ = 0;
};

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

Result<Diff> Parse(std::string_view text) {
  return DiffStream::Parser().Run(text);
}

DiffStream::DiffStream() : parser_(std::make_unique<Parser>(true)) {}
DiffStream::~DiffStream() = default;
void DiffStream::OnFileEnd(std::function<void(size_t, DiffFile&)> done) {
  parser_->OnFileEnd(std::move(done));
}
void DiffStream::OnRawLine(std::function<void(std::string_view)> raw) {
  parser_->OnRawLine(std::move(raw));
}
size_t DiffStream::ExpectedFiles() const { return parser_->ExpectedFiles(); }
void DiffStream::Feed(std::string_view piece) { parser_->Feed(piece); }
Result<Diff> DiffStream::Finish() { return parser_->Finish(); }

std::string QuoteGitPath(std::string_view text) {
  auto needs_quote = [](unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f;
  };
  bool quote = false;
  for (unsigned char c : text) quote = quote || needs_quote(c);
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (needs_quote(c)) {
          const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                                static_cast<char>('0' + ((c >> 3) & 7)),
                                static_cast<char>('0' + (c & 7)), 0};
          out += octal;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string UnquoteGitPath(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"') {
    size_t used = 0;
    auto out = ReadQuoted(text, &used);
    if (out && used == text.size()) return *out;
  }
  return std::string(text);
}

std::string QuoteForMessage(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (size_t n = c >= 0x80 ? Utf8Length(text, i) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n - 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace quorin::review
