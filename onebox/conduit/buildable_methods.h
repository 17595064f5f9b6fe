#ifndef ONEBOX_CONDUIT_BUILDABLE_METHODS_H_
#define ONEBOX_CONDUIT_BUILDABLE_METHODS_H_

#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// Harbormaster buildables of diffs, kept in SQLite: the two read methods
// (harbormaster.querybuildables, harbormaster.buildable.search) and
// onebox.buildable.setstatus, by which tests and the demo give a diff a
// build status ("building", "passed", "failed"), as a build server would.
std::vector<Method> BuildableMethods();

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_BUILDABLE_METHODS_H_
