#include "onebox/conduit/method.h"
#include "onebox/conduit/user_methods.h"

namespace onebox::conduit {

std::vector<Method> AllMethods() {
  std::vector<Method> methods;
  for (auto group : {&UserMethods}) {
    std::vector<Method> more = group();
    methods.insert(methods.end(), more.begin(), more.end());
  }
  return methods;
}

}  // namespace onebox::conduit
