#include <gtest/gtest.h>

#include "quorin/diag/log.h"

// OpenSSL keeps each thread's error state behind pthread_setspecific, which
// LeakSanitizer does not scan: a gRPC thread still running at exit with an
// error on record (a peer that closed its TLS connection) reads as a leak
// now and then. Only allocations made inside OpenSSL's own allocator are
// spared; the frames above it are not known.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:CRYPTO_zalloc\nleak:ERR_add_error_vdata\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  quorin::diag::InitLogging(argv[0]);
  return RUN_ALL_TESTS();
}
