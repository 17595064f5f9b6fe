#pragma once

// Release versions as semantic versions: an optional leading "v", dot-separated
// numbers (missing trailing ones count as zero), an optional pre-release part
// and an optional build part that does not affect the order.

#include <optional>
#include <string>
#include <vector>

namespace quorin::release {

struct SemVer {
  std::vector<unsigned long long> numbers;
  std::vector<std::string> pre_release;  // dot-separated pieces
};

std::optional<SemVer> ParseVersion(const std::string& text);

// Negative, zero or positive as `a` orders before, with or after `b`.
int CompareVersions(const SemVer& a, const SemVer& b);

}  // namespace quorin::release
