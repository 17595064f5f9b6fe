// Cloud credential text as users paste it: AWS INI and CSV, JSON for the
// other providers. The first byte picks the provider. Property: records the
// CSV reader accepts, written back with every field quoted, read the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quorin/credential/cloud_credential.h"
#include "quorin/credential/csv.h"
#include "quorin/credential/ini.h"

using namespace quorin::credential;

namespace {

std::string QuotedCsv(const CsvRecords& records) {
  std::string out;
  for (const auto& record : records) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (i > 0) out += ',';
      out += '"';
      for (char c : record[i]) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kProviders[] = {"aws",   "AWS",          "gce",
                                           "azure", "digitalocean", "other"};
  if (size == 0) return 0;
  const std::string provider = kProviders[data[0] % 6];
  const std::string text = quorin::fuzz::AsText(data + 1, size - 1);

  auto parsed = ParseCloudCredential(text, provider);
  if (parsed.ok()) {
    FUZZ_CHECK(IsCloudCredentialValid(parsed.value(), provider), provider);
  }
  (void)ParseAwsCredentialText(text);
  (void)ParseIniDefaultSection(text);

  auto records = ParseCsv(text);
  if (records.ok()) {
    auto again = ParseCsv(QuotedCsv(records.value()));
    FUZZ_CHECK(again.ok(), QuotedCsv(records.value()));
    FUZZ_CHECK(again.value() == records.value(), QuotedCsv(records.value()));
  }
  return 0;
}
