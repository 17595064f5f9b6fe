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
#include <utility>
#include <vector>

#include "quorin/review/change_records_text_file.h"

namespace quorin::review {

// Appends `text` as a JSON string (quotes included) to `out`.
void AppendJsonString(std::string& out, std::string_view text);

// Whether `text` is strict UTF-8, which a JSON text must be.
bool IsUtf8(std::string_view text);

// `text` as a JSON string, sized once; `valid` tells whether it is strict
// UTF-8.
std::string JsonString(std::string_view text, bool* valid);

// A corpus stored ahead of its record (see ChangesText::StoreCorpus).
struct StoredCorpus {
  uint64_t offset = 0, size = 0;
  uint64_t form_size = 0;  // the size of its form escape
};

// The one hunk of a record.
struct RecordHunk {
  std::string oldOffset, newOffset, oldLength, newLength;
  int64_t addLines = 0, delLines = 0;
  std::string corpusJson;  // the corpus as a JSON string, quotes included
  // Where the corpus already is instead, when it was stored ahead.
  std::optional<StoredCorpus> storedCorpus;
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

// The object of change records keyed by path. Each record's text goes to a
// temporary file as it is added; memory keeps only where each one is, by
// key. The object is read back in order when it is sent, a piece at a
// time.
class ChangesText {
  // A stretch of the file.
  struct Span {
    uint64_t offset = 0, size = 0;
  };
  // Where a record's text is in the file: its stretches in order (one, or
  // three when its corpus was stored ahead of the rest).
  struct Stored {
    Span spans[3];
    int count = 0;
    uint64_t size = 0;
    uint64_t form_size = 0;  // the size of its form escape
  };

 public:
  ChangesText() = default;
  // Records kept in `file` (tests: one that cannot be written).
  explicit ChangesText(SpillFile file) : file_(std::move(file)) {}

  // Stores `json`, a corpus as a JSON string, ahead of its record: a file's
  // corpus leaves memory as soon as its section of the diff ends, and its
  // record, built once the whole diff is read, refers to it.
  StoredCorpus StoreCorpus(std::string_view json);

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
  // Whether the whole can be sent: every text is UTF-8 and all of it was
  // stored. When storing failed, `error()` says why.
  bool valid() const { return valid_ && file_.ok(); }
  const std::string& error() const { return file_.error(); }
  // The first path that is not UTF-8 ("" when every one is), so that the
  // user learns which file keeps the diff from being sent.
  const std::string& not_utf8_path() const { return not_utf8_path_; }

  // The whole object as text.
  std::string Text() const;
  // Its length, and that of its application/x-www-form-urlencoded form.
  uint64_t TextSize() const;
  uint64_t FormSize() const;

  // Reads the object from its start.
  class Reader {
   public:
    // Copies the next bytes, at most `capacity`, to `out`; returns how many,
    // 0 at the end, and -1 when the stored text cannot be read back.
    int64_t Read(char* out, size_t capacity);

   private:
    friend class ChangesText;
    explicit Reader(const ChangesText& text);
    const ChangesText* text_;
    std::string pending_;  // the text between two stored records
    size_t pending_at_ = 0;
    uint64_t stored_at_ = 0, stored_end_ = 0;  // what is left of a span
    const Stored* stored_ = nullptr;           // the record being read
    int span_ = 0;                             // its next span
    std::map<std::string, Stored>::const_iterator record_;  // the next one
    bool first_ = true, ended_ = false;
  };
  Reader Open() const { return Reader(*this); }

  // Reads the object's form escape from its start.
  class FormReader {
   public:
    int64_t Read(char* out, size_t capacity);  // as Reader::Read

   private:
    friend class ChangesText;
    explicit FormReader(const ChangesText& text) : plain_(text) {}
    Reader plain_;
    std::string raw_;  // read and not yet all escaped
    size_t raw_at_ = 0;
    std::string split_;  // an escape handed out in parts
    size_t split_at_ = 0;
  };
  FormReader OpenForm() const { return FormReader(*this); }

 private:
  std::map<std::string, Stored> records_;
  SpillFile file_;
  bool valid_ = true;
  std::string not_utf8_path_;
  std::string scratch_;  // where a frame is written before it is stored
};

}  // namespace quorin::review
