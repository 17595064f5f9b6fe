#ifndef ONEBOX_CONDUIT_REVISION_EDIT_H_
#define ONEBOX_CONDUIT_REVISION_EDIT_H_

#include <string>
#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// A stored status as the older differential.query answers it.
struct LegacyStatus {
  std::string number;  // "0" needs review, "2" accepted, "3" closed
  std::string name;
};
LegacyStatus LegacyStatusOf(const std::string& status);

// differential.revision.edit (the "accept", "close" and "reopen"
// transactions on an existing revision), differential.revision.search and
// edge.search (no revision depends on another).
std::vector<Method> RevisionEditMethods();

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_REVISION_EDIT_H_
