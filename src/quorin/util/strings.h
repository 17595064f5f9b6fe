#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::util {

std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Splits at every occurrence of `sep`; an empty input gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep);
bool EqualFold(std::string_view a, std::string_view b);
// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);
// Strict standard Base64 with padding; nothing when `text` is not that.
std::optional<std::string> Base64Decode(std::string_view text);
// application/x-www-form-urlencoded encoding of one key or value.
std::string FormEscape(std::string_view s);
// Appends FormEscape(s) to `out` without a temporary copy.
void AppendFormEscaped(std::string& out, std::string_view s);
// FormEscape(s).size(), counted without writing it.
size_t FormEscapedSize(std::string_view s);
// Escapes as much of `s` as fits whole into `out` (`capacity` bytes);
// returns the bytes written and sets `taken` to the bytes of `s` they hold.
size_t FormEscapeInto(std::string_view s, char* out, size_t capacity,
                      size_t* taken);

}  // namespace quorin::util
