// The CI parameters file, /srv/jenkins/rigbay.yaml. Property: parameters
// that decode encode to YAML that decodes to the same parameters.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quorin/ci/params.h"

using namespace quorin::ci;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = quorin::fuzz::AsText(data, size);
  auto params = DecodeParams(text);
  if (!params.ok()) return 0;
  const std::string encoded = EncodeParams(params.value());
  auto again = DecodeParams(encoded);
  FUZZ_CHECK(again.ok(), encoded);
  FUZZ_CHECK(ToJson(again.value()) == ToJson(params.value()), encoded);
  return 0;
}
