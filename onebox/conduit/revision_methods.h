#ifndef ONEBOX_CONDUIT_REVISION_METHODS_H_
#define ONEBOX_CONDUIT_REVISION_METHODS_H_

#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// Differential revisions: differential.getcommitmessage,
// differential.parsecommitmessage, differential.createrevision,
// differential.updaterevision and differential.query.
std::vector<Method> RevisionMethods();

// user.query, the team's accounts by name, PHID or e-mail address.
std::vector<Method> PeopleMethods();

// diffusion.querycommits. The onebox keeps no repository contents, so it
// knows no commits: every name is answered as unknown.
std::vector<Method> DiffusionMethods();

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_REVISION_METHODS_H_
