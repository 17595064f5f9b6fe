#ifndef ONEBOX_REPOSITORY_STORE_H_
#define ONEBOX_REPOSITORY_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace onebox {

class State;

// A repository the team's code review knows, found by the URI its working
// copies have as remote.
struct Repository {
  int64_t id = 0;
  std::string phid;
  std::string name;
  std::optional<std::string> callsign;
  std::string remote_uri;
};

// Makes sure the team has a repository `name` with `callsign` and
// `remote_uri`: creates it, or brings an existing one of that name up to
// date. Returns its PHID ("PHID-REPO-..."), or nothing with `error` set.
std::optional<std::string> RegisterRepository(
    State& state, const std::string& team_id, const std::string& name,
    const std::optional<std::string>& callsign, const std::string& remote_uri,
    std::string* error);

// Every repository of the team, newest first as Phabricator lists them.
// Returns nothing with `error` set when the database fails.
std::optional<std::vector<Repository>> TeamRepositories(
    State& state, const std::string& team_id, std::string* error);

// The callsign a repository registered by name alone gets: the name in upper
// case when it is made of letters only (Phabricator's callsign alphabet),
// else none.
std::optional<std::string> CallsignForName(const std::string& name);

}  // namespace onebox

#endif  // ONEBOX_REPOSITORY_STORE_H_
