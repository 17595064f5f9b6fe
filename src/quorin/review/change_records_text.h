#pragma once

// The JSON text of the change records as differential.creatediff carries
// it, written directly: an nlohmann tree of every record and hunk would
// hold more memory than the diff text itself. The bytes are the ones
// nlohmann's dump gives for the same value: object members sorted bytewise,
// no blanks, UTF-8 kept as it is, control characters escaped.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::review {

// Appends `text` as a JSON string (quotes included) to `out`.
void AppendJsonString(std::string& out, std::string_view text);

// Whether `text` is strict UTF-8, which a JSON text must be.
bool IsUtf8(std::string_view text);

// `text` as a JSON string, sized once; `valid` tells whether it is strict
// UTF-8.
std::string JsonString(std::string_view text, bool* valid);

// The one hunk of a record.
struct RecordHunk {
  std::string oldOffset, newOffset, oldLength, newLength;
  int64_t addLines = 0, delLines = 0;
  std::string corpusJson;  // the corpus as a JSON string, quotes included
};

// The members of one record besides its hunk.
struct RecordFields {
  int type = 0;
  std::string fileType;
  std::string currentPath, oldPath;
  const std::vector<std::string>* awayPaths = nullptr;  // null: none
  std::string oldMode, newMode;                         // "" when unknown
  const nlohmann::json* metadata = nullptr;             // null: JSON null
};

// The object of change records keyed by path. Each record goes in as its
// text around its corpus, which is moved, not copied; the text is joined
// only when asked for.
class ChangesText {
 public:
  // Adds the record under `key` (not used yet, or reserved). A text that is not
  // UTF-8 is kept but marks the whole as one that cannot be sent.
  void Add(const std::string& key, const RecordFields& fields,
           std::optional<RecordHunk> hunk);

  // Holds `key` for a record added later under it.
  void Reserve(const std::string& key) { records_[key]; }
  bool contains(const std::string& key) const {
    return records_.count(key) != 0;
  }
  // How many records there are.
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // Whether every text is UTF-8.
  bool valid() const { return valid_; }
  // The whole object as text.
  std::string Text() const;

 private:
  // A record as text: `frame` up to `split`, the corpus, then the rest
  // of `frame`.
  struct Pieces {
    std::string frame, corpus;
    size_t split = 0;
  };
  std::map<std::string, Pieces> records_;
  bool valid_ = true;
  std::string scratch_;  // where a frame is written before it is kept
};

}  // namespace quorin::review
