#pragma once

// Text bodies of git patches. The server keeps each file as one hunk with the
// whole file as context; git apply wants small hunks with a few context
// lines, so every hunk is re-cut before it is written.

#include <string>
#include <string_view>
#include <vector>

#include "quorin/review/change.h"
#include "quorin/util/error.h"

namespace quorin::review {

// Lines of context kept around each change.
inline constexpr int kHunkContext = 3;
// Unchanged lines after which the search for a nearby next change stops.
inline constexpr int kHunkGiveUp = 8;

// `text` cut at newlines; empty lines are dropped and a carriage return stays
// at the end of its line.
std::vector<std::string> phutil_split_lines(std::string_view text);

// Cuts one hunk into small hunks with their own offsets and lengths. Fails
// when an offset is not a decimal number.
Result<std::vector<Hunk>> breakHunkIntoSmallHunks(const Hunk& hunk);

// The text body of one file: every small hunk of every hunk with its "@@"
// header. Fails as breakHunkIntoSmallHunks does.
Result<std::string> buildHunkChanges(const std::vector<Hunk>& hunks);

}  // namespace quorin::review
