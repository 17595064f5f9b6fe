/*
 * Lets CI hosts register with the team and be listed, read and deleted over gRPC. Each call checks
 * the caller, works on the database inside State::WithDatabase and reports its outcome in the
 * response's own status, while the gRPC status stays OK. Create leaves the writing to Register,
 * which ties together a code-review user, a token, the team's shared SSH key and the agent row in
 * one transaction. Delete removes the agent row and the tokens but leaves the user, which a later
 * registration of the same name takes up again.
 */
#include "onebox/services/agents_service.h"

#include <grpcpp/grpcpp.h>

#include <cctype>
#include <ctime>

#include "onebox/database.h"
#include "onebox/encoding.h"
#include "onebox/endpoints.h"
#include "onebox/secure_random.h"
#include "onebox/services/caller.h"
#include "onebox/state.h"
#include "velmora/ci/v1beta1/agent.grpc.pb.h"

namespace onebox::services {
namespace {

namespace vci = ::velmora::ci::v1beta1;
namespace vd = ::velmora::dtypes;

// Roles are compared exactly, case included, and are spelled out again in Create's error message.
constexpr char kMaster[] = "jenkins-master";
constexpr char kAgent[] = "jenkins-agent";

// The code is a decimal number sent as text; this service uses "0" for success, "3" for a bad
// request, "5" for not found and "7" for a database failure.
void SetStatus(vd::Status* status, const char* code, const char* name,
               const std::string& message) {
  status->set_code(code);
  status->set_status(name);
  status->set_message(message);
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A name becomes part of a user name and a host name: keep it to those
// characters.
bool ValidName(const std::string& name) {
  // 63 characters pass and 64 do not. An empty name would make the user name a bare "ci-".
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

// SSH's wire form of a string: a four-byte length, highest byte first, then the bytes.
// "ssh-ed25519" has 11 characters, so it becomes 00 00 00 0b and the text, 15 bytes in all. The
// braces build the prefix from single characters, so its zero bytes are kept.
std::string SshString(const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         s;
}

// An authorized-keys line for the team: the platform's key that CI hosts
// let in. The onebox never logs in with it, so a random public point
// serves.
std::string NewTeamKey(const std::string& team_id) {
  // 32 bytes is the size of an Ed25519 public key. The encoded blob is 15 + 4 + 32 = 51 bytes,
  // which Base64 turns into 68 characters without padding.
  const std::string point = RandomLowerAlnum(32);
  return "ssh-ed25519 " +
         Base64Encode(SshString("ssh-ed25519") + SshString(point)) +
         " velmora-" + team_id;
}

class AgentsService final : public vci::Agents::Service {
 public:
  explicit AgentsService(const ServiceEnv& env) : env_(env) {}

  ::grpc::Status Create(::grpc::ServerContext* context,
                        const vci::AgentCreateRequest* request,
                        vci::AgentCreateResponse* response) override {
    vd::Status* status = response->mutable_status();
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    // Checked before any write, because Register puts the name into the user name and e-mail
    // address as it stands.
    if (!ValidName(request->name())) {
      SetStatus(status, "3", "BADREQUEST",
                "An agent name is 1 to 63 letters, digits, \"-\", \".\" and "
                "\"_\".");
      return ::grpc::Status::OK;
    }
    if (request->role() != kMaster && request->role() != kAgent) {
      SetStatus(status, "3", "BADREQUEST",
                "The role must be jenkins-master or jenkins-agent.");
      return ::grpc::Status::OK;
    }
    std::string error;
    env_.state->WithDatabase([&](Database& db) {
      error = Register(db, *request, response);
      // Register returns from many places without undoing its work, so the rollback is done once
      // here. By then its statements are out of scope. If BEGIN itself failed there is nothing to
      // roll back, and this result is ignored.
      if (!error.empty()) db.Exec("ROLLBACK;");
    });
    if (!error.empty()) {
      response->Clear();
      // The status is fetched again because the pointer taken at the top should not be relied on
      // after Clear().
      SetStatus(response->mutable_status(), "7", "INTERNAL",
                "Could not register the agent: " + error);
      return ::grpc::Status::OK;
    }
    SetStatus(response->mutable_status(), "0", "OK",
              "Agent " + request->name() + " registered.");
    return ::grpc::Status::OK;
  }

  ::grpc::Status List(::grpc::ServerContext* context, const vd::VoidRequest*,
                      vci::AgentListResponse* response) override {
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(response->mutable_status());
      return ::grpc::Status::OK;
    }
    const bool ok = env_.state->WithDatabase([&](Database& db) {
      Statement query(db.handle(), std::string(kSelect) +
                                       " WHERE team_id = ?1 ORDER BY name");
      query.Bind(1, env_.team_id);
      while (query.Step()) Fill(query, response->add_agents());
      // Tells a finished read from a broken one, as the loop above stops for both.
      return query.ok();
    });
    if (!ok) {
      // Drops the rows read before the error, so the caller never takes a partial list for the
      // whole.
      response->clear_agents();
      SetStatus(response->mutable_status(), "7", "INTERNAL",
                "Could not read the agents.");
    } else {
      SetStatus(response->mutable_status(), "0", "OK", "Agents");
    }
    return ::grpc::Status::OK;
  }

  ::grpc::Status Get(::grpc::ServerContext* context,
                     const vci::AgentGetRequest* request,
                     vci::AgentGetResponse* response) override {
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(response->mutable_status());
      return ::grpc::Status::OK;
    }
    const bool found = env_.state->WithDatabase([&](Database& db) {
      Statement query(db.handle(), std::string(kSelect) +
                                       " WHERE team_id = ?1 AND name = ?2");
      query.Bind(1, env_.team_id).Bind(2, request->name());
      if (!query.Step()) return false;
      Fill(query, response->mutable_agent());
      return true;
    });
    if (!found) {
      SetNotFound(response->mutable_status(), request->name());
    } else {
      SetStatus(response->mutable_status(), "0", "OK", "Agent");
    }
    return ::grpc::Status::OK;
  }

  ::grpc::Status Delete(::grpc::ServerContext* context,
                        const vci::AgentDeleteRequest* request,
                        vd::VoidResponse* response) override {
    vd::Status* status = response->mutable_status();
    if (!CallerOf(*context, env_)) {
      SetUnauthorized(status);
      return ::grpc::Status::OK;
    }
    std::string outcome;  // "", "missing" or an error
    env_.state->WithDatabase([&](Database& db) {
      std::string user_phid;
      {
        // The inner block ends this read before the write transaction begins.
        Statement find(db.handle(), R"sql(
          SELECT user_phid FROM ci_agents WHERE team_id = ?1 AND name = ?2)sql");
        find.Bind(1, env_.team_id).Bind(2, request->name());
        if (!find.Step()) {
          // Step() returns false for no row and for an error alike; only ok() separates an unknown
          // agent from a failed query.
          outcome = find.ok() ? "missing" : find.error();
          return;
        }
        // Needed before the row goes: it is the link from the agent to its tokens.
        user_phid = find.ColumnText(0);
      }
      // Both deletes share one transaction, so an agent cannot vanish while its tokens stay valid,
      // nor the other way round.
      db.Exec("BEGIN IMMEDIATE;");
      Statement remove(db.handle(), R"sql(
        DELETE FROM ci_agents WHERE team_id = ?1 AND name = ?2)sql");
      remove.Bind(1, env_.team_id).Bind(2, request->name()).Step();
      // The host's Conduit tokens stop working with its registration.
      Statement revoke(db.handle(),
                       "DELETE FROM api_tokens WHERE user_phid = ?1");
      // Removes every token of the user, including those of earlier registrations under the same
      // name, since Register adds one each time.
      revoke.Bind(1, user_phid).Step();
      if (!remove.ok() || !revoke.ok()) {
        outcome = remove.ok() ? revoke.error() : remove.error();
        db.Exec("ROLLBACK;");
        return;
      }
      db.Exec("COMMIT;");
    });
    if (outcome == "missing") {
      SetNotFound(status, request->name());
    } else if (!outcome.empty()) {
      // The database's own text is not passed on; `outcome` only has to be non-empty to lead here.
      SetStatus(status, "7", "INTERNAL", "Could not delete the agent.");
    } else {
      SetStatus(status, "0", "OK", "Agent " + request->name() + " deleted.");
    }
    return ::grpc::Status::OK;
  }

 private:
  // Fill reads these columns by position, so a change in their order or number must be made there
  // too. The text ends right after the table name, which is why callers start their condition with
  // a space.
  static constexpr const char* kSelect = R"sql(
    SELECT name, role, external_ip, internal_ip, ssh_user, ssh_port,
           jenkins_jnlp_port, git_ssh_public_key, jenkins_url, ca_cert
    FROM ci_agents)sql";

  static void Fill(const Statement& q, vci::Agent* agent) {
    agent->set_name(q.ColumnText(0));
    agent->set_role(q.ColumnText(1));
    agent->set_external_ip(q.ColumnText(2));
    agent->set_internal_ip(q.ColumnText(3));
    agent->set_ssh_user(q.ColumnText(4));
    // Column integers are read as 64-bit and narrowed to the message's 32-bit fields.
    agent->set_ssh_port(static_cast<int32_t>(q.ColumnInt(5)));
    agent->set_jenkins_jnlp_port(static_cast<int32_t>(q.ColumnInt(6)));
    agent->set_git_ssh_public_key(q.ColumnText(7));
    agent->set_jenkins_url(q.ColumnText(8));
    agent->set_ca_cert(q.ColumnText(9));
  }

  static void SetNotFound(vd::Status* status, const std::string& name) {
    SetStatus(status, "5", "NOT_FOUND", "Agent " + name + " not found.");
  }

  // Inside one transaction: the host's user (made on first registration),
  // a new token, the team key and the agent row. Returns an error text.
  std::string Register(Database& db, const vci::AgentCreateRequest& r,
                       vci::AgentCreateResponse* response) {
    // IMMEDIATE takes the write lock at once, so no other connection can write between the lookups
    // below and the inserts that depend on them.
    std::string error = db.Exec("BEGIN IMMEDIATE;");
    if (!error.empty()) return error;
    const int64_t now = Now();
    const std::string user_name = "ci-" + r.name();
    const std::string email =
        user_name + "@ci." + env_.team_id + ".onebox.test";
    std::string phid;
    {
      Statement find(db.handle(),
                     "SELECT phid FROM users WHERE team_id = ?1 AND "
                     "user_name = ?2");
      find.Bind(1, env_.team_id).Bind(2, user_name);
      // A missing row leaves phid empty, which is the sign below to create the user; an error is
      // caught by the next line instead.
      if (find.Step()) phid = find.ColumnText(0);
      if (!find.ok()) return find.error();
    }
    if (phid.empty()) {
      // The user is written before the token and the agent, because both of those tables reference
      // users(phid).
      phid = "PHID-USER-" + RandomLowerAlnum(20);
      Statement user(db.handle(), R"sql(
        INSERT INTO users (phid, team_id, user_name, real_name, email,
                           created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql");
      user.Bind(1, phid)
          .Bind(2, env_.team_id)
          .Bind(3, user_name)
          .Bind(4, "CI host " + r.name())
          .Bind(5, email)
          .Bind(6, now)
          .Step();
      if (!user.ok()) return user.error();
    }
    // A registration always issues a new token of 4 + 28 = 32 characters. Earlier ones are left in
    // place, so a host that registers again does not cut off a process still using the old one.
    const std::string token = "api-" + RandomLowerAlnum(28);
    Statement insert_token(db.handle(), R"sql(
      INSERT INTO api_tokens (token_sha256, token, user_phid, created_at)
      VALUES (?1, ?2, ?3, ?4))sql");
    // The hash is the table's key, by which a presented token is looked up.
    insert_token.Bind(1, Sha256Hex(token))
        .Bind(2, token)
        .Bind(3, phid)
        .Bind(4, now);
    insert_token.Step();
    if (!insert_token.ok()) return insert_token.error();

    std::string team_key;
    {
      Statement find(
          db.handle(),
          "SELECT ssh_public_key FROM ci_team_keys WHERE team_id = ?1");
      find.Bind(1, env_.team_id);
      if (find.Step()) team_key = find.ColumnText(0);
      if (!find.ok()) return find.error();
    }
    // Made by the team's first registration and stored; later hosts get the same key, so all of
    // them authorise one line.
    if (team_key.empty()) {
      team_key = NewTeamKey(env_.team_id);
      Statement put(db.handle(),
                    "INSERT INTO ci_team_keys (team_id, ssh_public_key) "
                    "VALUES (?1, ?2)");
      put.Bind(1, env_.team_id).Bind(2, team_key).Step();
      if (!put.ok()) return put.error();
    }

    // (team_id, name) is the primary key, so registering a name again replaces its whole row:
    // role, addresses, ports and created_at all take the new values.
    Statement agent(db.handle(), R"sql(
      INSERT OR REPLACE INTO ci_agents
        (team_id, name, role, external_ip, internal_ip, ssh_user, ssh_port,
         jenkins_jnlp_port, git_ssh_public_key, jenkins_url, ca_cert,
         user_phid, created_at)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13))sql");
    agent.Bind(1, env_.team_id)
        .Bind(2, r.name())
        .Bind(3, r.role())
        .Bind(4, r.external_ip())
        .Bind(5, r.internal_ip())
        .Bind(6, r.ssh_user())
        .Bind(7, static_cast<int64_t>(r.ssh_port()))
        .Bind(8, static_cast<int64_t>(r.jenkins_jnlp_port()))
        .Bind(9, r.git_ssh_public_key())
        .Bind(10, r.jenkins_url())
        .Bind(11, r.ca_cert())
        .Bind(12, phid)
        .Bind(13, now)
        .Step();
    if (!agent.ok()) return agent.error();
    // A failed commit is returned like any other error, and Create then rolls back.
    error = db.Exec("COMMIT;");
    if (!error.empty()) return error;

    // Filled in only after the commit, so a token is never handed out for a registration that was
    // undone. The accessor ends in an underscore because `namespace` is a C++ keyword. An empty
    // value has a meaning of its own, described under --ci-namespace in kUsage.
    response->set_namespace_(env_.ci_namespace);
    response->set_ssh_authorized_public_key(team_key);
    response->set_git_hostname(Endpoints::kHost);
    vci::ConduitUser* user = response->mutable_git_user();
    user->set_phid(phid);
    user->set_user_name(user_name);
    user->set_token(token);
    user->set_email(email);
    return "";
  }

  // A copy, so the service does not depend on the caller's object; const, because gRPC may run
  // several calls on it at once.
  const ServiceEnv env_;
};

}  // namespace

// The class is hidden in an unnamed namespace, so this is how the rest of the program gets one.
// The server needs only the grpc::Service base to register it.
std::unique_ptr<grpc::Service> NewAgentsService(const ServiceEnv& env) {
  return std::make_unique<AgentsService>(env);
}

}  // namespace onebox::services
