/*
 * Splits a line into words in one pass by shell-like quoting, expanding nothing, so $ and ` stay
 * as text. Adjoining pieces join: a"b c"'d' is the one word ab cd.
 */
#include "quorin/cluster/command_line.h"

namespace quorin::cluster {

Result<std::vector<std::string>> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: x "" gives two words.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before reuse.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i == line.size())
        return MakeError("command line ends in a backslash");
      word += line[i];
    } else if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string::npos)
        return MakeError("unterminated ' in command line");
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == line.size())
          return MakeError("unterminated \" in command line");
        if (line[i] == '"') break;
        // Before any other character the backslash is kept, so "\n" in quotes stays two
        // characters.
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string("\"\\$`").find(line[i + 1]) != std::string::npos) {
          ++i;
        }
        word += line[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return MakeError("empty command line");
  return words;
}

}  // namespace quorin::cluster
