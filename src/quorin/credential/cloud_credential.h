#pragma once

// Cloud credential text as users paste or pipe it: AWS credentials files
// (INI) or console downloads (CSV), and JSON objects of strings for the
// other providers.

#include <string>

#include "quorin/credential/ini.h"
#include "quorin/util/error.h"

namespace quorin::credential {

inline constexpr const char* kCredentialNotValid = "Credential not valid";

// True when `data` is non-empty and holds the keys `provider` (any case)
// requires.
bool IsCloudCredentialValid(const CredentialMap& data,
                            const std::string& provider);

// The credential map of `text` for `provider`, or "Credential not valid" for
// text that does not parse or lacks a required key.
Result<CredentialMap> ParseCloudCredential(const std::string& text,
                                           const std::string& provider);

// AWS text: CSV when some line has a comma with text on both sides, INI
// otherwise. Exposed for tests; errors are the parsers' own.
Result<CredentialMap> ParseAwsCredentialText(const std::string& text);

}  // namespace quorin::credential
