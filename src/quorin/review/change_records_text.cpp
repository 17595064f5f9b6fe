/*
 * Builds the JSON object of change records in a spill file and streams it back, plain or
 * form-escaped. Add frames a record in scratch_, appends it to file_ and keeps only spans and
 * sizes in records_; a corpus passed to StoreCorpus beforehand is referred to, not written again.
 * Reader walks records_ in key order, making braces, keys, colons and commas in memory and copying
 * the spans between them, and FormReader escapes what Reader yields. TextSize and FormSize predict
 * those lengths from the stored sizes, so a change to the framing must be made in both. Readers
 * point into the ChangesText, which must outlive them.
 */
#include "quorin/review/change_records_text.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "quorin/util/strings.h"

namespace quorin::review {

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  // The cast matters where char is signed: a byte such as 0xC2 would be negative and fail every
  // range test below.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    // Eight ASCII bytes at a time: most text is nothing else.
    uint64_t eight = 0;
    // The mask tests the top bit of each of the eight bytes; memcpy allows the load at an
    // unaligned address.
    while (i + 8 <= n && (std::memcpy(&eight, s.data() + i, 8),
                          eight & 0x8080808080808080u) == 0) {
      i += 8;
    }
    // The fast loop can stop exactly at the end, where at(i) would read past the text.
    if (i >= n) break;
    unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the rejection, as do
    // stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Below E0 A0 lie overlong forms of values under U+0800; above ED 9F lie the surrogates.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // F0 80 to F0 8F would be overlong, and F4 90 would already be U+110000.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test comes first, so a sequence cut off by the end of the text is refused before
    // its missing bytes are read.
    if (i + len > n || at(i + 1) < lo || at(i + 1) > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// The escape of `c` when it needs one, else null; `buffer` holds a \u
// escape.
const char* EscapeOf(unsigned char c, char (&buffer)[7]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  // Bytes from 0x20 up, DEL and UTF-8 sequences included, stand unchanged.
  if (c > 0x1F) return nullptr;
  static const char kHex[] = "0123456789abcdef";
  buffer[0] = '\\';
  buffer[1] = 'u';
  buffer[2] = '0';
  buffer[3] = '0';
  buffer[4] = kHex[c >> 4];
  buffer[5] = kHex[c & 0xF];
  buffer[6] = '\0';
  return buffer;
}

// For each byte, how many bytes its escape adds: 0 for one that stands as
// it is.
struct ExtraBytes {
  ExtraBytes() {
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;  // \u00XX
    // Runs after the loop above to lower 5 to 1 for the controls that have a two-character escape.
    for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) {
      extra[c] = 1;
    }
  }
  uint8_t extra[256] = {};
};
// Must agree with EscapeOf: AppendJsonString appends its result without a null test wherever the
// count is not 0.
const ExtraBytes kExtra;

size_t EscapedSize(std::string_view text) {
  // The 2 is for the quotes. A letter, a quote and a newline take 3 + 2 + 1 + 1 = 7 bytes.
  size_t size = text.size() + 2;
  for (char c : text) size += kExtra.extra[static_cast<unsigned char>(c)];
  return size;
}

// An unknown mode becomes an empty object, not null.
void AppendMode(std::string& out, const std::string& mode) {
  if (mode.empty()) {
    out += "{}";
    return;
  }
  out += "{\"unix:filemode\":";
  AppendJsonString(out, mode);
  out += '}';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  char buffer[7];
  // Plain bytes are copied in runs, each flushed just before an escape and the last one after the
  // loop.
  size_t plain = 0;  // start of the run not written yet
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (kExtra.extra[c] == 0) continue;
    const char* escape = EscapeOf(c, buffer);
    out.append(text.data() + plain, i - plain);
    out += escape;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// Text that is not UTF-8 is still converted, byte for byte, so the caller has to look at `valid`.
std::string JsonString(std::string_view text, bool* valid) {
  *valid = IsUtf8(text);
  std::string out;
  out.reserve(EscapedSize(text));
  AppendJsonString(out, text);
  return out;
}

void ChangesText::Add(const std::string& key, const RecordFields& fields,
                      std::optional<RecordHunk> hunk) {
  for (const std::string* text :
       {&key, &fields.currentPath, &fields.oldPath, &fields.oldMode,
        &fields.newMode, &fields.fileType}) {
    if (IsUtf8(*text)) continue;
    valid_ = false;
    // A text that fails the check has at least one byte, so an empty value means none was found
    // yet, in this call or earlier ones.
    if (not_utf8_path_.empty()) not_utf8_path_ = *text;
  }
  size_t split = 0;  // where the corpus goes
  std::string_view corpus;
  std::optional<StoredCorpus> stored_corpus;
  std::string& out = scratch_;
  out.clear();
  out += "{\"awayPaths\":";
  if (fields.awayPaths) {
    out += '[';
    for (const std::string& path : *fields.awayPaths) {
      // Only before the first path does the text end in '[', since each path appended ends in a
      // quote.
      if (out.back() != '[') out += ',';
      AppendJsonString(out, path);
      if (!IsUtf8(path)) {
        valid_ = false;
        if (not_utf8_path_.empty()) not_utf8_path_ = path;
      }
    }
    out += ']';
  } else {
    out += "null";
  }
  // Members are written in bytewise order of their names to match the dump; a new one has to go in
  // its sorted place.
  out += ",\"commitHash\":\"\",\"currentPath\":";
  AppendJsonString(out, fields.currentPath);
  out += ",\"fileType\":";
  AppendJsonString(out, fields.fileType);
  out += ",\"hunks\":[";
  if (hunk) {
    out += "{\"addLines\":";
    out += std::to_string(hunk->addLines);
    out += ",\"corpus\":";
    // The corpus is not copied into `out`: what precedes this point becomes the head, what follows
    // the tail.
    split = out.size();
    corpus = hunk->corpusJson;
    stored_corpus = hunk->storedCorpus;
    out += ",\"delLines\":";
    out += std::to_string(hunk->delLines);
    out +=
        ",\"isMissingNewNewline\":false,\"isMissingOldNewline\":false,"
        "\"newLength\":";
    AppendJsonString(out, hunk->newLength);
    out += ",\"newOffset\":";
    AppendJsonString(out, hunk->newOffset);
    out += ",\"oldLength\":";
    AppendJsonString(out, hunk->oldLength);
    out += ",\"oldOffset\":";
    AppendJsonString(out, hunk->oldOffset);
    out += '}';
  } else {
    // With no hunk the corpus is empty, and head and tail simply join.
    split = out.size();
  }
  out += "],\"metadata\":";
  if (fields.metadata) {
    try {
      // A strict dump throws on invalid UTF-8 before anything is appended, so the retry with
      // replacement characters starts from the same `out`.
      out += fields.metadata->dump(-1, ' ', false,
                                   nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
      valid_ = false;
      out += fields.metadata->dump(-1, ' ', false,
                                   nlohmann::json::error_handler_t::replace);
    }
  } else {
    out += "null";
  }
  out += ",\"newProperties\":";
  AppendMode(out, fields.newMode);
  out += ",\"oldPath\":";
  AppendJsonString(out, fields.oldPath);
  out += ",\"oldProperties\":";
  AppendMode(out, fields.oldMode);
  out += ",\"type\":\"";
  out += std::to_string(fields.type);
  out += "\"}";
  // The views are taken after the last append, because growth could move the buffer under them.
  const std::string_view head(out.data(), split);
  const std::string_view tail(out.data() + split, out.size() - split);
  Stored stored;
  if (stored_corpus) {
    iovec pieces[] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(tail.data()), tail.size()}};
    const uint64_t at = file_.Append(pieces, 2);
    // Spans follow reading order, not file order. With a corpus of 100 bytes at 0 and a head of 40
    // and tail of 60 appended at 100, they are (100, 40), (0, 100), (140, 60).
    stored.spans[0] = {at, head.size()};
    stored.spans[1] = {stored_corpus->offset, stored_corpus->size};
    stored.spans[2] = {at + head.size(), tail.size()};
    stored.count = 3;
    stored.size = out.size() + stored_corpus->size;
    // Form escaping treats each byte by itself, so the sizes of the parts add up.
    stored.form_size = util::FormEscapedSize(out) + stored_corpus->form_size;
  } else {
    iovec pieces[] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(corpus.data()), corpus.size()},
                      {const_cast<char*>(tail.data()), tail.size()}};
    // The three pieces go out as one contiguous stretch, so one span covers them.
    stored.spans[0] = {file_.Append(pieces, 3), out.size() + corpus.size()};
    stored.count = 1;
    stored.size = stored.spans[0].size;
    stored.form_size =
        util::FormEscapedSize(out) + util::FormEscapedSize(corpus);
  }
  // Fills a reserved entry or replaces an earlier record, whose bytes stay in the file
  // unreferenced.
  records_[key] = stored;
}

StoredCorpus ChangesText::StoreCorpus(std::string_view json) {
  iovec piece = {const_cast<char*>(json.data()), json.size()};
  StoredCorpus stored;
  // A failed write still returns an offset; the failure shows through valid().
  stored.offset = file_.Append(&piece, 1);
  stored.size = json.size();
  stored.form_size = util::FormEscapedSize(json);
  return stored;
}

uint64_t ChangesText::TextSize() const {
  uint64_t size = 2 + (records_.empty() ? 0 : records_.size() - 1);  // {},
  for (const auto& [key, stored] : records_) {
    // The 1 is the colon after the key.
    size += EscapedSize(key) + 1 + stored.size;
  }
  return size;
}

uint64_t ChangesText::FormSize() const {
  // "{", "}", "," and ":" are each escaped in three bytes.
  uint64_t size = 3 * (2 + (records_.empty() ? 0 : records_.size() - 1));
  std::string key_json;
  for (const auto& [key, stored] : records_) {
    key_json.clear();
    AppendJsonString(key_json, key);
    // The key is escaped twice, first as JSON and then as form data, so its quotes count three
    // bytes each.
    size += util::FormEscapedSize(key_json) + 3 + stored.form_size;
  }
  return size;
}

std::string ChangesText::Text() const {
  std::string out(TextSize(), '\0');
  Reader reader = Open();
  size_t at = 0;
  while (at < out.size()) {
    const int64_t got = reader.Read(out.data() + at, out.size() - at);
    // A failed read ends the loop, and the text is cut to what earlier calls delivered.
    if (got <= 0) break;
    at += static_cast<size_t>(got);
  }
  out.resize(at);
  return out;
}

ChangesText::Reader::Reader(const ChangesText& text)
    : text_(&text), pending_("{"), record_(text.records_.begin()) {}

// Each turn serves the first source that has something: pending text, the current span, the
// record's next span, then the next record. Positions live in members, so a call can stop at any
// byte and the next goes on from there. A capacity of 0 also returns 0, which looks like the end.
int64_t ChangesText::Reader::Read(char* out, size_t capacity) {
  // Once storing has failed nothing is handed out, not even the opening brace.
  if (!text_->file_.ok()) return -1;
  size_t written = 0;
  while (written < capacity) {
    if (pending_at_ < pending_.size()) {
      const size_t n =
          std::min(capacity - written, pending_.size() - pending_at_);
      std::memcpy(out + written, pending_.data() + pending_at_, n);
      pending_at_ += n;
      written += n;
      continue;
    }
    if (stored_at_ < stored_end_) {
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>(capacity - written, stored_end_ - stored_at_));
      if (!text_->file_.Read(stored_at_, out + written, n)) return -1;
      stored_at_ += n;
      written += n;
      continue;
    }
    if (stored_ != nullptr && span_ < stored_->count) {
      stored_at_ = stored_->spans[span_].offset;
      stored_end_ = stored_at_ + stored_->spans[span_].size;
      ++span_;
      continue;
    }
    stored_ = nullptr;
    // Reached only after the closing brace has been copied out, since pending text is served
    // first.
    if (ended_) break;
    pending_.clear();
    pending_at_ = 0;
    if (record_ == text_->records_.end()) {
      pending_ = "}";
      ended_ = true;
      continue;
    }
    if (!first_) pending_ += ',';
    first_ = false;
    AppendJsonString(pending_, record_->first);
    pending_ += ':';
    // The spans wait until the key and colon just put in pending_ are gone.
    stored_ = &record_->second;
    span_ = 0;
    ++record_;
  }
  return static_cast<int64_t>(written);
}

int64_t ChangesText::FormReader::Read(char* out, size_t capacity) {
  // The text is read a piece at a time and escaped straight into `out`.
  constexpr size_t kPiece = 16 << 10;
  size_t written = 0;
  while (written < capacity) {
    if (split_at_ < split_.size()) {
      const size_t n = std::min(capacity - written, split_.size() - split_at_);
      std::memcpy(out + written, split_.data() + split_at_, n);
      split_at_ += n;
      written += n;
      continue;
    }
    // More is read only when the last piece is used up, so raw_at_ can restart at 0.
    if (raw_at_ == raw_.size()) {
      raw_.resize(kPiece);
      const int64_t got = plain_.Read(raw_.data(), raw_.size());
      if (got < 0) return -1;
      raw_.resize(static_cast<size_t>(got));
      raw_at_ = 0;
      if (got == 0) break;
    }
    size_t taken = 0;
    const size_t n =
        util::FormEscapeInto(std::string_view(raw_).substr(raw_at_),
                             out + written, capacity - written, &taken);
    raw_at_ += taken;
    written += n;
    // With two bytes of room and '{' next, split_ becomes "%7B": "%7" goes out now and "B" opens
    // the next call.
    if (taken == 0) {
      // The next escape is longer than the room left: it goes out in parts.
      split_.clear();
      split_at_ = 0;
      util::AppendFormEscaped(split_,
                              std::string_view(raw_).substr(raw_at_, 1));
      ++raw_at_;
    }
  }
  return static_cast<int64_t>(written);
}

}  // namespace quorin::review
