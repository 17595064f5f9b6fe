#pragma once

// The INI dialect of cloud credential files (~/.aws/credentials).

#include <map>
#include <string>

#include "quorin/util/error.h"

namespace quorin::credential {

using CredentialMap = std::map<std::string, std::string>;

// The pairs of the section "default", keys lower-cased, values as written.
// Lines before any section header belong to "default". Lines are trimmed;
// empty ones and those starting with ';' or '#' are skipped; "key = value"
// splits at the first '='; "[name]" starts a section; anything else fails
// with "invalid INI syntax on line N: LINE", N counting the text's own lines
// from 1.
Result<CredentialMap> ParseIniDefaultSection(const std::string& text);

}  // namespace quorin::credential
