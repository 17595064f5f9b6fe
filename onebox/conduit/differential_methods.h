#ifndef ONEBOX_CONDUIT_DIFFERENTIAL_METHODS_H_
#define ONEBOX_CONDUIT_DIFFERENTIAL_METHODS_H_

#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// differential.*: differential.creatediff, differential.querydiffs and
// differential.setdiffproperty, the diffs a review is made of.
std::vector<Method> DifferentialMethods();

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_DIFFERENTIAL_METHODS_H_
