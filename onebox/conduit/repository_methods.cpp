/*
 * Answers repository.query from the repositories of the caller's team. Query reads the filters,
 * loads the team's list through TeamRepositories, keeps the repositories that pass all filters and
 * turns each into its JSON form with Describe. A failed load ends the call with an error, while a
 * query without a match succeeds with an empty list.
 */
#include "onebox/conduit/repository_methods.h"

#include <algorithm>
#include <optional>
#include <string>

#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/params.h"
#include "onebox/repository_store.h"

namespace onebox::conduit {
namespace {

// An empty filter lets everything through; otherwise the value must be one
// of the listed, compared exactly.
bool Matches(const std::vector<std::string>& filter, const std::string& value) {
  return filter.empty() ||
         std::find(filter.begin(), filter.end(), value) != filter.end();
}

Json Describe(const Repository& repository, const std::string& base_url) {
  Json out = Json::object();
  out["id"] = std::to_string(repository.id);
  out["name"] = repository.name;
  out["phid"] = repository.phid;
  out["callsign"] = repository.callsign.has_value() ? Json(*repository.callsign)
                                                    : Json(nullptr);
  // With a callsign "ABC" the monogram is "rABC"; without one the id takes its place, so
  // repository 7 becomes "R7".
  out["monogram"] = repository.callsign.has_value()
                        ? "r" + *repository.callsign
                        : "R" + std::to_string(repository.id);
  // The version control system, the status flags and the staging block are fixed values, the same
  // for each repository.
  out["vcs"] = "git";
  out["uri"] = base_url + "/source/" + repository.name + "/";
  out["remoteURI"] = repository.remote_uri;
  out["description"] = nullptr;
  out["isActive"] = true;
  out["isHosted"] = false;
  out["isImporting"] = false;
  out["encoding"] = nullptr;
  Json staging = Json::object();
  staging["supported"] = false;
  staging["prefix"] = "";
  staging["uri"] = nullptr;
  out["staging"] = std::move(staging);
  return out;
}

// Filters of different kinds must all hold, as Phabricator combines them.
MethodResult Query(const CallContext& call) {
  const std::vector<std::string> uris = ListParam(call.params, "remoteURIs");
  const std::vector<std::string> phids = ListParam(call.params, "phids");
  const std::vector<std::string> callsigns =
      ListParam(call.params, "callsigns");
  std::string error;
  std::optional<std::vector<Repository>> repositories =
      TeamRepositories(call.state, call.caller.team_id, &error);
  if (!repositories.has_value()) {
    return MethodResult::Error(kErrConduitCore, error);
  }
  Json result = Json::array();
  for (const Repository& repository : *repositories) {
    // The third test drops a repository without a callsign as soon as a callsign filter is given,
    // so the fallback text in the last test is never compared with a filter entry.
    if (!Matches(uris, repository.remote_uri) ||
        !Matches(phids, repository.phid) ||
        (!callsigns.empty() && !repository.callsign.has_value()) ||
        !Matches(callsigns, repository.callsign.value_or(""))) {
      continue;
    }
    result.push_back(Describe(repository, call.base_url));
  }
  return MethodResult::Ok(std::move(result));
}

}  // namespace

std::vector<Method> RepositoryMethods() {
  return {
      {"repository.query", &Query},
  };
}

}  // namespace onebox::conduit
