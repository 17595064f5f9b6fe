/*
 * Builds the single list of Conduit methods by calling each group's function in turn and appending
 * what it returns, so the list keeps the order of the groups. A group is served only if its
 * function is named in the loop.
 */
#include "onebox/conduit/buildable_methods.h"
#include "onebox/conduit/differential_methods.h"
#include "onebox/conduit/file_methods.h"
#include "onebox/conduit/harbormaster_methods.h"
#include "onebox/conduit/method.h"
#include "onebox/conduit/repository_methods.h"
#include "onebox/conduit/revision_edit.h"
#include "onebox/conduit/revision_methods.h"
#include "onebox/conduit/user_methods.h"

namespace onebox::conduit {

std::vector<Method> AllMethods() {
  std::vector<Method> methods;
  for (auto group :
       {&UserMethods, &FileMethods, &DifferentialMethods, &RepositoryMethods,
        &HarbormasterMethods, &RevisionMethods, &PeopleMethods,
        &DiffusionMethods, &RevisionEditMethods, &BuildableMethods}) {
    std::vector<Method> more = group();
    methods.insert(methods.end(), more.begin(), more.end());
  }
  return methods;
}

}  // namespace onebox::conduit
