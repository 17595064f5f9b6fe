// ~/.docker/config.json updated with the registry's entry. Properties: the
// update is idempotent; everything but the registry's own entry in "auths"
// is kept as it was.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "quorin/artifacts/docker_config.h"

using namespace quorin::artifacts;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = quorin::fuzz::AsText(data, size);
  const std::string host = "docker.storvik.example.test";
  const DockerLink link{"dXNlcjpwYXNz", "user@example.test"};

  auto once = PutDockerAuth(text, host, link);
  if (!once.ok()) return 0;
  auto twice = PutDockerAuth(once.value(), host, link);
  FUZZ_CHECK(twice.ok(), ErrorText(twice.error()));
  FUZZ_CHECK(twice.value() == once.value(), "not idempotent");

  json before = json::parse(text, nullptr, false);
  if (before.is_discarded() || before.is_null()) before = json::object();
  json after = json::parse(once.value());
  FUZZ_CHECK(after["auths"][host]["auth"] == link.auth, once.value());
  if (before.contains("auths") && before["auths"].is_object()) {
    before["auths"].erase(host);
  }
  after["auths"].erase(host);
  // A missing or null "auths" becomes the object that holds the entry.
  if (!before.contains("auths") || before["auths"].is_null()) {
    before.erase("auths");
    after.erase("auths");
  }
  FUZZ_CHECK(after == before, once.value());
  return 0;
}
