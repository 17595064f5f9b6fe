/*
 * Stores a team's cloud provider credentials, one row per name, with the key and value pairs as a
 * JSON object in a single column. Create and Update pass the same checks before they reach the
 * database, then look the name up: Create needs it free, Update and Delete need it present. List
 * reads the JSON back but reports only the key names. The check of the data itself is also
 * exported, and cluster creation uses it for credentials sent inline. Results go into the
 * response's status, with the gRPC status left at OK.
 */
#include "onebox/services/credential_service.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "onebox/database.h"
#include "onebox/secure_random.h"
#include "onebox/services/caller.h"
#include "onebox/services/names.h"
#include "onebox/state.h"
#include "velmora/credential/v1beta1/credential.grpc.pb.h"

namespace onebox::services {
namespace {

namespace vc = ::velmora::credential::v1beta1;
namespace vd = ::velmora::dtypes;

void SetStatus(vd::Status* status, const char* code, const char* name,
               const std::string& message) {
  status->set_code(code);
  status->set_status(name);
  status->set_message(message);
}

// Takes the string by value and returns the changed copy. The unsigned char parameter matters
// because tolower is undefined for negative char values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Starts from an explicit object, since a default json value would be null and List reads keys
// only from objects. The library keeps object keys sorted, so the stored text does not depend on
// the map's unspecified order: a single pair gives {"token":"x"}.
std::string DataJson(const google::protobuf::Map<std::string, std::string>& m) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : m) object[key] = value;
  return object.dump();
}

// Checks the name and data of a create or update; fills `status` and
// returns false when they are refused.
bool CheckRequest(const std::string& name, const std::string& provider,
                  const google::protobuf::Map<std::string, std::string>& data,
                  vd::Status* status) {
  // The checks run from cheapest to most specific and the first failure sets the status, so a
  // request with several mistakes reports just one.
  if (name.empty() || provider.empty()) {
    SetStatus(status, "3", "BADREQUEST",
              "A credential needs a name and a provider.");
    return false;
  }
  if (!ValidCredentialName(name)) {
    SetStatus(status, "3", "BADREQUEST", kCredentialNameRule);
    return false;
  }
  // The braces copy the protobuf map into the std::map that the shared check takes.
  if (!CredentialDataValid({data.begin(), data.end()}, provider)) {
    SetStatus(status, "17", "INVALID_DATA",
              "Credential not valid for provider " + provider + ".");
    return false;
  }
  return true;
}

class CredentialService final : public vc::Credentials::Service {
 public:
  explicit CredentialService(const ServiceEnv& env) : env_(env) {}

  ::grpc::Status List(::grpc::ServerContext* context, const vd::VoidRequest*,
                      vc::CredentialListResponse* response) override {
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(response->mutable_status());
      return ::grpc::Status::OK;
    }
    // The lambda hands back whether the read ended without an error, because Step returning false
    // does not say so by itself.
    const bool ok = env_.state->WithDatabase([&](Database& db) {
      Statement query(db.handle(), R"sql(
        SELECT name, provider, data, modified_at FROM cloud_credentials
        WHERE team_id = ?1 ORDER BY name)sql");
      query.Bind(1, env_.team_id);
      while (query.Step()) {
        vc::Credential* c = response->add_credentials();
        c->set_name(query.ColumnText(0));
        c->set_provider(query.ColumnText(1));
        // Key names only: the secret values never leave the platform.
        std::string keys;
        // With exceptions switched off, text that does not parse gives a discarded value. That is
        // not an object, so the entry is still listed, with no keys after "Keys: ".
        const auto data =
            nlohmann::json::parse(query.ColumnText(2), nullptr, false);
        if (data.is_object()) {
          for (const auto& item : data.items()) {
            // The separator goes in front of each key but the first, giving for example
            // "client_id, tenant_id".
            keys += (keys.empty() ? "" : ", ") + item.key();
          }
        }
        c->set_information("Keys: " + keys);
        c->set_modified_at(query.ColumnInt(3));
      }
      return query.ok();
    });
    if (!ok) {
      // Removes entries gathered before the error, so the failure does not arrive with half a
      // list.
      response->clear_credentials();
      SetStatus(response->mutable_status(), "7", "INTERNAL",
                "Could not read the credentials.");
    } else {
      SetStatus(response->mutable_status(), "0", "OK", "Credentials");
    }
    return ::grpc::Status::OK;
  }

  ::grpc::Status Create(::grpc::ServerContext* context,
                        const vc::CredentialCreateRequest* request,
                        vd::VoidResponse* response) override {
    vd::Status* status = response->mutable_status();
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    if (!CheckRequest(request->name(), request->provider(), request->data(),
                      status)) {
      return ::grpc::Status::OK;
    }
    env_.state->WithDatabase([&](Database& db) {
      // Checked first so that a duplicate name is reported as such and the existing credential
      // stays as it is; replacing one is left to Update.
      if (Exists(db, request->name())) {
        SetStatus(status, "3", "BADREQUEST",
                  "Credential " + request->name() + " already exists.");
        return;
      }
      Statement insert(db.handle(), R"sql(
        INSERT INTO cloud_credentials
          (phid, team_id, name, provider, data, modified_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql");
      insert.Bind(1, "PHID-CRED-" + RandomLowerAlnum(20))
          .Bind(2, env_.team_id)
          .Bind(3, request->name())
          .Bind(4, request->provider())
          .Bind(5, DataJson(request->data()))
          .Bind(6, static_cast<int64_t>(std::time(nullptr)))
          .Step();
      if (!insert.ok()) {
        SetStatus(status, "7", "INTERNAL", "Could not store the credential.");
      } else {
        SetStatus(status, "0", "OK",
                  "Credential " + request->name() + " created.");
      }
    });
    return ::grpc::Status::OK;
  }

  ::grpc::Status Update(::grpc::ServerContext* context,
                        const vc::CredentialUpdateRequest* request,
                        vd::VoidResponse* response) override {
    vd::Status* status = response->mutable_status();
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    if (!CheckRequest(request->name(), request->provider(), request->data(),
                      status)) {
      return ::grpc::Status::OK;
    }
    env_.state->WithDatabase([&](Database& db) {
      // An UPDATE that matches no row still succeeds in SQL, so without this lookup an unknown
      // name would be answered with "updated".
      if (!Exists(db, request->name())) {
        SetNotFound(status, request->name());
        return;
      }
      // The data column is replaced as a whole, not merged: a key left out of the request is gone
      // afterwards. This is why Update demands a complete credential, just as Create does. The
      // phid keeps its value.
      Statement update(db.handle(), R"sql(
        UPDATE cloud_credentials SET provider = ?3, data = ?4, modified_at = ?5
        WHERE team_id = ?1 AND name = ?2)sql");
      update.Bind(1, env_.team_id)
          .Bind(2, request->name())
          .Bind(3, request->provider())
          .Bind(4, DataJson(request->data()))
          .Bind(5, static_cast<int64_t>(std::time(nullptr)))
          .Step();
      if (!update.ok()) {
        SetStatus(status, "7", "INTERNAL", "Could not store the credential.");
      } else {
        SetStatus(status, "0", "OK",
                  "Credential " + request->name() + " updated.");
      }
    });
    return ::grpc::Status::OK;
  }

  ::grpc::Status Delete(::grpc::ServerContext* context,
                        const vc::CredentialDeleteRequest* request,
                        vd::VoidResponse* response) override {
    vd::Status* status = response->mutable_status();
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    env_.state->WithDatabase([&](Database& db) {
      // As with Update, a DELETE that matches nothing counts as success, so the missing name has
      // to be found out beforehand.
      if (!Exists(db, request->name())) {
        SetNotFound(status, request->name());
        return;
      }
      Statement remove(db.handle(), R"sql(
        DELETE FROM cloud_credentials WHERE team_id = ?1 AND name = ?2)sql");
      remove.Bind(1, env_.team_id).Bind(2, request->name()).Step();
      if (!remove.ok()) {
        SetStatus(status, "7", "INTERNAL", "Could not delete the credential.");
      } else {
        SetStatus(status, "0", "OK",
                  "Credential " + request->name() + " deleted.");
      }
    });
    return ::grpc::Status::OK;
  }

 private:
  // Looks only within this service's team, so two teams may use the same name without clashing
  // here.
  bool Exists(Database& db, const std::string& name) {
    Statement query(db.handle(), R"sql(
      SELECT 1 FROM cloud_credentials WHERE team_id = ?1 AND name = ?2)sql");
    query.Bind(1, env_.team_id).Bind(2, name);
    return query.Step();
  }

  static void SetNotFound(vd::Status* status, const std::string& name) {
    SetStatus(status, "5", "NOT_FOUND", "Credential " + name + " not found.");
  }

  const ServiceEnv env_;
};

// Tests for the presence of keys only; their values are not looked at, and extra keys do no harm.
bool HasAll(const std::map<std::string, std::string>& data,
            std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (data.count(key) == 0) return false;
  }
  return true;
}

}  // namespace

// Sits outside the unnamed namespace because the cluster service calls it too. It judges the shape
// of the data by its key names and contacts no provider, so true does not mean that the provider
// would accept the credential.
bool CredentialDataValid(const std::map<std::string, std::string>& data,
                         const std::string& provider) {
  if (data.empty()) return false;
  // Lowercased for the comparison only, so "AWS" is held to the same keys as "aws" while callers
  // store the spelling they were given.
  const std::string name = Lower(provider);
  if (name == "aws") {
    return HasAll(data, {"aws_access_key_id", "aws_secret_access_key"});
  }
  if (name == "gce") return HasAll(data, {"client_id"});
  if (name == "digitalocean" || name == "linode" || name == "vultr") {
    return HasAll(data, {"token"});
  }
  // All four keys are required: data with client_id, client_secret and tenant_id but no
  // subscription_id is refused.
  if (name == "azure") {
    return HasAll(
        data, {"client_secret", "client_id", "tenant_id", "subscription_id"});
  }
  // A provider not named above has no known key set, so any data that is not empty passes.
  return true;
}

std::unique_ptr<grpc::Service> NewCredentialService(const ServiceEnv& env) {
  return std::make_unique<CredentialService>(env);
}

}  // namespace onebox::services
