// The release index (versions.json) and the version order. The input is
// "a\nb\nc\nindex": three version texts and an index. Properties: the order
// is reflexive, antisymmetric and transitive on every parsed version; the
// newest release found is newer than the running one and is a key of the
// index.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quorin/release/release_store.h"
#include "quorin/release/version_order.h"

using namespace quorin::release;

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f =
      quorin::fuzz::Fields(quorin::fuzz::AsText(data, size), '\n', 4);

  std::vector<SemVer> v;
  for (int i = 0; i < 3; ++i) {
    if (auto parsed = ParseVersion(f[i])) v.push_back(*parsed);
  }
  for (const SemVer& a : v) {
    FUZZ_CHECK(CompareVersions(a, a) == 0, "not reflexive");
    for (const SemVer& b : v) {
      FUZZ_CHECK(Sign(CompareVersions(a, b)) == -Sign(CompareVersions(b, a)),
                 "not antisymmetric");
      for (const SemVer& c : v) {
        if (CompareVersions(a, b) <= 0 && CompareVersions(b, c) <= 0) {
          FUZZ_CHECK(CompareVersions(a, c) <= 0, "not transitive");
        }
      }
    }
  }

  const std::string current = f[0];
  auto newest = NewestRelease(f[3], current, "https://storage.example.test");
  if (!newest.ok() || newest->version.empty()) return 0;
  auto found = ParseVersion(newest->version);
  FUZZ_CHECK(found.has_value(), newest->version);
  if (auto running = ParseVersion(current)) {
    FUZZ_CHECK(CompareVersions(*found, *running) > 0, newest->version);
  }
  auto index = nlohmann::json::parse(f[3]);
  FUZZ_CHECK(index.contains(newest->version), newest->version);
  return 0;
}
