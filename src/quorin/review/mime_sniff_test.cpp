#include "quorin/review/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::review {
namespace {

using namespace std::string_literals;

struct SniffCase {
  std::string content;
  std::string want;
};

TEST(MimeSniffTest, SignaturesOfTheStandard) {
  const std::string riff_size = "\x24\x00\x00\x00"s;
  const SniffCase cases[] = {
      // Scriptable types: leading whitespace skipped, any letter case, and
      // the tag must end with a blank or ">".
      {"<!DOCTYPE HTML PUBLIC>", "text/html; charset=utf-8"},
      {" \t\n<html><body>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no byte ends the tag
      {"\r\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"<?XML", "text/plain; charset=utf-8"},  // masks compare exactly
      {"%PDF-1.7\n", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // only markup skips blanks
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks, which need four bytes.
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      // Images.
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"BM\x3a\x00"s, "image/bmp"},
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF" + riff_size + "WEBPVP8 ", "image/webp"},
      {"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {"FORM" + riff_size + "AIFFCOMM", "audio/aiff"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF" + riff_size + "AVI LIST", "video/avi"},
      {"RIFF" + riff_size + "WAVEfmt ", "audio/wave"},
      {"\x00\x00\x00\x14"
       "ftypisom\x00\x00\x02\x00mp41"s,
       "video/mp4"},
      // The brand sits in the minor-version slot, which does not count.
      {"\x00\x00\x00\x10"
       "ftypisommp41"s,
       "application/octet-stream"},
      // A box longer than the data is no mp4.
      {"\x00\x00\x00\x40"
       "ftypmp42\x00\x00\x00\x00mp42"s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      // Fonts.
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x0a"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D\x01\x00\x00\x00"s, "application/wasm"},
      // Neither: text unless a binary data byte occurs.
      {"", "text/plain; charset=utf-8"},
      {"plain words\r\n\x1b[0m\x0c", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"a\x00"s, "application/octet-stream"},
      {"a\x0B", "application/octet-stream"},
      {"a\x1F", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getFileMileType(c.content), c.want)
        << ::testing::PrintToString(c.content);
  }
}

TEST(MimeSniffTest, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(getFileMileType(text + std::string(1, '\0')),
            "text/plain; charset=utf-8");
  EXPECT_EQ(getFileMileType(text.substr(1) + std::string(1, '\0')),
            "application/octet-stream");
}

}  // namespace
}  // namespace quorin::review
