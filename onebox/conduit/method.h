#ifndef ONEBOX_CONDUIT_METHOD_H_
#define ONEBOX_CONDUIT_METHOD_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "onebox/state.h"

namespace onebox::conduit {

// Conduit answers keep their members in the order Phabricator writes them.
using Json = nlohmann::ordered_json;

// One authenticated call as a method sees it.
struct CallContext {
  const User& caller;
  // The method's parameters: always an object; values sent as form fields
  // are strings, lists sent as "name[]" or "name[0]" are arrays.
  const Json& params;
  State& state;
  // The Conduit server's own address, "http://127.0.0.1:<port>", for URIs in
  // answers.
  const std::string& base_url;
};

// A method's answer: a result, or a Conduit error ("ERR-...") with its text.
struct MethodResult {
  Json result;
  std::string error_code;  // empty on success
  std::string error_info;

  static MethodResult Ok(Json result) { return {std::move(result), "", ""}; }
  static MethodResult Error(std::string code, std::string info) {
    return {nullptr, std::move(code), std::move(info)};
  }
};

using MethodHandler = MethodResult (*)(const CallContext&);

struct Method {
  std::string_view name;  // e.g. "user.whoami"
  MethodHandler handler;
};

// Every Conduit method the onebox serves. Methods come in groups, one file
// per Phabricator application (user_methods.cpp, ...); a new group is one
// line in method_table.cpp.
std::vector<Method> AllMethods();

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_METHOD_H_
