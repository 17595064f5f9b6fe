#include "quorin/review/change_records_text.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace quorin::review {
namespace {

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF): what
// a JSON text may carry.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    // Eight ASCII bytes at a time: most text is nothing else.
    uint64_t eight = 0;
    while (i + 8 <= n && (std::memcpy(&eight, s.data() + i, 8),
                          eight & 0x8080808080808080u) == 0) {
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n || at(i + 1) < lo || at(i + 1) > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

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
    for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) {
      extra[c] = 1;
    }
  }
  uint8_t extra[256] = {};
};
const ExtraBytes kExtra;

size_t EscapedSize(std::string_view text) {
  size_t size = text.size() + 2;
  for (char c : text) size += kExtra.extra[static_cast<unsigned char>(c)];
  return size;
}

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

bool IsUtf8(std::string_view text) { return IsValidUtf8(text); }

std::string JsonString(std::string_view text, bool* valid) {
  *valid = IsValidUtf8(text);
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
    valid_ = valid_ && IsValidUtf8(*text);
  }
  Pieces pieces;
  std::string& out = scratch_;
  out.clear();
  out += "{\"awayPaths\":";
  if (fields.awayPaths) {
    out += '[';
    for (const std::string& path : *fields.awayPaths) {
      if (out.back() != '[') out += ',';
      AppendJsonString(out, path);
      valid_ = valid_ && IsValidUtf8(path);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"commitHash\":\"\",\"currentPath\":";
  AppendJsonString(out, fields.currentPath);
  out += ",\"fileType\":";
  AppendJsonString(out, fields.fileType);
  out += ",\"hunks\":[";
  if (hunk) {
    out += "{\"addLines\":";
    out += std::to_string(hunk->addLines);
    out += ",\"corpus\":";
    pieces.split = out.size();
    pieces.corpus = std::move(hunk->corpusJson);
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
    pieces.split = out.size();
  }
  out += "],\"metadata\":";
  if (fields.metadata) {
    try {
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
  pieces.frame = out;  // sized to fit, where `out` keeps its room
  records_[key] = std::move(pieces);
}

std::string ChangesText::Text() const {
  size_t size = 2;
  for (const auto& [key, pieces] : records_) {
    size += key.size() + 4 + pieces.frame.size() + pieces.corpus.size();
  }
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [key, pieces] : records_) {
    if (out.size() > 1) out += ',';
    AppendJsonString(out, key);
    out += ':';
    out.append(pieces.frame, 0, pieces.split);
    out += pieces.corpus;
    out.append(pieces.frame, pieces.split, std::string::npos);
  }
  out += '}';
  return out;
}

}  // namespace quorin::review
