#pragma once

// Cloud credential text as users paste or pipe it: AWS credentials files
// (INI) or console downloads (CSV), and JSON objects of strings for the
// other providers.

#include <string>

#include "quorin/credential/ini.h"
#include "quorin/util/error.h"

namespace quorin::credential {

inline constexpr const char* kCredentialNotValid = "Credential not valid";
// Session credentials expire within hours; a cluster needs lasting ones.
inline constexpr const char* kTemporaryAwsCredential =
    "These AWS credentials are temporary (they hold aws_session_token) and "
    "stop working within hours, and with them the cluster's access to AWS. "
    "Create an access key of an IAM user (IAM console, Security credentials) "
    "and give its key id and secret instead.";

// True when `data` is non-empty and holds the keys `provider` (any case)
// requires.
bool IsCloudCredentialValid(const CredentialMap& data,
                            const std::string& provider);

// The credential map of `text` for `provider`, or "Credential not valid" for
// text that does not parse or lacks a required key; AWS text with a session
// token gives kTemporaryAwsCredential.
Result<CredentialMap> ParseCloudCredential(const std::string& text,
                                           const std::string& provider);

// AWS text: CSV when some line has a comma with text on both sides, INI
// otherwise; a leading byte-order mark is skipped. The CSV's columns are
// found by their headers "Access key ID" and "Secret access key" (any case)
// when it has both, as the IAM console's downloads of every age do, else
// the first two are taken. Exposed for tests; errors are the parsers' own.
Result<CredentialMap> ParseAwsCredentialText(const std::string& text);

}  // namespace quorin::credential
