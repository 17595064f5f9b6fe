#ifndef ONEBOX_CONDUIT_REPOSITORY_METHODS_H_
#define ONEBOX_CONDUIT_REPOSITORY_METHODS_H_

#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// repository.*: repository.query, how clients find the repository of a
// working copy by its remote URI.
std::vector<Method> RepositoryMethods();

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_REPOSITORY_METHODS_H_
