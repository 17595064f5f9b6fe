/*
 * Runs gpg as a child process against one temporary home. Making, listing and exporting keys go
 * through Call, which prepends the shared options and reports failures to GoogleTest; Generate
 * then lists the keys again to learn the fingerprint.
 */
#include "support/gpg_home.h"

#include <gtest/gtest.h>

#include "quorin/sys/process_runner.h"
#include "quorin/util/strings.h"

namespace quorin::testing {
namespace {

ProcessResult Run(const std::vector<std::string>& argv) {
  sys::SpawnProcessRunner runner;
  return runner.Run({argv, "", ""});
}

}  // namespace

GpgHome::~GpgHome() {
  // Runs before dir_ is destroyed, so gpgconf still finds the home whose daemons it stops.
  Run({"gpgconf", "--homedir", dir_.path(), "--kill", "all"});
}

bool GpgHome::Available() { return Run({"gpg", "--version"}).ok(); }

std::string GpgHome::Generate(const std::string& uid, const std::string& algo) {
  Call({"--quick-gen-key", uid, algo, "sign", "never"});
  const std::vector<std::string> all = Primaries();
  return all.empty() ? "" : all.back();
}

void GpgHome::AddSubkey(const std::string& fingerprint,
                        const std::string& algo) {
  Call({"--quick-add-key", fingerprint, algo, "encr", "never"});
}

std::vector<std::string> GpgHome::Primaries() {
  std::vector<std::string> out;
  bool primary = false;
  for (const std::string& line :
       util::Split(Call({"--with-colons", "--list-keys"}), '\n')) {
    if (line.rfind("pub:", 0) == 0) primary = true;
    if (line.rfind("sub:", 0) == 0) primary = false;
    if (line.rfind("fpr:", 0) == 0 && primary) {
      // Fields count from 0: "fpr:::::::::ABCD:" gives ABCD at 9. Only the first fpr after a pub
      // line counts.
      out.push_back(util::Split(line, ':').at(9));
      primary = false;
    }
  }
  return out;
}

std::string GpgHome::Export(std::vector<std::string> args) {
  args.insert(args.begin(), "--export");
  return Call(args);
}

std::string GpgHome::Call(std::vector<std::string> args) {
  args.insert(args.begin(),
              {"gpg", "--homedir", dir_.path(), "--batch", "--pinentry-mode",
               "loopback", "--passphrase", ""});
  ProcessResult r = Run(args);
  // EXPECT does not end the test, so the caller still gets whatever gpg printed, perhaps nothing.
  EXPECT_TRUE(r.ok()) << util::Join(args, " ") << "\n" << r.err;
  return r.out;
}

const SigningKey& SharedSigningKey() {
  // The strings are copied out, so they outlive the home, which goes when the lambda returns.
  static const SigningKey key = [] {
    GpgHome gpg;
    SigningKey k;
    k.fingerprint =
        gpg.Generate("Test Repository <repo@example.test>", "ed25519");
    k.armoured = gpg.Export({"--armor"});
    return k;
  }();
  return key;
}

}  // namespace quorin::testing
