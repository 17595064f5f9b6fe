/*
 * Answers user.whoami entirely from the caller already held in the call context, so it does no
 * lookup and has no failure path of its own.
 */
#include "onebox/conduit/user_methods.h"

namespace onebox::conduit {
namespace {

// Every onebox user is a full, confirmed account.
Json Roles() { return Json::array({"verified", "approved", "activated"}); }

MethodResult WhoAmI(const CallContext& call) {
  const User& user = call.caller;
  Json result = Json::object();
  result["phid"] = user.phid;
  result["userName"] = user.user_name;
  result["realName"] = user.real_name;
  result["primaryEmail"] = user.email;
  result["image"] = "";
  // The slash before "p" is added here, so base_url should not end in one: user "ann" gives
  // base_url + "/p/ann/".
  result["uri"] = call.base_url + "/p/" + user.user_name + "/";
  result["roles"] = Roles();
  return MethodResult::Ok(std::move(result));
}

}  // namespace

std::vector<Method> UserMethods() {
  return {
      {"user.whoami", &WhoAmI},
  };
}

}  // namespace onebox::conduit
