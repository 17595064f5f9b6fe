#ifndef ONEBOX_CONDUIT_CONDUIT_SERVER_H_
#define ONEBOX_CONDUIT_CONDUIT_SERVER_H_

#include <memory>
#include <string>

namespace onebox {
class HttpServer;
class State;
struct Endpoints;
}  // namespace onebox

namespace onebox::conduit {

class Dispatcher;

// The team's Conduit API: POST (or GET) /api/<method>, with the parameters
// as a form in the body or the query string. Every answer is HTTP 200 with a
// JSON envelope; failures are told by its "error_code", as Phabricator does.
// A body over the server's limit gets HTTP 413 with such an envelope.
class ConduitServer {
 public:
  ConduitServer(State* state, std::string team_id, const Endpoints* endpoints);
  ConduitServer(const ConduitServer&) = delete;
  ConduitServer& operator=(const ConduitServer&) = delete;
  ~ConduitServer();

  // Adds the routes to `server`, which must not outlive this object.
  void Mount(HttpServer& server) const;

 private:
  std::unique_ptr<Dispatcher> dispatcher_;
  const Endpoints* endpoints_;
};

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_CONDUIT_SERVER_H_
