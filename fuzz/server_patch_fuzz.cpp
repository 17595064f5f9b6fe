// Change records as the review server answers them, turned into patch text:
// record decoding, the hunk splitter and binary literals. An input that is a
// JSON array (or object) is a list of change records for BuildPatch; any
// other input is one hunk, "old offset\nnew offset\ncorpus", for the
// splitter. Property of the splitter: every added or removed line of the
// corpus lands in exactly one small hunk, in order, and no small hunk has a
// negative length.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_seams.h"
#include "quorin/review/binary_literal.h"
#include "quorin/review/change.h"
#include "quorin/review/hunk_splitter.h"
#include "quorin/review/patch_text.h"

using namespace quorin;
using namespace quorin::review;

namespace {

std::vector<std::string> ChangeLines(const std::string& corpus) {
  std::vector<std::string> out;
  for (const std::string& line : phutil_split_lines(corpus)) {
    if (line[0] == '+' || line[0] == '-') out.push_back(line);
  }
  return out;
}

void SplitOneHunk(const std::string& text) {
  auto fields = fuzz::Fields(text, '\n', 3);
  Hunk hunk;
  hunk.OldOffset = fields[0];
  hunk.NewOffset = fields[1];
  hunk.Corpus = fields[2];
  auto small = breakHunkIntoSmallHunks(hunk);
  if (!small.ok()) return;
  std::vector<std::string> seen;
  for (const Hunk& part : small.value()) {
    FUZZ_CHECK(std::stoll(part.OldLength) >= 0, part.OldLength);
    FUZZ_CHECK(std::stoll(part.NewLength) >= 0, part.NewLength);
    for (const std::string& line : ChangeLines(part.Corpus)) {
      seen.push_back(line);
    }
  }
  FUZZ_CHECK(seen == ChangeLines(hunk.Corpus), "change lines lost or doubled");
  (void)buildHunkChanges({hunk});
}

void BuildFromRecords(const nlohmann::json& answer) {
  static fuzz::FuzzSeams seams_of_run;  // its HOME goes at exit
  fuzz::FuzzSeams* fake = &seams_of_run;
  fake->Reset();
  std::vector<Change> changes;
  for (const auto& item : answer) {
    auto change = DecodeChange(item);
    if (!change.ok()) return;
    changes.push_back(std::move(change).value());
  }
  // Server-held contents: something of the PHID's own, so sides differ.
  BlobFetcher fetch = [](const std::string& phid, const std::string&) {
    return phid.empty() ? std::string() : phid + "\n" + phid;
  };
  try {
    (void)BuildPatch(fake->seams(), std::move(changes), fetch);
  } catch (const fuzz::ExitCalled&) {
    // The program refused the records with a message: an orderly end.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::AsText(data, size);
  nlohmann::json answer =
      nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (answer.is_array() || answer.is_object()) {
    BuildFromRecords(answer);
  } else {
    SplitOneHunk(text);
  }
  return 0;
}
