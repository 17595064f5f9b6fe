#ifndef ONEBOX_CONDUIT_USER_METHODS_H_
#define ONEBOX_CONDUIT_USER_METHODS_H_

#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// user.*: user.whoami, the caller's own account (how clients check a token).
std::vector<Method> UserMethods();

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_USER_METHODS_H_
