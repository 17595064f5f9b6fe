#include "onebox/conduit/conduit_server.h"

#include <memory>
#include <string_view>

#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/form.h"
#include "onebox/conduit/method.h"
#include "onebox/endpoints.h"
#include "onebox/http_server.h"

namespace onebox::conduit {
namespace {

constexpr char kRoute[] = "/api/";
constexpr char kFormType[] = "application/x-www-form-urlencoded";

// The body is read as a form also when no content type is declared,
// because some clients post their form without one.
bool IsForm(const HttpRequest& request) {
  const std::string type = request.Header("Content-Type");
  return type.empty() || type.rfind(kFormType, 0) == 0;
}

// Decodes a form body while it arrives: a diff's records are megabytes,
// and the client is still sending when their first part could be decoded.
class FormBodyReader : public BodyReader {
 public:
  void Feed(std::string_view piece) override { decoder_.Feed(piece); }
  FormFields Finish() { return decoder_.Finish(); }

 private:
  FormDecoder decoder_;
};

// Fields of the query string, then of the body.
FormFields RequestFields(const HttpRequest& request) {
  FormFields fields = ParseForm(request.query);
  if (IsForm(request)) {
    auto* reader = static_cast<FormBodyReader*>(request.body_reader.get());
    FormFields body = reader ? reader->Finish() : ParseForm(request.body);
    fields.insert(fields.end(), std::make_move_iterator(body.begin()),
                  std::make_move_iterator(body.end()));
  }
  return fields;
}

void Reply(HttpResponse& response, int status, const Json& answer) {
  // Bytes that are not UTF-8 (from a request) must not abort the answer.
  response.Set(status,
               answer.dump(-1, ' ', false, Json::error_handler_t::replace),
               "application/json");
}

}  // namespace

ConduitServer::ConduitServer(State* state, std::string team_id,
                             const Endpoints* endpoints)
    : dispatcher_(std::make_unique<Dispatcher>(AllMethods(), state,
                                               std::move(team_id))),
      endpoints_(endpoints) {}

ConduitServer::~ConduitServer() = default;

void ConduitServer::Mount(HttpServer& server) const {
  auto handle = [this](const HttpRequest& request, HttpResponse& response) {
    const std::string_view method =
        std::string_view(request.path).substr(sizeof(kRoute) - 1);
    if (method.empty() || method.find('/') != std::string_view::npos) {
      response.Set(404, "not found\n", "text/plain");
      return;
    }
    const std::string base_url =
        "http://" + Endpoints::HostPort(endpoints_->http_port.load());
    Reply(response, 200,
          dispatcher_->Handle(method, RequestFields(request), base_url));
  };
  // Conduit-shaped, so that clients show the reason; the HTTP status tells
  // clients that only look at the status.
  const size_t limit = server.limits().max_body_bytes;
  auto too_large = [limit](const HttpRequest& request, HttpResponse& response) {
    Reply(
        response, 413,
        ErrorEnvelope(kErrConduitCore, "Request body of " +
                                           std::to_string(request.body_length) +
                                           " bytes exceeds the limit of " +
                                           std::to_string(limit) + " bytes."));
  };
  auto reader = [](const HttpRequest& request) -> std::unique_ptr<BodyReader> {
    if (!IsForm(request)) return nullptr;
    return std::make_unique<FormBodyReader>();
  };
  server.Route("POST", kRoute, handle, too_large, reader);
  server.Route("GET", kRoute, handle, too_large);
}

}  // namespace onebox::conduit
