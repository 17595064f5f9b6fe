/*
 * Turns one Conduit request into one answer envelope. Handle finds the handler by name, reads the
 * call from the form, resolves its token to a user of the team, and only then runs the handler;
 * the first step that fails returns its error at once. The method table is filled in the
 * constructor and only read afterwards. state_ is borrowed, so it must outlive the dispatcher.
 */
#include "onebox/conduit/dispatcher.h"

#include <optional>
#include <utility>

#include "onebox/conduit/call.h"

namespace onebox::conduit {
namespace {

Json Envelope(const MethodResult& outcome) {
  // An empty error_code is what marks success; when one is set, outcome.result is dropped and the
  // answer carries null.
  if (!outcome.error_code.empty()) {
    return ErrorEnvelope(outcome.error_code, outcome.error_info);
  }
  Json envelope = Json::object();
  envelope["result"] = outcome.result;
  envelope["error_code"] = nullptr;
  envelope["error_info"] = nullptr;
  return envelope;
}

}  // namespace

Json ErrorEnvelope(const std::string& code, const std::string& info) {
  Json envelope = Json::object();
  envelope["result"] = nullptr;
  envelope["error_code"] = code;
  envelope["error_info"] = info;
  return envelope;
}

Dispatcher::Dispatcher(std::vector<Method> methods, State* state,
                       std::string team_id)
    : state_(state), team_id_(std::move(team_id)) {
  // emplace keeps the first entry, so a later method of the same name is ignored.
  for (const Method& method : methods) {
    methods_.emplace(std::string(method.name), method.handler);
  }
}

Json Dispatcher::Handle(std::string_view method, FormFields fields,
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
  // As Phabricator: no token at all (or an empty one) means "log in"; a
  // token that matches no user is a bad token. Checked before the form's
  // keys are built into parameters, so strangers cost only a flat parse.
  if (!call->token.has_value() || call->token->empty()) {
    return Envelope(MethodResult::Error(kErrInvalidSession, kNoSessionInfo));
  }
  std::optional<User> caller = state_->UserForToken(team_id_, *call->token);
  if (!caller.has_value()) {
    return Envelope(MethodResult::Error(kErrInvalidAuth, kInvalidTokenInfo));
  }
  // The && skips this step for calls without params_from_fields. It gives the fields away, so
  // nothing below may read them.
  if (call->params_from_fields && !ReadFormParams(std::move(fields), &*call)) {
    return Envelope(MethodResult::Error(
        kErrConduitCore, "A parameter name nests deeper than " +
                             std::to_string(kMaxKeyDepth) + " levels."));
  }
  CallContext context{*caller, call->params, *state_, base_url};
  return Envelope(found->second(context));
}

}  // namespace onebox::conduit
