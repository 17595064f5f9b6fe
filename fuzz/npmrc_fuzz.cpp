// ~/.npmrc updated with the registry's keys. Properties: the update is
// idempotent; every line that is not one of the keys set (comments, other
// keys, sections and all that follows the first section) is kept in order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quorin/artifacts/npmrc.h"
#include "quorin/util/strings.h"

using namespace quorin;
using namespace quorin::artifacts;

namespace {

// The lines of `text` that the update must keep, in order.
std::vector<std::string> Unowned(const std::string& text, const NpmKeys& keys) {
  std::vector<std::string> lines = util::Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<std::string> out;
  bool in_section = false;
  for (const std::string& line : lines) {
    const std::string trimmed = util::TrimSpace(line);
    in_section = in_section || util::StartsWith(trimmed, "[");
    std::string key;
    size_t eq = trimmed.find('=');
    if (!trimmed.empty() && trimmed[0] != ';' && trimmed[0] != '#' &&
        eq != std::string::npos) {
      key = util::TrimSpace(trimmed.substr(0, eq));
    }
    bool ours = std::any_of(keys.begin(), keys.end(),
                            [&](const auto& k) { return k.first == key; });
    if (in_section || !ours) out.push_back(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::AsText(data, size);
  const NpmKeys keys = {
      {"always-auth", "true"},
      {"registry", "https://npm.example.test/"},
      {"//npm.example.test/:_password", "\"YmVhcmVyOnQ=\""},
      {"//npm.example.test/:username", "fuzz"},
  };
  const std::string once = SetNpmKeys(text, keys);
  FUZZ_CHECK(SetNpmKeys(once, keys) == once, once);
  FUZZ_CHECK(Unowned(once, keys) == Unowned(text, keys), once);
  return 0;
}
