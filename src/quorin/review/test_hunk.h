#pragma once

// A read-back hunk as tests write them: its offsets and corpus.

#include <string>
#include <utility>

#include "quorin/review/change.h"

namespace quorin::review::test_support {

inline Hunk MakeHunk(std::string old_offset, std::string new_offset,
                     std::string corpus) {
  Hunk h;
  h.OldOffset = std::move(old_offset);
  h.NewOffset = std::move(new_offset);
  h.Corpus = std::move(corpus);
  return h;
}

}  // namespace quorin::review::test_support
