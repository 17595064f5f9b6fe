#ifndef ONEBOX_CONDUIT_HARBORMASTER_METHODS_H_
#define ONEBOX_CONDUIT_HARBORMASTER_METHODS_H_

#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// harbormaster.*: harbormaster.queryautotargets (the build targets clients
// report local lint and unit results to) and harbormaster.sendmessage.
std::vector<Method> HarbormasterMethods();

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_HARBORMASTER_METHODS_H_
