#include "onebox/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "onebox/connection_warden.h"
#include "onebox/endpoints.h"

namespace onebox {
namespace {

// A few threads, each with its own event loop: a slow handler holds up only
// the connections of its thread, a slow client none.
constexpr unsigned kThreads = 4;

// Room above the warden's connection count for connections it has closed
// but the event loops have not yet cleaned up.
unsigned SpareConnections(unsigned limit) { return limit / 4 + 16; }

// One request in flight, from its first line to its answer.
struct Exchange {
  HttpRequest request;
  bool headers_read = false;
  bool too_large = false;
};

// Called once the request line has arrived; what it returns is the
// request's context for the access handler.
void* BeginExchange(void* /*cls*/, const char* uri,
                    MHD_Connection* /*connection*/) {
  auto* exchange = new Exchange();
  const char* query = uri != nullptr ? std::strchr(uri, '?') : nullptr;
  if (query != nullptr) exchange->request.query = query + 1;
  return exchange;
}

ConnectionWarden::Connection* Tracked(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr
             ? static_cast<ConnectionWarden::Connection*>(info->socket_context)
             : nullptr;
}

void EndExchange(void* /*cls*/, MHD_Connection* connection, void** context,
                 MHD_RequestTerminationCode /*code*/) {
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
  if (ConnectionWarden::Connection* tracked = Tracked(connection)) {
    tracked->warden->Answered(tracked);
  }
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return text;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
              text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6,
              &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

void NotifyConnection(void* cls, MHD_Connection* connection,
                      void** socket_context,
                      MHD_ConnectionNotificationCode code) {
  auto* warden = static_cast<ConnectionWarden*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* address =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (fd == nullptr) return;
    *socket_context = warden->Opened(
        fd->connect_fd, AddressText(address ? address->client_addr : nullptr));
  } else if (*socket_context != nullptr) {
    warden->Closed(static_cast<ConnectionWarden::Connection*>(*socket_context));
    *socket_context = nullptr;
  }
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind /*kind*/, const char* key,
                         const char* value) {
  static_cast<HttpRequest*>(cls)->headers.emplace_back(
      key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

MHD_Result Send(MHD_Connection* connection, const HttpResponse& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()),
      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(
      connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

HttpResponse PlainAnswer(int status, std::string text) {
  HttpResponse answer;
  answer.Set(status, std::move(text) + "\n", "text/plain; charset=utf-8");
  return answer;
}

// The request is in (or refused at its headers): from here the connection is
// being answered, and its time is the handler's, not the client's.
MHD_Result SendFinal(MHD_Connection* connection, const HttpResponse& answer) {
  if (ConnectionWarden::Connection* tracked = Tracked(connection)) {
    tracked->warden->Answering(tracked);
  }
  return Send(connection, answer);
}

// Descriptors this server may give connections: the process also needs
// some for its database and gRPC side, and the onebox runs two of these.
unsigned ConnectionRoom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return ~0U;
  }
  const rlim_t usable = limit.rlim_cur > 256 ? (limit.rlim_cur - 256) / 3 : 16;
  return static_cast<unsigned>(std::min<rlim_t>(usable, ~0U));
}

// A declared length above the limit is refused before its body is read.
size_t DeclaredLength(const HttpRequest& request) {
  const std::string text = request.Header("Content-Length");
  if (text.empty()) return 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  return static_cast<size_t>(value);
}

HttpResponse Answer(const HttpServer& server, const HttpRequest& request,
                    bool too_large) {
  bool path_known = false;
  const HttpServer::RouteEntry* route =
      server.Find(request.method, request.path, &path_known);
  if (too_large) {
    if (route != nullptr && route->too_large) {
      HttpResponse answer;
      route->too_large(request, answer);
      return answer;
    }
    return PlainAnswer(
        413, "request body of " + std::to_string(request.body_length) +
                 " bytes exceeds the limit of " +
                 std::to_string(server.limits().max_body_bytes) + " bytes");
  }
  if (route == nullptr) {
    return path_known ? PlainAnswer(405, "method not allowed")
                      : PlainAnswer(404, "not found");
  }
  HttpResponse answer;
  route->handler(request, answer);
  return answer;
}

MHD_Result HandleRequest(void* cls, MHD_Connection* connection, const char* url,
                         const char* method, const char* /*version*/,
                         const char* upload_data, size_t* upload_data_size,
                         void** context) {
  const auto& server = *static_cast<const HttpServer*>(cls);
  auto* exchange = static_cast<Exchange*>(*context);
  if (exchange == nullptr) return MHD_NO;
  HttpRequest& request = exchange->request;
  const size_t limit = server.limits().max_body_bytes;

  if (!exchange->headers_read) {
    exchange->headers_read = true;
    request.method = method != nullptr ? method : "";
    request.path = url != nullptr ? url : "";
    MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader,
                              &request);
    const size_t declared = DeclaredLength(request);
    if (declared > limit) {
      // Answered at once; the body is never read and the connection closes.
      request.body_length = declared;
      return SendFinal(connection, Answer(server, request, /*too_large=*/true));
    }
    bool path_known = false;
    const HttpServer::RouteEntry* route =
        server.Find(request.method, request.path, &path_known);
    if (route != nullptr && route->reader) {
      request.body_reader = route->reader(request);
    }
    if (declared > 0 && !request.body_reader) request.body.reserve(declared);
    return MHD_YES;
  }

  if (*upload_data_size != 0) {
    request.body_length += *upload_data_size;
    if (request.body_length > limit) {
      exchange->too_large = true;
      std::string().swap(request.body);
      request.body_reader.reset();
    } else if (request.body_reader) {
      request.body_reader->Feed(
          std::string_view(upload_data, *upload_data_size));
    } else {
      request.body.append(upload_data, *upload_data_size);
    }
    *upload_data_size = 0;
    return MHD_YES;
  }

  if (exchange->too_large) request.body.clear();
  return SendFinal(connection, Answer(server, request, exchange->too_large));
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

HttpServer::HttpServer(HttpLimits limits) : limits_(limits) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Route(std::string method, std::string path,
                       HttpHandler handler, HttpHandler too_large,
                       BodyReaderFactory reader) {
  routes_.push_back(RouteEntry{std::move(method), std::move(path),
                               std::move(handler), std::move(too_large),
                               std::move(reader)});
}

const HttpServer::RouteEntry* HttpServer::Find(std::string_view method,
                                               std::string_view path,
                                               bool* path_known) const {
  *path_known = false;
  for (const RouteEntry& route : routes_) {
    const bool prefix = !route.path.empty() && route.path.back() == '/';
    const bool matches = prefix
                             ? path.substr(0, route.path.size()) == route.path
                             : path == route.path;
    if (!matches) continue;
    // HEAD is GET without the body, which libmicrohttpd leaves out.
    if (route.method == method || (method == "HEAD" && route.method == "GET")) {
      return &route;
    }
    *path_known = true;
  }
  return nullptr;
}

void HttpServer::UseTls(std::string cert_pem, std::string key_pem) {
  tls_cert_pem_ = std::move(cert_pem);
  tls_key_pem_ = std::move(key_pem);
}

bool HttpServer::Listen(int port, std::string* error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, Endpoints::kHost, &address.sin_addr);
  // Not MHD_USE_ERROR_LOG: a client that goes away mid-request is routine
  // here and would flood the onebox's log.
  const bool tls = !tls_cert_pem_.empty();
  if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    *error = "this libmicrohttpd has no TLS support";
    return false;
  }
  // The warden decides which connections stay; libmicrohttpd's own limit is
  // set above the warden's, so it never refuses a new caller first.
  const unsigned room = ConnectionRoom();
  ConnectionWarden::Limits warden_limits;
  warden_limits.request_time = std::chrono::seconds(limits_.request_seconds);
  warden_limits.max_connections = std::min(
      limits_.max_connections, room - std::min(room, SpareConnections(room)));
  warden_limits.max_connections =
      std::max<size_t>(warden_limits.max_connections, 1);
  warden_limits.max_per_address = limits_.max_connections_per_address;
  const auto warden_max = static_cast<unsigned>(warden_limits.max_connections);
  warden_ = std::make_unique<ConnectionWarden>(warden_limits);
  // The TLS options go last: with plain HTTP they are simply not passed.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | (tls ? MHD_USE_TLS : 0),
      0, nullptr, nullptr, &HandleRequest, this, MHD_OPTION_SOCK_ADDR, &address,
      MHD_OPTION_THREAD_POOL_SIZE, kThreads, MHD_OPTION_CONNECTION_TIMEOUT,
      limits_.request_seconds, MHD_OPTION_CONNECTION_LIMIT,
      warden_max + SpareConnections(warden_max), MHD_OPTION_LISTEN_BACKLOG_SIZE,
      1024U, MHD_OPTION_URI_LOG_CALLBACK, &BeginExchange, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &EndExchange, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, &NotifyConnection, warden_.get(),
      tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, tls_key_pem_.c_str(),
      MHD_OPTION_HTTPS_MEM_CERT, tls_cert_pem_.c_str(), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    warden_.reset();
    *error = "cannot listen for HTTP on " + Endpoints::HostPort(port);
    return false;
  }
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : port;
  return true;
}

void HttpServer::Stop() {
  if (daemon_ == nullptr) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  warden_.reset();  // after the daemon: it reports closes until it stops
}

}  // namespace onebox
