// The unified diff parser on whatever `git diff` might write, and git's path
// quoting. Properties: the raw text is kept; within a hunk, positions count
// from 1 in order and each side's line numbers run on from the header's
// start; quoting a path and unquoting it gives the path back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quorin/review/diff_parser.h"

using namespace quorin::review;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = quorin::fuzz::AsText(data, size);

  FUZZ_CHECK(UnquoteGitPath(QuoteGitPath(text)) == text, QuoteGitPath(text));
  (void)QuoteForMessage(text);
  (void)UnquoteGitPath(text);

  auto parsed = Parse(text);
  if (!parsed.ok()) return 0;
  const Diff& diff = parsed.value();
  FUZZ_CHECK(diff.Raw == text, "raw text changed");
  for (const DiffFile& file : diff.Files) {
    for (const diffHunk& hunk : file.Hunks) {
      for (size_t i = 0; i < hunk.ModifyRange.Lines.size(); ++i) {
        FUZZ_CHECK(
            hunk.ModifyRange.Lines[i].Position == static_cast<int64_t>(i) + 1,
            file.NewName);
      }
      for (const diffRange* side : {&hunk.OrigRange, &hunk.NewRange}) {
        int64_t want = side->Start;
        for (const DiffLine& line : side->Lines) {
          FUZZ_CHECK(line.Number == want, file.NewName);
          ++want;
        }
      }
      size_t changed = 0;
      for (const DiffLine& line : hunk.ModifyRange.Lines) {
        if (line.Content.rfind("\\", 0) != 0) ++changed;
      }
      // Every hunk line but "\ No newline" is on one side or both.
      size_t unchanged = 0;
      for (const DiffLine& line : hunk.OrigRange.Lines) {
        if (line.Mode == kLineUnchanged) ++unchanged;
      }
      FUZZ_CHECK(changed == hunk.OrigRange.Lines.size() +
                                hunk.NewRange.Lines.size() - unchanged,
                 file.NewName);
    }
  }
  return 0;
}
