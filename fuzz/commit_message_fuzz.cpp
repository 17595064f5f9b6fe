// Commit messages and git's medium log format. Properties: comment removal
// leaves no empty or "#" line and is idempotent; a revision number read from
// an argument is decimal digits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quorin/review/commit_message.h"

using namespace quorin::review;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = quorin::fuzz::AsText(data, size);

  (void)newFromRawCorpus(text);
  (void)parseDiff(text);
  (void)addTemplate(text, "main", {text});

  const std::string kept = ignoreComment(text);
  FUZZ_CHECK(ignoreComment(kept) == kept, kept);
  size_t start = 0;
  while (start < kept.size()) {
    size_t end = kept.find('\n', start);
    FUZZ_CHECK(end != std::string::npos, "kept line without newline");
    FUZZ_CHECK(end > start && kept[start] != '#',
               kept.substr(start, end - start));
    start = end + 1;
  }

  std::string error;
  const std::string number = RevisionNumberFromArgument(text, &error);
  FUZZ_CHECK(number.empty() != error.empty(), text);
  for (char c : number) FUZZ_CHECK(c >= '0' && c <= '9', number);
  return 0;
}
