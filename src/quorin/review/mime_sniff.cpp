/*
 * Names a media type for a block of bytes by trying a fixed table of signatures in order and
 * returning the first one that fits. getFileMileType cuts the input, counts its leading whitespace
 * once and hands both to Match for each table entry. An entry's kind tells Match how to read its
 * other fields, and an empty string from Match means "try the next one". The plain text entry
 * stands last, so it sees just what the specific signatures refused. The table is shared, constant
 * and built on first use.
 */
#include "quorin/review/mime_sniff.h"

#include <vector>

namespace quorin::review {
namespace {

using Bytes = std::string_view;

bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// The standard's "binary data bytes": control bytes other than the
// whitespace and escape bytes that text uses.
bool IsBinaryDataByte(unsigned char b) {
  // The gaps are deliberate: tab, line feed, form feed, carriage return and 0x1B are text. Bytes
  // from 0x80 up are text too, so UTF-8 such as C3 A9 passes.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) ||
         (b >= 0x1C && b <= 0x1F);
}

// One signature of the table; returns the type it finds, or "".
struct Signature {
  enum Kind { kExact, kMasked, kHtml, kMp4, kText } kind;
  // A view, not a copy: it points into string literals, which live as long as the program.
  Bytes pattern;
  Bytes mask;  // kMasked only; as long as the pattern
  // Read for kMasked alone. kHtml skips leading whitespace whatever this says.
  bool skip_whitespace;
  // Must not be empty, since an empty result means no match.
  const char* type;
};

// first_non_ws must not exceed data.size(), or remove_prefix has undefined behavior.
std::string Match(const Signature& sig, Bytes data, size_t first_non_ws) {
  switch (sig.kind) {
    case Signature::kExact:
      // Short data gives a short substr, which then differs from the pattern: "GIF8" does not
      // match "GIF87a".
      return data.substr(0, sig.pattern.size()) == sig.pattern ? sig.type : "";
    case Signature::kMasked: {
      if (sig.skip_whitespace) data.remove_prefix(first_non_ws);
      if (data.size() < sig.pattern.size()) return "";
      for (size_t i = 0; i < sig.pattern.size(); ++i) {
        auto byte = [](char c) { return static_cast<unsigned char>(c); };
        // The mask is applied to the data alone, so the pattern must hold zero wherever the mask
        // does. In a RIFF header a size byte 0x24 & 0x00 gives 0 and equals the pattern's 0.
        if ((byte(data[i]) & byte(sig.mask[i])) != byte(sig.pattern[i])) {
          return "";
        }
      }
      return sig.type;
    }
    case Signature::kHtml: {
      data.remove_prefix(first_non_ws);
      // The tag must be followed by a byte that ends it.
      if (data.size() < sig.pattern.size() + 1) return "";
      for (size_t i = 0; i < sig.pattern.size(); ++i) {
        unsigned char want = static_cast<unsigned char>(sig.pattern[i]);
        unsigned char got = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done for letters alone,
        // because it would also turn '<' (0x3C) into 0x1C.
        if (want >= 'A' && want <= 'Z') got &= 0xDF;  // letters: any case
        if (want != got) return "";
      }
      // This check keeps "<B" from claiming "<BODY>": the byte after the pattern is 'O', so the
      // search goes on to the longer tag.
      char end = data[sig.pattern.size()];
      return end == ' ' || end == '>' ? sig.type : "";
    }
    case Signature::kMp4: {
      // An ISO base media file: an "ftyp" box naming an "mp4" brand.
      if (data.size() < 12) return "";
      auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
      // Big-endian box size: 00 00 00 14 gives 20. Widening before the shift keeps a first byte of
      // 0x80 or more out of an int's sign bit.
      size_t box = (size_t{byte(0)} << 24) | (size_t{byte(1)} << 16) |
                   (size_t{byte(2)} << 8) | byte(3);
      // A box that fits in the data keeps the brand reads below within bounds.
      if (data.size() < box || box % 4 != 0) return "";
      if (data.substr(4, 4) != "ftyp") return "";
      // In a 20-byte box this looks at offset 8, skips 12 and looks at 16. A box size of 0 runs no
      // step and finds nothing.
      for (size_t at = 8; at < box; at += 4) {
        if (at == 12) continue;  // the minor version, not a brand
        if (data.substr(at, 3) == "mp4") return sig.type;
      }
      return "";
    }
    case Signature::kText:
      // Empty or all-whitespace data runs no step and counts as text.
      for (size_t i = first_non_ws; i < data.size(); ++i) {
        if (IsBinaryDataByte(static_cast<unsigned char>(data[i]))) return "";
      }
      return sig.type;
  }
  return "";
}

using namespace std::string_view_literals;

// Letters in the tag must be upper case, because Match folds the data and not the pattern.
Signature Html(Bytes tag) {
  return {Signature::kHtml, tag, {}, true, "text/html; charset=utf-8"};
}
Signature Exact(Bytes pattern, const char* type) {
  return {Signature::kExact, pattern, {}, false, type};
}
Signature Masked(Bytes pattern, Bytes mask, const char* type,
                 bool skip_whitespace = false) {
  return {Signature::kMasked, pattern, mask, skip_whitespace, type};
}

// Order matters: "%PDF-1.7" has no binary data byte, so the text entry would claim it if it came
// first. Patterns containing zero bytes need the sv suffix. Without it the font/ttf pattern would
// end at its first zero, be empty and match any input. "AIFF" and "AVI " are separate literals
// because their 'A' would otherwise be read as part of the preceding hex escape.
const std::vector<Signature>& Table() {
  static const std::vector<Signature> table = {
      Html("<!DOCTYPE HTML"),
      Html("<HTML"),
      Html("<HEAD"),
      Html("<SCRIPT"),
      Html("<IFRAME"),
      Html("<H1"),
      Html("<DIV"),
      Html("<FONT"),
      Html("<TABLE"),
      Html("<A"),
      Html("<STYLE"),
      Html("<TITLE"),
      Html("<B"),
      Html("<BODY"),
      Html("<BR"),
      Html("<P"),
      Html("<!--"),
      Masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
      Exact("%PDF-", "application/pdf"),
      Exact("%!PS-Adobe-", "application/postscript"),
      // Byte order marks.
      Masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
             "text/plain; charset=utf-16be"),
      Masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv,
             "text/plain; charset=utf-16le"),
      Masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv,
             "text/plain; charset=utf-8"),
      // Images.
      Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
      Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
      Exact("BM", "image/bmp"),
      Exact("GIF87a", "image/gif"),
      Exact("GIF89a", "image/gif"),
      Masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "image/webp"),
      Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
      Exact("\xFF\xD8\xFF", "image/jpeg"),
      // Audio and video.
      Masked("FORM\x00\x00\x00\x00"
             "AIFF"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "audio/aiff"),
      Exact("ID3", "audio/mpeg"),
      Exact("OggS\x00"sv, "application/ogg"),
      Exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
      Masked("RIFF\x00\x00\x00\x00"
             "AVI "sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
      Masked("RIFF\x00\x00\x00\x00"
             "WAVE"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             "audio/wave"),
      {Signature::kMp4, {}, {}, false, "video/mp4"},
      Exact("\x1A\x45\xDF\xA3", "video/webm"),
      // Fonts.
      Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00LP"sv,
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\xFF\xFF"sv,
             "application/vnd.ms-fontobject"),
      Exact("\x00\x01\x00\x00"sv, "font/ttf"),
      Exact("OTTO", "font/otf"),
      Exact("ttcf", "font/collection"),
      Exact("wOFF", "font/woff"),
      Exact("wOF2", "font/woff2"),
      // Archives.
      Exact("\x1F\x8B\x08", "application/x-gzip"),
      Exact("PK\x03\x04", "application/zip"),
      Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
      Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
      Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
      {Signature::kText, {}, {}, false, "text/plain; charset=utf-8"},
  };
  return table;
}

}  // namespace

std::string getFileMileType(std::string_view content) {
  Bytes data = content.substr(0, kSniffLength);
  size_t first_non_ws = 0;
  // Whitespace alone leaves first_non_ws equal to data.size(), which Match accepts.
  while (first_non_ws < data.size() &&
         IsWhitespace(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  for (const Signature& sig : Table()) {
    std::string type = Match(sig, data, first_non_ws);
    if (!type.empty()) return type;
  }
  // Reached when even the text entry refused, as for "a" followed by a zero byte.
  return "application/octet-stream";
}

}  // namespace quorin::review
