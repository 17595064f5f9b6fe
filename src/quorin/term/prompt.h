#pragma once

// Questions to the user. Each read takes one word of standard input: up to
// the first blank or the end of the line, blanks around it trimmed; what
// follows the word on the line is left for the next read.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::term {

// Repeats until the answer is not empty.
std::string Read(Seams& seams, const std::string& prompt);
// An empty answer, or ended input, takes `default_yes`.
bool Ask(Seams& seams, const std::string& prompt, bool default_yes);
// As Ask, but nullopt when the input has ended before an answer: for a
// question whose default would only repeat the step that led to it.
std::optional<bool> AskAnswered(Seams& seams, const std::string& prompt,
                                bool default_yes);
// Waits until the user answers yes.
void Confirm(Seams& seams, const std::string& prompt);
// Returns the zero-based index and the chosen item.
std::pair<size_t, std::string> List(Seams& seams,
                                    const std::vector<std::string>& items);

// One word from `seams.in`; nullopt once the input has ended.
std::optional<std::string> ReadWord(Seams& seams);

inline constexpr const char* kInputEndedMessage =
    "No answer: standard input has ended.";

}  // namespace quorin::term
