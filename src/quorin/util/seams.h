#pragma once

// The seams through which commands reach the world: terminal streams, process
// exit, clock, environment variables, HTTP and gRPC channels. main() wires the
// real ones; tests hand in fakes. The bundle is passed explicitly to every
// command.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorin/util/error.h"

namespace grpc {
class Channel;
class ChannelCredentials;
class ChannelArguments;
}  // namespace grpc

namespace quorin {

// Ends the run. The real one unwinds to main (ExitRequest); a test double
// records the status and unwinds to the test harness.
class Exiter {
 public:
  virtual ~Exiter() = default;
  [[noreturn]] void Exit(int status) {
    End(status);
    std::abort();  // an End that returns is a bug of the seam
  }

 protected:
  virtual void End(int status) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
};

class Environ {
 public:
  virtual ~Environ() = default;
  virtual std::optional<std::string> Get(const std::string& name) const = 0;
  // The value, or "" when unset.
  std::string GetOr(const std::string& name) const {
    return Get(name).value_or("");
  }
};

class FileProbe {
 public:
  virtual ~FileProbe() = default;
  // True when `path` exists and is not a directory.
  virtual bool ExistsNotDir(const std::string& path) const = 0;
  // True when `path` is a file this process may execute.
  virtual bool IsExecutable(const std::string& path) const = 0;
};

// One child process run to completion with its output captured.
struct ProcessRequest {
  // Program and arguments, passed as they are: no shell, no splitting.
  // A program name without "/" is looked up in PATH.
  std::vector<std::string> argv;
  std::string dir;    // working directory; empty means the current one
  std::string input;  // standard input; empty means /dev/null
  // Zero means no limit. When it passes, the child and every process below
  // it (git's ssh, say) are killed and the result says `timed_out`.
  std::chrono::milliseconds timeout{0};
  // Set by another thread to end the run early: the child and every process
  // below it are then killed as when the time limit passes (without
  // `timed_out`). Null: the run is never asked to stop.
  const std::atomic<bool>* stop = nullptr;
};

struct ProcessResult {
  Error error;      // the program could not be started
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
  bool timed_out = false;  // ended by the request's time limit
  bool ok() const { return !error && status == 0 && !timed_out; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult Run(const ProcessRequest& request) = 0;
  // Runs a program on the terminal's own standard input, output and error
  // (an editor, ssh) and returns its exit status.
  virtual Result<int> RunInteractive(const std::vector<std::string>& argv) = 0;
};

// TLS settings of one request beyond the system's trust store; PEM text.
struct HttpTls {
  std::string ca_pem;  // trusted instead of the system's CAs when set
  std::string client_cert_pem;
  std::string client_key_pem;
  bool insecure_skip_verify = false;
};

// A request body made while it is sent, for one too large to hold whole.
struct HttpBodySource {
  // Copies the next bytes, at most `capacity`, to `out`; returns how many,
  // 0 at the end, and -1 when the body cannot be made (the request then
  // fails).
  using Reader = std::function<std::int64_t(char* out, std::size_t capacity)>;
  // The exact length, sent ahead as the Content-Length.
  std::int64_t length = 0;
  // A reader from the first byte; called again when the body must be sent
  // again (a redirect, a connection that closed).
  std::function<Reader()> open;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
  // Sent instead of `body` when set.
  std::optional<HttpBodySource> body_source;
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  // Off for requests that carry credentials: a redirect would hand them to
  // whatever address it names.
  bool follow_redirects = true;
  // Called while the body arrives, with the bytes so far and the declared
  // length (0 when unknown).
  std::function<void(std::int64_t received, std::int64_t total)> progress;
  HttpTls tls;
};

struct HttpResponse {
  Error error;  // transport failure; status and body are then meaningless
  long status = 0;
  std::string body;
  // Header fields of the final answer, names in lower case.
  std::multimap<std::string, std::string> headers;
  // The first value of a header field (name in lower case), or "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse Send(const HttpRequest& request) = 0;
};

class ChannelFactory {
 public:
  virtual ~ChannelFactory() = default;
  virtual std::shared_ptr<grpc::Channel> Create(
      const std::string& target,
      const std::shared_ptr<grpc::ChannelCredentials>& credentials,
      const grpc::ChannelArguments& args) = 0;
};

// One interactive SSH shell on the terminal (`cluster ssh`).
struct SshShellRequest {
  std::string private_key;  // PEM or OpenSSH private key text
  std::string public_key;   // OpenSSH line; may be empty
  std::string address;
  int port = 22;
  std::string user;
  std::string known_hosts;  // the user's known-hosts file
  // Asked about a host key not yet recorded for the host ("addr" or
  // "[addr]:port"), shown by its type and SHA256 fingerprint. True accepts
  // it, and it is then recorded.
  std::function<bool(const std::string& host, const std::string& fingerprint)>
      accept_new_host;
};

class SshShell {
 public:
  virtual ~SshShell() = default;
  // Connects, checks the host key, logs in with the key, puts the terminal
  // into raw mode and runs the remote shell until it ends. An error means
  // the shell never started; the remote shell's own exit status is not
  // passed on.
  virtual Error OpenShell(const SshShellRequest& request) = 0;
};

// Opens a page in the user's web browser.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual Error Open(const std::string& url) = 0;
};

// Reads a secret typed at the terminal without echoing it, showing one "*"
// per character on `echo`.
class SecretReader {
 public:
  virtual ~SecretReader() = default;
  virtual Result<std::string> ReadSecret(std::ostream& echo) = 0;
};

// The usage record of one process run, sent as an analytics event when the
// current login agreed to it.
struct UsageTrace {
  std::string namespace_;  // team id of the current login
  bool enable = false;
  std::string command;      // e.g. "quorin cluster list"
  std::string status_code;  // code of the last platform status printed
  std::chrono::system_clock::time_point start_time{};
  std::chrono::system_clock::time_point end_time{};
  std::int64_t elapsed_ns = 0;
};

struct Seams {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  bool stdin_is_terminal = false;
  // Colour sequences are written only when standard output is a terminal.
  bool colour = false;
  // The environment the terminal layer acts in: from VELMORA_ENV at start,
  // then that of the current login once the login store yields it.
  std::string env;
  std::string home;
  // The process's current directory when it started; empty if unknown.
  std::string cwd;

  Exiter* exiter = nullptr;
  Clock* clock = nullptr;
  Environ* environ = nullptr;
  FileProbe* files = nullptr;
  ProcessRunner* processes = nullptr;
  HttpTransport* http = nullptr;
  ChannelFactory* channels = nullptr;
  BrowserOpener* browser = nullptr;
  SecretReader* secrets = nullptr;
  SshShell* ssh = nullptr;

  UsageTrace trace;
};

}  // namespace quorin
