/*
 * Keeps a team's Kubernetes clusters as rows in the clusters table and answers calls that add,
 * list, change, remove and connect to them. Each call authenticates first, and those that change
 * data check their input before they enter WithDatabase, where rows are looked up by team and name
 * and then written. Results and refusals go into the response's status, with the gRPC status left
 * at OK. A bearer token is made once, when the row is inserted, and handed out later with the
 * client configuration. The job identifiers returned are random and are not stored here.
 */
#include "onebox/services/cluster_service.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "onebox/database.h"
#include "onebox/encoding.h"
#include "onebox/endpoints.h"
#include "onebox/secure_random.h"
#include "onebox/services/caller.h"
#include "onebox/services/credential_service.h"
#include "onebox/services/names.h"
#include "onebox/state.h"
#include "velmora/kubernetes/v1beta1/cluster.grpc.pb.h"

namespace onebox::services {
namespace {

namespace k8s = ::velmora::kubernetes::v1beta1;
namespace vd = ::velmora::dtypes;

// Stored by Create when the request gives neither a version nor a kubelet version.
constexpr char kDefaultVersion[] = "1.29.4";

// A cluster's node count is listed as a 32-bit number: a larger one would
// come back as another.
constexpr int64_t kMostNodes = std::numeric_limits<int32_t>::max();
// The text spells out kMostNodes in digits, so the two have to change together.
constexpr char kTooManyNodes[] = "A cluster has at most 2147483647 nodes.";

void SetStatus(vd::Status* status, const char* code, const char* name,
               const std::string& message) {
  status->set_code(code);
  status->set_status(name);
  status->set_message(message);
}

void SetNotFound(vd::Status* status, const std::string& name) {
  SetStatus(status, "5", "NOT_FOUND", "Cluster " + name + " not found.");
}

// Works on its own copy, so the caller's string keeps its case. The lambda takes an unsigned char
// because tolower is undefined for negative values, which a plain char above 127 can be.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One row of the clusters table in memory. The flag do_not_delete is an integer as in SQLite,
// where nonzero means set, and created_at holds seconds from std::time.
struct Row {
  std::string phid, name, provider, zone, version, kubelet_version, created_by,
      bearer_token;
  int64_t node_count = 0, do_not_delete = 0, created_at = 0;
};

// The order here is a contract with ReadRow, which picks columns by position: a column added or
// moved in one must be moved in the other. List and Find both build their SELECT from this text.
constexpr char kColumns[] =
    "phid, name, provider, zone, version, kubelet_version, created_by, "
    "bearer_token, node_count, do_not_delete, created_at";

// Expects a statement that selected kColumns and whose last Step produced a row. The text columns
// take positions 0 to 7 and the integers 8 to 10.
Row ReadRow(const Statement& q) {
  Row r;
  r.phid = q.ColumnText(0);
  r.name = q.ColumnText(1);
  r.provider = q.ColumnText(2);
  r.zone = q.ColumnText(3);
  r.version = q.ColumnText(4);
  r.kubelet_version = q.ColumnText(5);
  r.created_by = q.ColumnText(6);
  r.bearer_token = q.ColumnText(7);
  r.node_count = q.ColumnInt(8);
  r.do_not_delete = q.ColumnInt(9);
  r.created_at = q.ColumnInt(10);
  return r;
}

class ClusterService final : public k8s::Clusters::Service {
 public:
  explicit ClusterService(const ServiceEnv& env) : env_(env) {}

  ::grpc::Status Create(::grpc::ServerContext* context,
                        const k8s::ClusterCreateRequest* request,
                        vd::LongRunningResponse* response) override {
    vd::Status* status = response->mutable_status();
    std::optional<User> caller = CallerOf(*context, env_);
    if (!caller) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    if (request->name().empty() || request->provider().empty() ||
        request->zone().empty()) {
      SetStatus(status, "3", "BADREQUEST",
                "A cluster needs a name, a provider and a zone.");
      return ::grpc::Status::OK;
    }
    if (!ValidClusterName(request->name())) {
      SetStatus(status, "3", "BADREQUEST", kClusterNameRule);
      return ::grpc::Status::OK;
    }
    // Runs up the total over the node groups, which is the only size stored; the instance types
    // and the split into groups are checked but not kept.
    int64_t nodes = 0;
    for (const k8s::InstanceGroup& group : request->node_groups()) {
      // A positive count per group also keeps the total from shrinking, which the limit check
      // below relies on.
      if (group.sku().empty() || group.count() <= 0) {
        SetStatus(status, "3", "BADREQUEST",
                  "Each node group needs an instance type and a positive "
                  "count.");
        return ::grpc::Status::OK;
      }
      // Checked before adding, so the sum cannot overflow either.
      if (group.count() > kMostNodes - nodes) {
        SetStatus(status, "3", "BADREQUEST", kTooManyNodes);
        return ::grpc::Status::OK;
      }
      nodes += group.count();
    }
    // Each accepted group adds at least one, so the total is zero only when the request has no
    // groups.
    if (nodes == 0) {
      SetStatus(status, "3", "BADREQUEST", "A cluster needs nodes.");
      return ::grpc::Status::OK;
    }
    // A named credential takes precedence: inline data is examined only when no name is given. A
    // request with neither is refused here, since CredentialDataValid rejects an empty map.
    // Neither kind is written to the cluster's row.
    const bool inline_credential = request->cloud_credential().empty();
    if (inline_credential &&
        !CredentialDataValid({request->cloud_credential_data().begin(),
                              request->cloud_credential_data().end()},
                             request->provider())) {
      SetStatus(status, "17", "INVALID_DATA", "Credential not valid.");
      return ::grpc::Status::OK;
    }
    // A return inside this lambda leaves only the lambda. The outcome gets out through status and
    // response, captured by reference, and the method then ends with gRPC OK either way.
    env_.state->WithDatabase([&](Database& db) {
      if (!inline_credential &&
          !CredentialExists(db, request->cloud_credential())) {
        SetStatus(status, "5", "NOT_FOUND",
                  "Credential " + request->cloud_credential() + " not found.");
        return;
      }
      // Looked up before the insert so that a taken name gets its own message instead of the
      // general storage error.
      if (Find(db, request->name())) {
        SetStatus(status, "3", "BADREQUEST",
                  "Cluster " + request->name() + " already exists.");
        return;
      }
      Statement insert(db.handle(), R"sql(
        INSERT INTO clusters (phid, team_id, name, provider, zone, version,
          kubelet_version, node_count, do_not_delete, created_by,
          bearer_token, created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12))sql");
      // The default applies only when both versions are empty. With just a kubelet version given,
      // version is stored empty, and the kubelet version is stored as sent.
      const std::string version =
          request->version().empty() && request->kubelet_version().empty()
              ? kDefaultVersion
              : request->version();
      // The bind numbers follow the column list of the INSERT. The phid and the bearer token are
      // drawn fresh here, and Reconfigure leaves both alone, so a client configuration keeps its
      // token for the life of the row.
      insert.Bind(1, "PHID-KCLU-" + RandomLowerAlnum(20))
          .Bind(2, env_.team_id)
          .Bind(3, request->name())
          .Bind(4, request->provider())
          .Bind(5, request->zone())
          .Bind(6, version)
          .Bind(7, request->kubelet_version())
          .Bind(8, nodes)
          .Bind(9, static_cast<int64_t>(request->do_not_delete()))
          .Bind(10, caller->user_name)
          .Bind(11, RandomLowerAlnum(40))
          .Bind(12, static_cast<int64_t>(std::time(nullptr)))
          .Step();
      if (!insert.ok()) {
        SetStatus(status, "7", "INTERNAL", "Could not store the cluster.");
        return;
      }
      SetStatus(status, "0", "OK",
                "Cluster " + request->name() + " is being created.");
      // Set only after the row is stored, so a refused request carries no job identifier.
      response->set_job_phid("PHID-JOB-" + RandomLowerAlnum(20));
    });
    return ::grpc::Status::OK;
  }

  ::grpc::Status List(::grpc::ServerContext* context,
                      const k8s::ClusterListRequest*,
                      k8s::ClusterListResponse* response) override {
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(response->mutable_status());
      return ::grpc::Status::OK;
    }
    const bool ok = env_.state->WithDatabase([&](Database& db) {
      // Sorting by name after created_at gives clusters made within the same second a stable
      // order.
      Statement query(db.handle(), std::string("SELECT ") + kColumns +
                                       " FROM clusters WHERE team_id = ?1 "
                                       "ORDER BY created_at, name");
      query.Bind(1, env_.team_id);
      while (query.Step()) {
        // The row includes the bearer token, which is deliberately absent from the fields copied
        // below; it goes out through ClientConfig.
        const Row r = ReadRow(query);
        k8s::Cluster* c = response->add_clusters();
        c->set_phid(r.phid);
        c->set_name(r.name);
        c->set_provider(r.provider);
        c->set_zone(r.zone);
        // There is no region column, so the zone serves for both fields.
        c->set_region(r.zone);
        c->set_created_at(r.created_at);
        c->set_do_not_delete(r.do_not_delete != 0);
        c->set_status("RUNNING");
        c->set_kubelet_version(r.kubelet_version);
        c->set_version(r.version);
        // The cast loses nothing, because Create and Reconfigure both refuse counts above
        // kMostNodes.
        c->set_node_count(static_cast<int32_t>(r.node_count));
        c->set_api_server_url(ApiServerUrl(r.name));
        c->set_created_by(r.created_by);
      }
      // Step returns false at the end of the rows and on an error alike; ok() tells the two apart.
      return query.ok();
    });
    if (!ok) {
      // Drops the rows read before the failure, so a client does not take a partial list for the
      // whole.
      response->clear_clusters();
      SetStatus(response->mutable_status(), "7", "INTERNAL",
                "Could not read the clusters.");
    } else {
      SetStatus(response->mutable_status(), "0", "OK", "Clusters");
    }
    return ::grpc::Status::OK;
  }

  ::grpc::Status Delete(::grpc::ServerContext* context,
                        const k8s::ClusterDeleteRequest* request,
                        vd::LongRunningResponse* response) override {
    vd::Status* status = response->mutable_status();
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    env_.state->WithDatabase([&](Database& db) {
      std::optional<Row> row = Find(db, request->name());
      // SetNotFound returns void, so returning its result agrees with the bare returns in the rest
      // of the lambda.
      if (!row) return SetNotFound(status, request->name());
      if (row->do_not_delete != 0) {
        SetStatus(status, "4", "PERMISSION_DENIED",
                  "Cluster " + row->name +
                      " is marked do-not-delete and cannot be deleted.");
        return;
      }
      // Find has already limited the row to this team, so its phid is enough to pick it out.
      Statement remove(db.handle(), "DELETE FROM clusters WHERE phid = ?1");
      remove.Bind(1, row->phid).Step();
      if (!remove.ok()) {
        SetStatus(status, "7", "INTERNAL", "Could not delete the cluster.");
        return;
      }
      SetStatus(status, "0", "OK",
                "Cluster " + row->name + " is being deleted.");
      response->set_job_phid("PHID-JOB-" + RandomLowerAlnum(20));
    });
    return ::grpc::Status::OK;
  }

  ::grpc::Status Reconfigure(::grpc::ServerContext* context,
                             const k8s::ClusterReconfigureRequest* request,
                             vd::LongRunningResponse* response) override {
    vd::Status* status = response->mutable_status();
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    // A count of -1 passes and means "keep the present number of nodes"; 0 and anything below -1
    // are refused.
    if (request->count() == 0 || request->count() < -1) {
      SetStatus(status, "3", "BADREQUEST", "The count must be positive.");
      return ::grpc::Status::OK;
    }
    if (request->count() > kMostNodes) {
      SetStatus(status, "3", "BADREQUEST", kTooManyNodes);
      return ::grpc::Status::OK;
    }
    env_.state->WithDatabase([&](Database& db) {
      std::optional<Row> row = Find(db, request->name());
      if (!row) return SetNotFound(status, request->name());
      // Each CASE keeps the old value when its input is absent. A count of -1 with version
      // "1.30.0" and an empty kubelet version changes only version, while a count of 5 with both
      // versions empty changes only node_count. Consequently a version cannot be blanked through
      // this call.
      Statement update(db.handle(), R"sql(
        UPDATE clusters SET
          node_count = CASE WHEN ?2 > 0 THEN ?2 ELSE node_count END,
          version = CASE WHEN ?3 <> '' THEN ?3 ELSE version END,
          kubelet_version =
            CASE WHEN ?4 <> '' THEN ?4 ELSE kubelet_version END
        WHERE phid = ?1)sql");
      update.Bind(1, row->phid)
          .Bind(2, request->count())
          .Bind(3, request->version())
          .Bind(4, request->kubelet_version())
          .Step();
      if (!update.ok()) {
        SetStatus(status, "7", "INTERNAL", "Could not change the cluster.");
        return;
      }
      SetStatus(status, "0", "OK",
                "Cluster " + row->name + " is being reconfigured.");
      response->set_job_phid("PHID-JOB-" + RandomLowerAlnum(20));
    });
    return ::grpc::Status::OK;
  }

  ::grpc::Status ClientConfig(
      ::grpc::ServerContext* context,
      const k8s::ClusterClientConfigRequest* request,
      k8s::ClusterClientConfigResponse* response) override {
    vd::Status* status = response->mutable_status();
    std::optional<User> caller = CallerOf(*context, env_);
    if (!caller) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    // The row is copied out, so the response is built after the database callback has ended.
    std::optional<Row> row = env_.state->WithDatabase(
        [&](Database& db) { return Find(db, request->name()); });
    if (!row) {
      SetNotFound(status, request->name());
      return ::grpc::Status::OK;
    }
    // Named as quorin derives a context from the cluster URL base, which
    // for a onebox is the loopback host of its TLS listener.
    const std::string domain = Lower(row->name) + "." + Endpoints::kHost;
    const std::string context_name = caller->user_name + "@" + domain;
    response->set_cluster_domain(domain);
    // The PEM text is Base64-encoded as a whole, the form a kubeconfig expects for embedded
    // certificate data.
    response->set_ca_cert(Base64Encode(env_.ca_cert_pem));
    response->set_api_server_url(ApiServerUrl(row->name));
    response->set_cluster_user_name(context_name);
    response->set_context_name(context_name);
    response->set_user_token(row->bearer_token);
    SetStatus(status, "0", "OK",
              "Client configuration of cluster " + row->name + ".");
    return ::grpc::Status::OK;
  }

 private:
  // The port is loaded on each call instead of being kept, so the address follows the current
  // value in endpoints. List and ClientConfig share this, which keeps the addresses they report
  // identical.
  std::string ApiServerUrl(const std::string& name) const {
    return "https://" + Endpoints::HostPort(env_.endpoints->kube_port.load()) +
           "/k8s/" + env_.team_id + "/" + Lower(name);
  }

  // Gives the team's row of that name, or nothing. The team condition is what keeps one team from
  // reaching another's cluster, and Delete, Reconfigure and ClientConfig depend on it.
  std::optional<Row> Find(Database& db, const std::string& name) {
    Statement query(db.handle(), std::string("SELECT ") + kColumns +
                                     " FROM clusters WHERE team_id = ?1 "
                                     "AND name = ?2");
    query.Bind(1, env_.team_id).Bind(2, name);
    if (!query.Step()) return std::nullopt;
    return ReadRow(query);
  }

  // Parameter ?2 is bound once and compared with both columns, so a caller may give the
  // credential's phid or its name.
  bool CredentialExists(Database& db, const std::string& phid_or_name) {
    Statement query(db.handle(), R"sql(
      SELECT 1 FROM cloud_credentials
      WHERE team_id = ?1 AND (phid = ?2 OR name = ?2))sql");
    query.Bind(1, env_.team_id).Bind(2, phid_or_name);
    return query.Step();
  }

  const ServiceEnv env_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewClusterService(const ServiceEnv& env) {
  return std::make_unique<ClusterService>(env);
}

}  // namespace onebox::services
