/*
 * Joins a fixed prefix, the caller's kind as given, and a fresh random tail.
 */
#include "onebox/conduit/phid.h"

#include "onebox/secure_random.h"

namespace onebox::conduit {
namespace {

constexpr size_t kPhidRandomLength = 20;

}  // namespace

std::string NewPhid(std::string_view kind) {
  return "PHID-" + std::string(kind) + "-" +
         RandomLowerAlnum(kPhidRandomLength);
}

}  // namespace onebox::conduit
