#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "quorin/diag/log.h"

int main(int argc, char** argv) {
  // OpenSSL's own clean-up at exit drops the keys of its per-thread error
  // state while gRPC's threads may still be winding down: their state then
  // reads as leaked to LeakSanitizer, now and then. The process is ending
  // anyway; the state stays until it has.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  quorin::diag::InitLogging(argv[0]);
  return RUN_ALL_TESTS();
}
