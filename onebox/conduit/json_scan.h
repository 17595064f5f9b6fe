#ifndef ONEBOX_CONDUIT_JSON_SCAN_H_
#define ONEBOX_CONDUIT_JSON_SCAN_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace onebox::conduit {

// Walks JSON text token by token without building values, accepting exactly
// what nlohmann's parser accepts (a leading byte order mark, strict UTF-8,
// paired surrogate escapes, any nesting depth). A caller reads the parts it
// needs and takes every other value whole as its text, which stays valid
// JSON of the same value: a megabyte string is checked once and never
// unescaped. Every method returns false on text that is not JSON and leaves
// the position undefined.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text);

  // Whether only blanks are left.
  bool AtEnd();
  // The next byte after blanks, or '\0' at the end.
  char Peek();
  // Consumes `c` if it comes next after blanks.
  bool Take(char c);

  // One whole value after blanks; `raw` is its text, without blanks around.
  bool Value(std::string_view* raw);
  // A string token after blanks, quotes included in `raw`.
  bool String(std::string_view* raw);
  // A member name and its ':'; `name` is decoded.
  bool Key(std::string* name);
  // After a member or item of a container closed by `close` ('}' or ']'):
  // true with `more` set when a ',' or `close` follows.
  bool Next(char close, bool* more);

 private:
  void SkipBlanks();
  bool Number();
  bool Literal(std::string_view word);

  std::string_view text_;
  size_t pos_ = 0;
};

// The value of a string token String or Value gave (quotes included).
std::string DecodeJsonString(std::string_view raw);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_JSON_SCAN_H_
