/*
 * Answers the two login calls of a onebox: one ends a login by revoking its token, the other
 * describes the user behind a token. Both first resolve the caller from the call's metadata and
 * stop with an unauthorized status when that yields nobody. Each outcome travels in the response's
 * own status while the gRPC status stays OK, so a client has to read the response to notice a
 * refusal. Users and tokens are reached through env_.state; the services keep no login data
 * themselves.
 */
#include "onebox/services/auth_service.h"

#include "onebox/services/caller.h"
#include "onebox/state.h"
#include "velmora/auth/v1beta1/auth.grpc.pb.h"
#include "velmora/auth/v1beta1/conduit.grpc.pb.h"

namespace onebox::services {
namespace {

namespace va = ::velmora::auth::v1beta1;

void SetOk(::velmora::dtypes::Status* status, const char* message) {
  status->set_code("0");
  status->set_status("OK");
  status->set_message(message);
}

class AuthenticationService final : public va::Authentication::Service {
 public:
  explicit AuthenticationService(const ServiceEnv& env) : env_(env) {}

  ::grpc::Status Logout(::grpc::ServerContext* context,
                        const va::LogoutRequest* request,
                        va::LogoutResponse* response) override {
    // An empty optional stands for a missing or malformed header as well as for an unknown token,
    // so the one test below covers them all.
    std::optional<User> caller = CallerOf(*context, env_);
    // The request must name the very credential the call carries.
    if (!caller || request->namespace_() != env_.team_id ||
        !env_.state->UserForToken(env_.team_id, request->token())) {
      SetUnauthorized(response->mutable_status());
      return ::grpc::Status::OK;
    }
    // Logged out means the token no longer opens anything.
    std::string error;
    // On failure the text left in error goes to the client after a fixed prefix, and the success
    // status further down is not reached.
    if (!env_.state->RevokeToken(env_.team_id, request->token(), &error)) {
      response->mutable_status()->set_code("7");
      response->mutable_status()->set_status("INTERNAL");
      response->mutable_status()->set_message("Could not end the login: " +
                                              error);
      return ::grpc::Status::OK;
    }
    SetOk(response->mutable_status(), "Logged out.");
    return ::grpc::Status::OK;
  }

 private:
  const ServiceEnv env_;
};

class ConduitService final : public va::Conduit::Service {
 public:
  explicit ConduitService(const ServiceEnv& env) : env_(env) {}

  ::grpc::Status WhoAmI(::grpc::ServerContext* context,
                        const ::velmora::dtypes::VoidRequest*,
                        va::ConduitWhoAmIResponse* response) override {
    std::optional<User> caller = CallerOf(*context, env_);
    if (!caller) {
      SetUnauthorized(response->mutable_status());
      return ::grpc::Status::OK;
    }
    SetOk(response->mutable_status(), "OK");
    va::ConduitUser* user = response->mutable_user();
    user->set_phid(caller->phid);
    user->set_user_name(caller->user_name);
    user->set_real_name(caller->real_name);
    user->set_primary_email(caller->email);
    // The roles are constants as well, added for each caller without a lookup.
    user->add_roles("verified");
    user->add_roles("approved");
    user->add_roles("activated");
    // Every onebox user has the same preferences: a fixed, recognisable set.
    va::Preferences* prefs = user->mutable_preferences();
    prefs->set_time_zone("Europe/Berlin");
    prefs->set_time_format("H:i");
    prefs->set_date_formate("Y-m-d");
    return ::grpc::Status::OK;
  }

 private:
  const ServiceEnv env_;
};

}  // namespace

// The service copies env, so the reference need not stay valid after this returns.
std::unique_ptr<grpc::Service> NewAuthenticationService(const ServiceEnv& env) {
  return std::make_unique<AuthenticationService>(env);
}

std::unique_ptr<grpc::Service> NewConduitService(const ServiceEnv& env) {
  return std::make_unique<ConduitService>(env);
}

}  // namespace onebox::services
