#ifndef ONEBOX_CONDUIT_PHID_H_
#define ONEBOX_CONDUIT_PHID_H_

#include <string>
#include <string_view>

namespace onebox::conduit {

// A new object identifier in Phabricator's form: "PHID-", the four-letter
// `kind` ("FILE", "DIFF", ...), "-" and 20 random lower-case alphanumerics.
std::string NewPhid(std::string_view kind);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_PHID_H_
