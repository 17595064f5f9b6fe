#include "onebox/conduit/dispatcher.h"

#include <optional>
#include <utility>

#include "onebox/conduit/call.h"

namespace onebox::conduit {
namespace {

Json Envelope(const MethodResult& outcome) {
  Json envelope = Json::object();
  if (outcome.error_code.empty()) {
    envelope["result"] = outcome.result;
    envelope["error_code"] = nullptr;
    envelope["error_info"] = nullptr;
  } else {
    envelope["result"] = nullptr;
    envelope["error_code"] = outcome.error_code;
    envelope["error_info"] = outcome.error_info;
  }
  return envelope;
}

}  // namespace

Dispatcher::Dispatcher(std::vector<Method> methods, State* state,
                       std::string team_id)
    : state_(state), team_id_(std::move(team_id)) {
  for (const Method& method : methods) {
    methods_.emplace(std::string(method.name), method.handler);
  }
}

Json Dispatcher::Handle(std::string_view method, const FormFields& fields,
                        const std::string& base_url) const {
  auto found = methods_.find(method);
  if (found == methods_.end()) {
    return Envelope(MethodResult::Error(
        kErrConduitCall,
        "Method \"" + std::string(method) + "\" does not exist."));
  }
  std::optional<ConduitCall> call = ReadConduitCall(fields);
  if (!call.has_value()) {
    return Envelope(MethodResult::Error(
        kErrConduitCore,
        "Invalid parameter information was passed to method "
        "\"" +
            std::string(method) + "\"."));
  }
  std::optional<User> caller;
  if (call->token.has_value()) {
    caller = state_->UserForToken(team_id_, *call->token);
  }
  if (!caller.has_value()) {
    return Envelope(MethodResult::Error(kErrInvalidAuth, kInvalidTokenInfo));
  }
  CallContext context{*caller, call->params, *state_, base_url};
  return Envelope(found->second(context));
}

}  // namespace onebox::conduit
