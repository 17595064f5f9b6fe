#pragma once

// GnuPG in a scratch home, for tests that need real OpenPGP keys: made
// without a passphrase, listed and exported as gpg does. The home's agent
// is stopped when the object goes.

#include <string>
#include <vector>

#include "support/fake_seams.h"

namespace quorin::testing {

class GpgHome {
 public:
  GpgHome() = default;
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  static bool Available();

  // A new signing key; its fingerprint.
  std::string Generate(const std::string& uid, const std::string& algo);
  void AddSubkey(const std::string& fingerprint, const std::string& algo);
  // The primary keys' fingerprints as gpg lists them (subkeys left out).
  std::vector<std::string> Primaries();
  // gpg --export with `args` (e.g. "--armor", a fingerprint).
  std::string Export(std::vector<std::string> args);
  // Any gpg command in this home; a failure is a test failure.
  std::string Call(std::vector<std::string> args);

 private:
  TempDir dir_;
};

// One armoured signing key per test process, made on first use.
struct SigningKey {
  std::string armoured;
  std::string fingerprint;
};
const SigningKey& SharedSigningKey();

}  // namespace quorin::testing
