#ifndef ONEBOX_CONDUIT_FORM_H_
#define ONEBOX_CONDUIT_FORM_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace onebox::conduit {

// Decoded fields of a form, in the order they were sent; names may repeat.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Decodes application/x-www-form-urlencoded text ("a=1&b=x+y%21"): "+" is a
// blank, %XX a byte; a malformed escape is kept as written. Also decodes a
// URL's query string.
FormFields ParseForm(std::string_view text);

// ParseForm over text that comes in pieces split anywhere, as a request body
// arrives: a diff's body is decoded while the rest of it is on its way.
class FormDecoder {
 public:
  void Feed(std::string_view piece);
  // The fields of all pieces fed; call once, after the last.
  FormFields Finish();

 private:
  // Ends the field under way, if any.
  void EndField();
  // Puts a "%" (and digit) that began no escape into the field as text.
  void KeepEscapeAsText();
  // Decodes from `at` up to the next separator into the field under way;
  // returns where it stopped.
  size_t DecodeRun(std::string_view piece, size_t at);
  // Where the next decoded byte goes: the name or value of the field under
  // way, begun here when none is.
  std::string& Target();

  FormFields fields_;
  bool in_field_ = false;  // a field has begun: a byte other than "&"
  bool in_value_ = false;  // its "=" has come
  std::string escape_;     // "%" and up to one hex digit, still undecided
};

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_FORM_H_
