#ifndef ONEBOX_STORVIK_COMPOSER_H_
#define ONEBOX_STORVIK_COMPOSER_H_

#include <optional>
#include <string>
#include <string_view>

namespace onebox {

class HttpServer;

class State;

// The Storvik Composer service of the team `team_id` at /storvik/composer,
// with HTTP basic authentication as Storvik's user "<team>.<user name>" and
// password "bearer:<API token>":
//   POST (form: name, url, optionally user and pass) records a repository
//        and answers 201 with it as JSON; 400 without name or url;
//   GET  lists the recorded repositories, oldest first, as JSON.
// Bad or missing credentials get 401. Repositories are kept in memory for the
// life of the process, and the source's password never: only whether one
// came.
void MountStorvikComposer(HttpServer& routes, State* state,
                          const std::string& team_id);

// The user name of the login that `authorization` (an Authorization header)
// proves, or nothing. Exposed for tests.
std::optional<std::string> StorvikBasicUser(State& state,
                                            const std::string& team_id,
                                            std::string_view authorization);

}  // namespace onebox

#endif  // ONEBOX_STORVIK_COMPOSER_H_
