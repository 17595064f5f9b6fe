/*
 * Keeps a team's repositories in the `repositories` table, where a row is identified by team and
 * name. The two database functions do their work in a callback given to State::WithDatabase and
 * pass its result on, with an empty optional and a filled `error` for failure. CallsignForName
 * touches no database; it only derives the callsign a caller may then register.
 */
#include "onebox/repository_store.h"

#include <cctype>
#include <ctime>

#include "onebox/database.h"
#include "onebox/secure_random.h"
#include "onebox/state.h"

namespace onebox {
namespace {

constexpr char kRepositoryPhidPrefix[] = "PHID-REPO-";
constexpr size_t kPhidRandomLength = 20;

}  // namespace

std::optional<std::string> RegisterRepository(
    State& state, const std::string& team_id, const std::string& name,
    const std::optional<std::string>& callsign, const std::string& remote_uri,
    std::string* error) {
  return state.WithDatabase([&](Database& db) -> std::optional<std::string> {
    // Made before it is known whether the row exists. On a conflict the UPDATE leaves phid and
    // created_at alone, so this value is dropped and the repository keeps its first PHID.
    const std::string new_phid =
        kRepositoryPhidPrefix + RandomLowerAlnum(kPhidRandomLength);
    // An unbound parameter is NULL: a repository without callsign.
    Statement upsert(db.handle(), R"sql(
        INSERT INTO repositories (phid, team_id, name, callsign, remote_uri,
                                  created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6)
        ON CONFLICT (team_id, name) DO UPDATE
          SET callsign = excluded.callsign, remote_uri = excluded.remote_uri)sql");
    upsert.Bind(1, new_phid).Bind(2, team_id).Bind(3, name).Bind(5, remote_uri);
    // Registering again without a callsign clears the old one, because excluded.callsign is then
    // NULL.
    if (callsign.has_value()) upsert.Bind(4, *callsign);
    upsert.Bind(6, static_cast<int64_t>(std::time(nullptr)));
    upsert.Step();
    if (!upsert.ok()) {
      *error = "cannot register repository " + name + ": " + upsert.error();
      return std::nullopt;
    }
    // Reads the PHID back, since after an update the stored one differs from new_phid.
    Statement query(db.handle(),
                    "SELECT phid FROM repositories WHERE team_id = ?1 AND "
                    "name = ?2");
    query.Bind(1, team_id).Bind(2, name);
    // No row counts as a failure here: the statement above has just written it.
    if (!query.Step()) {
      *error = "cannot read repository " + name + ": " + query.error();
      return std::nullopt;
    }
    return query.ColumnText(0);
  });
}

std::optional<std::vector<Repository>> TeamRepositories(
    State& state, const std::string& team_id, std::string* error) {
  return state.WithDatabase(
      [&](Database& db) -> std::optional<std::vector<Repository>> {
        // The extra column `callsign IS NULL` tells a missing callsign from an empty one, which
        // the text alone might not. AUTOINCREMENT ids only grow, so descending id is newest first,
        // and an updated repository keeps its place.
        Statement query(db.handle(), R"sql(
            SELECT id, phid, name, callsign, callsign IS NULL, remote_uri
            FROM repositories WHERE team_id = ?1 ORDER BY id DESC)sql");
        query.Bind(1, team_id);
        std::vector<Repository> repositories;
        while (query.Step()) {
          Repository repository;
          repository.id = query.ColumnInt(0);
          repository.phid = query.ColumnText(1);
          repository.name = query.ColumnText(2);
          if (query.ColumnInt(4) == 0)
            repository.callsign = query.ColumnText(3);
          repository.remote_uri = query.ColumnText(5);
          repositories.push_back(std::move(repository));
        }
        // Step() ends the loop both after the last row and on an error; ok() tells them apart, and
        // a partial list is not returned.
        if (!query.ok()) {
          *error = "cannot read repositories: " + query.error();
          return std::nullopt;
        }
        return repositories;
      });
}

std::optional<std::string> CallsignForName(const std::string& name) {
  // Otherwise the loop would be skipped and an empty callsign returned as if it were one.
  if (name.empty()) return std::nullopt;
  std::string callsign;
  for (char c : name) {
    // The cast matters: isalpha and toupper are undefined for negative char values, which bytes of
    // UTF-8 names can be.
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
    callsign.push_back(
        static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return callsign;
}

}  // namespace onebox
