#include "onebox/conduit/conduit_server.h"

#include <httplib.h>

#include <string_view>

#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/form.h"
#include "onebox/conduit/method.h"
#include "onebox/endpoints.h"

namespace onebox::conduit {
namespace {

constexpr char kRoute[] = R"(/api/([^/]+))";
constexpr char kFormType[] = "application/x-www-form-urlencoded";

// Fields of the query string, then of the body. The body is read as a form
// also when no content type is declared, because some clients post their
// form without one.
FormFields RequestFields(const httplib::Request& request) {
  FormFields fields;
  size_t query = request.target.find('?');
  if (query != std::string::npos) {
    fields = ParseForm(std::string_view(request.target).substr(query + 1));
  }
  const std::string type = request.get_header_value("Content-Type");
  if (type.empty() || type.rfind(kFormType, 0) == 0) {
    FormFields body = ParseForm(request.body);
    fields.insert(fields.end(), body.begin(), body.end());
  }
  return fields;
}

}  // namespace

ConduitServer::ConduitServer(State* state, std::string team_id,
                             const Endpoints* endpoints)
    : dispatcher_(std::make_unique<Dispatcher>(AllMethods(), state,
                                               std::move(team_id))),
      endpoints_(endpoints) {}

ConduitServer::~ConduitServer() = default;

void ConduitServer::Mount(httplib::Server& server) const {
  auto handle = [this](const httplib::Request& request,
                       httplib::Response& response) {
    const std::string base_url =
        "http://" + Endpoints::HostPort(endpoints_->http_port.load());
    Json answer = dispatcher_->Handle(request.matches[1].str(),
                                      RequestFields(request), base_url);
    response.status = 200;
    // Bytes that are not UTF-8 (from a request) must not abort the answer.
    response.set_content(
        answer.dump(-1, ' ', false, Json::error_handler_t::replace),
        "application/json");
  };
  server.Post(kRoute, handle);
  server.Get(kRoute, handle);
}

}  // namespace onebox::conduit
