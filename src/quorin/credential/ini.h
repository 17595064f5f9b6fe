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
// A UTF-8 byte-order mark before the first line (spreadsheet programs and
// some editors save one) is skipped.
Result<CredentialMap> ParseIniDefaultSection(const std::string& text);

// The same for the section `section`; `found` tells whether the text has
// it (the lines before any header count as "default").
Result<CredentialMap> ParseIniSection(const std::string& text,
                                      const std::string& section,
                                      bool* found = nullptr);

// `text` without a leading UTF-8 byte-order mark.
std::string WithoutByteOrderMark(const std::string& text);

}  // namespace quorin::credential
