/*
 * Turns version text into numbers and pre-release pieces, and orders two such results.
 * ParseVersion cuts the text from its ends inward: a leading "v", the build part after "+", then
 * the run of digits and dots, with what is left as the pre-release. CompareVersions looks at the
 * numbers first, then at whether there is a pre-release, then at its pieces one by one through
 * ComparePiece.
 */
#include "quorin/release/version_order.h"

#include <algorithm>
#include <cctype>

#include "quorin/util/strings.h"

namespace quorin::release {
namespace {

// False for an empty string, so ComparePiece can take size() - 1 of a numeric piece without
// wrapping below zero.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isdigit(c) != 0;
  });
}

bool ValidIdentifier(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-';
  });
}

// Numeric pieces order numerically and before alphanumeric ones.
int ComparePiece(const std::string& a, const std::string& b) {
  const bool a_num = AllDigits(a);
  const bool b_num = AllDigits(b);
  if (a_num && b_num) {
    // Strips leading zeros but keeps the last digit, so "000" becomes "0". Without leading zeros
    // the longer piece is the larger number and equal lengths compare as text, so no length
    // overflows: "007" against "10" is "7" against "10", giving -1.
    std::string x = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    std::string y = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
  }
  if (a_num != b_num) return a_num ? -1 : 1;
  return a.compare(b);
}

}  // namespace

std::optional<SemVer> ParseVersion(const std::string& text) {
  std::string rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.erase(0, 1);
  size_t plus = rest.find('+');
  if (plus != std::string::npos) {
    // The build pieces are checked and then dropped, so "1.2+a_b" is refused although the build
    // has no place in SemVer.
    for (const std::string& piece : util::Split(rest.substr(plus + 1), '.')) {
      if (!ValidIdentifier(piece)) return std::nullopt;
    }
    rest.resize(plus);
  }
  // The numbers end at a hyphen, or where a letter starts the pre-release.
  size_t end = 0;
  // "1.2.3-rc.1" gives "1.2.3" and "rc.1"; "1.2rc1" gives "1.2" and "rc1".
  while (end < rest.size() &&
         (std::isdigit(static_cast<unsigned char>(rest[end])) ||
          rest[end] == '.')) {
    ++end;
  }
  std::string numbers = rest.substr(0, end);
  std::string pre;
  if (end < rest.size()) {
    if (rest[end] == '-') {
      pre = rest.substr(end + 1);
      if (pre.empty()) return std::nullopt;
    } else if (std::isalpha(static_cast<unsigned char>(rest[end]))) {
      pre = rest.substr(end);
    } else {
      return std::nullopt;
    }
  }
  SemVer version;
  for (const std::string& n : util::Split(numbers, '.')) {
    // Eighteen digits fit in 64 bits, so stoull cannot throw out_of_range.
    if (!AllDigits(n) || n.size() > 18) return std::nullopt;
    version.numbers.push_back(std::stoull(n));
  }
  if (!pre.empty()) {
    for (const std::string& piece : util::Split(pre, '.')) {
      if (!ValidIdentifier(piece)) return std::nullopt;
      version.pre_release.push_back(piece);
    }
  }
  return version;
}

int CompareVersions(const SemVer& a, const SemVer& b) {
  size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned long long x = i < a.numbers.size() ? a.numbers[i] : 0;
    unsigned long long y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers the release follows its pre-releases: 1.0-rc orders before 1.0.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? 1 : -1;
  }
  size_t m = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < m; ++i) {
    if (int c = ComparePiece(a.pre_release[i], b.pre_release[i]))
      return c < 0 ? -1 : 1;
  }
  // All shared pieces are equal, so the shorter list comes first: 1.0-rc before 1.0-rc.1.
  if (a.pre_release.size() != b.pre_release.size()) {
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  }
  return 0;
}

}  // namespace quorin::release
