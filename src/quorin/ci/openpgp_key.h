#pragma once

// Reading an apt repository's signing key before apt is told to trust it:
// the OpenPGP transferable public keys of a key file (ASCII-armoured or
// binary), their primary keys' fingerprints, and the check of those against
// the fingerprints pinned in a setting. Pure: no files, no network.

#include <string>
#include <vector>

#include "quorin/util/error.h"

namespace quorin::ci {

struct OpenPgpKeyring {
  // The packets as one binary keyring, the form apt's signed-by reads from
  // a ".gpg" file.
  std::string binary;
  // Upper-case hexadecimal fingerprints of the primary keys, in file order
  // (version 4: SHA-1; versions 5 and 6: SHA-256).
  std::vector<std::string> fingerprints;
};

// Parses a key file. An error for anything that is not a well-formed
// sequence of public key packets: a damaged armour checksum, a cut-short
// packet, a secret key, a version 3 key, no primary key at all.
Result<OpenPgpKeyring> ReadOpenPgpKeys(const std::string& data);

// "754A 1A7A …, 0xABCD…" → {"754A1A7A…", "ABCD…"}: entries separated by
// commas, blanks inside an entry and a 0x prefix ignored, upper-cased.
std::vector<std::string> ParsePinnedFingerprints(const std::string& setting);

// Nothing when every primary key of `keys` is pinned (and `pinned` is not
// empty); otherwise an error naming `source`, the fingerprints found and
// the pinned ones.
Error CheckPinnedKeys(const OpenPgpKeyring& keys,
                      const std::vector<std::string>& pinned,
                      const std::string& source);

}  // namespace quorin::ci
