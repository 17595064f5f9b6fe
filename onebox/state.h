#ifndef ONEBOX_STATE_H_
#define ONEBOX_STATE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace onebox {

class Checkpointer;
class Database;
class Statement;

// A user of a team, as the code-review server knows them.
struct User {
  std::string phid;
  std::string team_id;
  std::string user_name;
  std::string real_name;
  std::string email;
};

// The first user of a team and the API token printed at start.
struct TeamAdmin {
  User user;
  std::string token;
};

// The onebox's persistent state: one SQLite file in the data folder. Safe to
// use from the gRPC and HTTP server threads at once; calls are serialised.
class State {
 public:
  // Opens (creating if needed) the database in `data_dir` and brings its
  // schema up to date. Returns null and sets `error` on failure.
  static std::unique_ptr<State> Open(const std::string& data_dir,
                                     std::string* error);
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Makes sure `team_id` exists with a first user holding an API token,
  // creating what is missing, and returns that user with their oldest token.
  // Idempotent: later starts on the same data get the same user and token.
  std::optional<TeamAdmin> EnsureTeam(const std::string& team_id,
                                      std::string* error);

  // The user of `team_id` whose API token is `token`, or nothing. The stored
  // token is compared in constant time.
  std::optional<User> UserForToken(const std::string& team_id,
                                   std::string_view token);

  // Ends `token` of a user of `team_id`: later calls with it are refused.
  // False, with `error` set, when it could not be removed.
  bool RevokeToken(const std::string& team_id, std::string_view token,
                   std::string* error);

  // Runs `fn(Database&)` serialised with every other use of the state, for
  // services that keep tables of their own (see services/*_store.cpp). The
  // caller includes onebox/database.h.
  template <typename Fn>
  auto WithDatabase(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(*db_);
  }

 private:
  explicit State(std::unique_ptr<Database> db);

  std::optional<TeamAdmin> FindTeamAdmin(const std::string& team_id,
                                         std::string* error);
  std::string CreateTeamAdmin(const std::string& team_id);

  std::mutex mu_;
  std::unique_ptr<Database> db_;
  // Every call looks its token up: compiled once. Declared after db_, so
  // it is finalised before the database closes.
  std::unique_ptr<Statement> token_query_;
  // Stopped before the database closes, as declared after it.
  std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace onebox

#endif  // ONEBOX_STATE_H_
