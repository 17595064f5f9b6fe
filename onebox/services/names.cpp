/*
 * Checks names byte by byte against fixed ASCII ranges, whatever the locale. Both validators rule
 * out the empty name first, because front() and back() are undefined on an empty view.
 */
#include "onebox/services/names.h"

namespace onebox::services {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

bool ValidClusterName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!IsAlnum(name.front()) || !IsAlnum(name.back())) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

bool ValidCredentialName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.front() == '.' || name.front() == ' ' || name.back() == ' ') {
    return false;
  }
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    if (c < 0x20 || c > 0x7e || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace onebox::services
