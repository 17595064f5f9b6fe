/*
 * Tells a client how to reach an instance after checking, in this order, the caller, the
 * namespace, the cluster's row in the database and the cluster's JSON file. The first check that
 * fails sets the status and ends the call. Refusals travel in the response's own status while the
 * gRPC status stays OK. The service keeps nothing between calls, so an edited JSON or key file
 * counts from the next call on.
 */
#include "onebox/services/ssh_service.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "onebox/database.h"
#include "onebox/services/caller.h"
#include "onebox/state.h"
#include "velmora/ssh/v1beta1/ssh.grpc.pb.h"

namespace onebox::services {
namespace {

namespace vs = ::velmora::ssh::v1beta1;
namespace vd = ::velmora::dtypes;
using nlohmann::json;

void SetStatus(vd::Status* status, const char* code, const char* name,
               const std::string& message) {
  status->set_code(code);
  status->set_status(name);
  status->set_message(message);
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads in binary mode so that key bytes arrive unchanged. An empty file gives an empty string;
// only a file that cannot be opened gives nullopt.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SshService final : public vs::SSH::Service {
 public:
  explicit SshService(const ServiceEnv& env) : env_(env) {}

  ::grpc::Status Get(::grpc::ServerContext* context,
                     const vs::SSHGetRequest* request,
                     vs::SSHGetResponse* response) override {
    vd::Status* status = response->mutable_status();
    std::optional<User> caller = CallerOf(*context, env_);
    if (!caller) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    if (request->namespace_() != env_.team_id) {
      SetStatus(status, "4", "PERMISSION_DENIED",
                "Namespace " + request->namespace_() + " is not yours.");
      return ::grpc::Status::OK;
    }
    // One lower-case form serves both the query, which lowers the stored name as well, and the
    // file name, so "Web" and "web" both lead to web.json. The name goes into a path only after a
    // row of this team has matched it.
    const std::string cluster = Lower(request->cluster_name());
    const bool exists = env_.state->WithDatabase([&](Database& db) {
      Statement query(db.handle(),
                      "SELECT 1 FROM clusters WHERE team_id = ?1 AND "
                      "lower(name) = ?2");
      query.Bind(1, env_.team_id).Bind(2, cluster);
      return query.Step();
    });
    if (!exists) {
      SetStatus(status, "5", "NOT_FOUND",
                "Cluster " + request->cluster_name() + " not found.");
      return ::grpc::Status::OK;
    }
    const std::string instance_missing =
        "Instance " + request->instance_name() + " of cluster " +
        request->cluster_name() + " not found.";
    std::optional<std::string> text =
        ReadText(env_.data_dir + "/ssh/" + cluster + ".json");
    // With exceptions turned off, malformed text parses to a discarded value, and a file that
    // could not be opened gives null. Neither is an object, so both end as NOT_FOUND.
    json target = text ? json::parse(*text, nullptr, false) : json();
    if (!target.is_object() || request->instance_name().empty()) {
      SetStatus(status, "5", "NOT_FOUND", instance_missing);
      return ::grpc::Status::OK;
    }
    // A missing "instances" key becomes null, which is not an array, so the name goes unchecked.
    // An empty array, by contrast, refuses every name.
    const json instances = target.value("instances", json());
    if (instances.is_array() &&
        std::find(instances.begin(), instances.end(),
                  request->instance_name()) == instances.end()) {
      SetStatus(status, "5", "NOT_FOUND", instance_missing);
      return ::grpc::Status::OK;
    }
    if (target.value("command", json()).is_string()) {
      response->set_command(target["command"].get<std::string>());
    }
    // These are filled in next to a command too; absent keys then give empty strings and port 0.
    response->set_instance_addr(target.value("addr", ""));
    response->set_instance_port(target.value("port", 0));
    response->set_user(target.value("user", ""));
    for (const char* key : {"private_key_file", "public_key_file"}) {
      const std::string path = target.value(key, "");
      // An absent or empty path only skips that key, whereas a path that cannot be opened fails
      // the call, for the public key as well.
      if (path.empty()) continue;
      std::optional<std::string> key_text = ReadText(path);
      if (!key_text) {
        SetStatus(status, "7", "INTERNAL",
                  "The key of instance " + request->instance_name() +
                      " cannot be read.");
        return ::grpc::Status::OK;
      }
      // Asking for the mutable field creates the message, so a reply without any key file leaves
      // ssh_key unset.
      vs::SSHKey* ssh_key = response->mutable_ssh_key();
      if (std::string(key) == "private_key_file") {
        ssh_key->set_private_key(*key_text);
      } else {
        ssh_key->set_public_key(*key_text);
      }
    }
    SetStatus(status, "0", "OK",
              "Instance " + request->instance_name() + " of cluster " +
                  request->cluster_name() + ".");
    return ::grpc::Status::OK;
  }

 private:
  const ServiceEnv env_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewSshService(const ServiceEnv& env) {
  return std::make_unique<SshService>(env);
}

}  // namespace onebox::services
