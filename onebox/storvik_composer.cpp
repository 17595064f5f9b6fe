/*
 * Keeps one list of repositories behind two handlers on the same path, one that appends and one
 * that lists. Both start with the shared authenticate closure, which has already written the 401
 * when it returns nothing, so a handler only has to return. The list and its mutex sit in a
 * shared_ptr captured by both handlers and live as long as they do. State is held as a plain
 * pointer and must outlive the routes.
 */
#include "onebox/storvik_composer.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "onebox/conduit/form.h"
#include "onebox/encoding.h"
#include "onebox/http_server.h"
#include "onebox/state.h"

namespace onebox {
namespace {

using Json = nlohmann::json;

constexpr char kRoute[] = "/storvik/composer";

struct Repository {
  std::string name;
  std::string url;
  std::string user;
  // Set by a non-empty "pass" field; an empty one counts as no password.
  bool has_password = false;
  std::vector<std::string> fields;  // names in the order they were sent
  std::string added_by;
};

struct Repositories {
  std::mutex mu;
  std::vector<Repository> list;
};

Json ToJson(const Repository& repo) {
  return Json{{"name", repo.name},     {"url", repo.url},
              {"user", repo.user},     {"has_password", repo.has_password},
              {"fields", repo.fields}, {"added_by", repo.added_by}};
}

// Form values come from the client and may not be valid UTF-8. The replace handler substitutes
// such bytes, where the default one would throw from dump.
void Reply(HttpResponse& response, int status, const Json& body) {
  response.Set(status,
               body.dump(-1, ' ', false, Json::error_handler_t::replace),
               "application/json");
}

}  // namespace

// For team "acme", a header carrying the Base64 of "acme.dev:bearer:T" splits into user "acme.dev"
// and token "T", and yields "dev" if T belongs to that user.
std::optional<std::string> StorvikBasicUser(State& state,
                                            const std::string& team_id,
                                            std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  // substr clamps at the end, so a short or empty header fails this comparison and the later
  // substr stays in range.
  if (authorization.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::optional<std::string> pair =
      Base64Decode(authorization.substr(kScheme.size()));
  if (!pair) return std::nullopt;
  // The first colon is the separator, since the password contains one of its own after "bearer".
  const size_t colon = pair->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string user = pair->substr(0, colon);
  // A view into *pair, which must stay alive and unchanged while the password is used.
  const std::string_view password = std::string_view(*pair).substr(colon + 1);
  constexpr std::string_view kBearer = "bearer:";
  if (password.substr(0, kBearer.size()) != kBearer) return std::nullopt;
  std::optional<User> owner =
      state.UserForToken(team_id, password.substr(kBearer.size()));
  // A valid token is not enough: the login must also name the token's owner.
  if (!owner || user != team_id + "." + owner->user_name) return std::nullopt;
  return owner->user_name;
}

void MountStorvikComposer(HttpServer& routes, State* state,
                          const std::string& team_id) {
  auto repos = std::make_shared<Repositories>();
  auto authenticate = [state, team_id](const HttpRequest& request,
                                       HttpResponse& response) {
    std::optional<std::string> user =
        StorvikBasicUser(*state, team_id, request.Header("Authorization"));
    if (!user) {
      response.headers.emplace_back("WWW-Authenticate",
                                    "Basic realm=\"Storvik\"");
      Reply(response, 401, Json{{"error", "unauthorized"}});
    }
    return user;
  };
  routes.Route(
      "POST", kRoute,
      [repos, authenticate](const HttpRequest& request,
                            HttpResponse& response) {
        std::optional<std::string> user = authenticate(request, response);
        if (!user) return;
        Repository repo;
        repo.added_by = *user;
        for (const auto& [key, value] : conduit::ParseForm(request.body)) {
          repo.fields.push_back(key);
          if (key == "name") repo.name = value;
          if (key == "url") repo.url = value;
          if (key == "user") repo.user = value;
          if (key == "pass") repo.has_password = !value.empty();
        }
        if (repo.name.empty() || repo.url.empty()) {
          Reply(response, 400, Json{{"error", "name and url are required"}});
          return;
        }
        // Built before repo is moved into the list, and used for the reply after the lock is
        // released.
        Json body = ToJson(repo);
        {
          std::lock_guard<std::mutex> lock(repos->mu);
          repos->list.push_back(std::move(repo));
        }
        Reply(response, 201, body);
      });
  routes.Route("GET", kRoute,
               [repos, authenticate](const HttpRequest& request,
                                     HttpResponse& response) {
                 if (!authenticate(request, response)) return;
                 Json list = Json::array();
                 // Held while copying, so a concurrent POST cannot reallocate the vector under the
                 // loop.
                 std::lock_guard<std::mutex> lock(repos->mu);
                 for (const auto& repo : repos->list)
                   list.push_back(ToJson(repo));
                 Reply(response, 200, list);
               });
}

}  // namespace onebox
