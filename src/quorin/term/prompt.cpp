/*
 * Asks questions through the printers and reads the answers from seams.in one word at a time.
 * ReadWord keeps three outcomes apart: a word, an empty answer for a blank line, and nullopt for
 * ended input. Ask and AskAnswered pass ended input on as a default or nullopt, while Read,
 * Confirm and List go through ReadRequired, which ends the command instead.
 */
#include "quorin/term/prompt.h"

#include <istream>

#include "quorin/term/printer.h"
#include "quorin/util/strings.h"

namespace quorin::term {
namespace {

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r'; }

// A question that needs an answer cannot loop on ended input. When the
// prompt left the cursor on its own line, the message starts a new one.
std::string ReadRequired(Seams& seams, bool on_prompt_line = false) {
  std::optional<std::string> word = ReadWord(seams);
  if (!word) {
    if (on_prompt_line) Printf(seams, "\n");
    Fatalln(seams, {kInputEndedMessage});
  }
  // Fatalln does not return, so a word is present here.
  return *word;
}

bool IsYes(const std::string& a) {
  return util::EqualFold(a, "y") || util::EqualFold(a, "yes");
}

bool IsNo(const std::string& a) {
  return util::EqualFold(a, "n") || util::EqualFold(a, "no");
}

}  // namespace

std::optional<std::string> ReadWord(Seams& seams) {
  std::istream& in = *seams.in;
  int c = in.get();
  while (c != EOF && IsBlank(c)) c = in.get();
  if (c == EOF) return std::nullopt;
  std::string word;
  // A newline is not a blank to IsBlank, so an empty line skips this loop and yields an empty
  // word. The character that ends the word is consumed too.
  while (c != EOF && c != '\n' && !IsBlank(c)) {
    word += static_cast<char>(c);
    c = in.get();
  }
  // For "yes  \n" this also takes the newline, which the next read would otherwise see as an empty
  // answer. For "first second" it stops before the second word.
  if (IsBlank(c)) {
    // Blanks that only trail the word belong to this answer's line.
    while (IsBlank(in.peek())) in.get();
    if (in.peek() == '\n') in.get();
  }
  // Input that ends right after a word still answers this read.
  if (in.eof()) in.clear(in.rdstate() & ~std::ios::failbit);
  return word;
}

std::string Read(Seams& seams, const std::string& prompt) {
  for (;;) {
    Infoln(seams, {prompt});
    std::string answer = ReadRequired(seams);
    if (!answer.empty()) return answer;
  }
}

bool Ask(Seams& seams, const std::string& prompt, bool default_yes) {
  return AskAnswered(seams, prompt, default_yes).value_or(default_yes);
}

std::optional<bool> AskAnswered(Seams& seams, const std::string& prompt,
                                bool default_yes) {
  const char* hint = default_yes ? "[Yes/no]" : "[yes/No]";
  for (;;) {
    Infoln(seams, {prompt, hint});
    std::optional<std::string> answer = ReadWord(seams);
    if (!answer) return std::nullopt;
    if (answer->empty()) return default_yes;
    if (IsYes(*answer)) return true;
    if (IsNo(*answer)) return false;
  }
}

void Confirm(Seams& seams, const std::string& prompt) {
  Infoln(seams, {prompt, "[yes/No]"});
  // Any word other than yes or no is dropped without a reminder, and reading goes on.
  for (;;) {
    std::string answer = ReadRequired(seams);
    if (IsYes(answer)) return;
    if (answer.empty() || IsNo(answer)) {
      Infoln(seams,
             {"Please complete the above step first. Are you done? [yes/No]"});
    }
  }
}

std::pair<size_t, std::string> List(Seams& seams,
                                    const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    Printf(seams, "[" + std::to_string(i + 1) + "] " + items[i] + "\n");
  }
  for (;;) {
    Print(seams, {"Select option: "});
    std::string answer = ReadRequired(seams, true);
    // At most 18 digits always fit an unsigned long long, so stoull cannot throw out_of_range.
    // With no items every number is out of range, and the loop ends only with the input.
    if (answer.empty() || answer.size() > 18 ||
        answer.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    unsigned long long choice = std::stoull(answer);
    if (choice >= 1 && choice <= items.size()) {
      return {choice - 1, items[choice - 1]};
    }
  }
}

}  // namespace quorin::term
