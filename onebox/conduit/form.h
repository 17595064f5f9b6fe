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

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_FORM_H_
