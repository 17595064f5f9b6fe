/*
 * Turns the text of a credential file into a key-value map and checks that it has the keys its
 * provider needs. ParseCloudCredential chooses the parser by provider, ignoring case: AWS text is
 * read as CSV or INI, everything else as a flat JSON object of strings. Parser errors are replaced
 * there by one general message, while ParseAwsCredentialText passes them on.
 */
#include "quorin/credential/cloud_credential.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "quorin/credential/csv.h"
#include "quorin/util/strings.h"

namespace quorin::credential {
namespace {

// Tests presence only: a key with an empty value counts, and extra keys do no harm.
bool HasAll(const CredentialMap& data, const std::vector<const char*>& keys) {
  for (const char* key : keys) {
    if (data.count(key) == 0) return false;
  }
  return true;
}

bool LooksLikeCsv(const std::string& text) {
  for (const std::string& line : util::Split(text, '\n')) {
    if (line.size() < 3) continue;
    // The comma must have text on both sides: "a,b" counts, "ab," does not. Without a comma, find
    // returns npos, which is never below the size. One such line makes the whole text CSV.
    if (line.find(',', 1) < line.size() - 1) return true;
  }
  return false;
}

constexpr const char* kCsvKeys[2] = {"aws_access_key_id",
                                     "aws_secret_access_key"};

std::string CsvHeaderKey(const std::string& cell) {
  std::string key = cell;
  for (char& c : key) {
    if (c == ' ') c = '_';
  }
  // "Access key ID" becomes "aws_access_key_id".
  return "aws_" + util::ToLower(key);
}

Result<CredentialMap> ParseAwsCsv(const std::string& text) {
  Result<CsvRecords> records = ParseCsv(text);
  if (!records.ok()) return records.error();
  const CsvRecords& rows = records.value();
  if (rows.size() < 2 || rows[0].size() < 2 || rows[1].size() < 2) {
    return MakeError("a header and a record of two columns are required");
  }
  CredentialMap data;
  std::size_t columns[2] = {0, 0};
  bool named[2] = {false, false};
  for (std::size_t c = 0; c < rows[0].size(); ++c) {
    const std::string key = CsvHeaderKey(util::TrimSpace(rows[0][c]));
    for (std::size_t k = 0; k < 2; ++k) {
      // The first of several equal headers wins.
      if (!named[k] && key == kCsvKeys[k]) {
        columns[k] = c;
        named[k] = true;
      }
    }
  }
  // Unless both headers are found, the first two columns are taken under their own header names.
  // Such a map lacks a required key, so ParseCloudCredential refuses it.
  const bool by_name = named[0] && named[1];
  for (std::size_t k = 0; k < 2; ++k) {
    const std::size_t c = by_name ? columns[k] : k;
    // Possible only by name: with the secret in the third column, a record of two cells ends here.
    if (c >= rows[1].size()) {
      return MakeError("the record has fewer columns than the header");
    }
    data[by_name ? kCsvKeys[k] : CsvHeaderKey(rows[0][c])] = rows[1][c];
  }
  return data;
}

Result<CredentialMap> ParseJsonStrings(const std::string& text) {
  const nlohmann::json doc =
      nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Malformed text also ends here, since a failed parse without exceptions yields a discarded
  // value, which is no object.
  if (!doc.is_object()) return MakeError("not a JSON object");
  CredentialMap data;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return MakeError("not a string: " + key);
    data[key] = value.get<std::string>();
  }
  return data;
}

}  // namespace

bool IsCloudCredentialValid(const CredentialMap& data,
                            const std::string& provider) {
  if (data.empty()) return false;
  const std::string name = util::ToLower(provider);
  if (name == "aws") {
    return HasAll(data, {"aws_access_key_id", "aws_secret_access_key"});
  }
  if (name == "gce") return HasAll(data, {"client_id"});
  if (name == "digitalocean" || name == "linode" || name == "vultr") {
    return HasAll(data, {"token"});
  }
  if (name == "azure") {
    return HasAll(
        data, {"client_secret", "client_id", "tenant_id", "subscription_id"});
  }
  // An unknown provider passes with any data that is not empty.
  return true;
}

Result<CredentialMap> ParseAwsCredentialText(const std::string& text) {
  // A mark left in place would become part of the first header cell and spoil its match.
  const std::string plain = WithoutByteOrderMark(text);
  if (LooksLikeCsv(plain)) return ParseAwsCsv(plain);
  return ParseIniDefaultSection(plain);
}

Result<CredentialMap> ParseCloudCredential(const std::string& text,
                                           const std::string& provider) {
  const std::string name = util::ToLower(provider);
  Result<CredentialMap> data =
      name == "aws" ? ParseAwsCredentialText(text) : ParseJsonStrings(text);
  if (!data.ok() || !IsCloudCredentialValid(data.value(), name)) {
    return MakeError(kCredentialNotValid);
  }
  // Checked last, so a temporary credential that also lacks a key gets the general message.
  if (name == "aws" && data->count("aws_session_token") > 0) {
    return MakeError(kTemporaryAwsCredential);
  }
  return data;
}

}  // namespace quorin::credential
