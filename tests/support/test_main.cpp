#include <gtest/gtest.h>

#include "quorin/diag/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  quorin::diag::InitLogging(argv[0]);
  return RUN_ALL_TESTS();
}
