// The login store file, ~/.velmora/quorinrc.json. Properties: a store that
// decodes encodes to text that decodes to the same store; written to the
// file and loaded again, it is still the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "fuzz_seams.h"
#include "quorin/login/auth.h"
#include "quorin/login/store.h"

using namespace quorin;
using namespace quorin::login;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FuzzSeams seams_of_run;  // its HOME goes at exit
  fuzz::FuzzSeams* fake = &seams_of_run;
  if (size == 0) return 0;
  const bool in_cluster = data[0] & 1;
  const std::string text = fuzz::AsText(data + 1, size - 1);

  auto rc = DecodeQuorinrc(text, in_cluster);
  if (!rc.ok()) return 0;
  const std::string encoded = EncodeQuorinrc(rc.value());
  auto again = DecodeQuorinrc(encoded, in_cluster);
  FUZZ_CHECK(again.ok(), encoded);
  FUZZ_CHECK(EncodeQuorinrc(again.value()) == encoded, encoded);

  // The file is loaded as a run outside a cluster does.
  if (in_cluster) return 0;
  fake->Reset();
  Error written = Write(fake->seams(), rc.value());
  FUZZ_CHECK(!written, ErrorText(written));
  auto loaded = LoadQuorinrc(fake->seams());
  FUZZ_CHECK(loaded.ok(), ErrorText(loaded.error()));
  FUZZ_CHECK(EncodeQuorinrc(loaded.value()) == encoded,
             EncodeQuorinrc(loaded.value()));
  return 0;
}
