// The one HTTP form post behind every Conduit call.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "quorin/login/auth.h"
#include "quorin/login/store.h"
#include "quorin/review/conduit.h"
#include "quorin/review/conduit_parts.h"
#include "quorin/term/printer.h"
#include "quorin/util/settings.h"
#include "quorin/util/strings.h"

namespace quorin::review {
namespace {

std::chrono::milliseconds ConnectTimeout(const Environ& environ) {
  std::string text =
      settings::Get(environ, settings::Setting::CONDUIT_CONNECT_TIMEOUT_MS);
  try {
    return std::chrono::milliseconds(std::stoll(text));
  } catch (const std::exception&) {
    return std::chrono::milliseconds(std::stoll(
        settings::Default(settings::Setting::CONDUIT_CONNECT_TIMEOUT_MS)));
  }
}

std::chrono::milliseconds SmallCallTimeout(const Environ& environ) {
  return std::chrono::milliseconds(settings::GetPositive(
      environ, settings::Setting::HTTP_SMALL_CALL_TIMEOUT_MS));
}

bool IsLargeCall(const std::string& method) {
  return method == "differential.creatediff" || method == "file.upload" ||
         method == "file.download" || method == "differential.querydiffs";
}

// "30 s", or "1.5 s" for a bound that is not whole seconds.
std::string Seconds(std::chrono::milliseconds ms) {
  const long long n = ms.count();
  std::string text = std::to_string(n / 1000);
  if (n % 1000 != 0) {
    std::string rest = std::to_string(1000 + n % 1000).substr(1);
    while (rest.back() == '0') rest.pop_back();
    text += "." + rest;
  }
  return text + " s";
}

// "HTTP 413 Payload Too Large": the status a server refused the call with,
// which is all a user can act on (a body over the server's limit, a proxy
// that wants a login, a server error).
std::string StatusText(long status) {
  static const std::map<long, const char*> kReasons = {
      {301, "Moved Permanently"},
      {302, "Found"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Payload Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  std::string text = "HTTP " + std::to_string(status);
  auto reason = kReasons.find(status);
  if (reason != kReasons.end()) text += std::string(" ") + reason->second;
  return text;
}

// What tells one state of the login store file from another: a rewrite
// (always atomic, so a new inode) or an edit in place changes it. Not the
// change time: reading the store narrows its mode, which sets that time.
struct StoreState {
  std::string path;
  const Environ* environ = nullptr;  // the store is decoded in its light
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const StoreState& o) const {
    return path == o.path && environ == o.environ && device == o.device &&
           inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

std::optional<StoreState> StateOf(const Seams& seams) {
  StoreState state;
  state.path = login::QuorinrcPath(seams);
  state.environ = seams.environ;
  struct stat st;
  if (::stat(state.path.c_str(), &st) != 0) return std::nullopt;
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.size = st.st_size;
  state.modified = st.st_mtim;
  return state;
}

struct CachedAuth {
  StoreState state;
  login::Auth auth;
};

}  // namespace

login::Auth conduitAuth(Seams& seams) {
  static std::mutex mutex;
  static std::optional<CachedAuth> cached;
  std::optional<StoreState> state = StateOf(seams);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (state && cached && cached->state == *state) {
      // As reading the store would: the terminal acts in the login's
      // environment.
      seams.env = cached->auth.Env.String();
      return cached->auth;
    }
  }
  // Taken before the read, the state can only be older than what was read:
  // a change in between makes the next call read again.
  login::Auth auth = login::GetAuthOrDie(seams);
  std::lock_guard<std::mutex> lock(mutex);
  if (state) {
    cached = CachedAuth{*state, auth};
  } else {
    cached.reset();
  }
  return auth;
}

std::string callMethod(Seams& seams, const std::string& method,
                       const Params& params) {
  HttpRequest request =
      conduitRequest(conduitAuth(seams), *seams.environ, method, params);
  return conduitAnswer(seams, method, request, seams.http->Send(request));
}

std::string callMethod(Seams& seams, const std::string& method,
                       const Params& params, const StreamedParam& streamed) {
  HttpRequest request = conduitRequest(conduitAuth(seams), *seams.environ,
                                       method, params, &streamed);
  return conduitAnswer(seams, method, request, seams.http->Send(request));
}

namespace {

// A form body with one value read while it is sent: `head` ends with that
// value's name and "=", `tail` holds the fields after it.
struct StreamedForm {
  std::string head, tail;
  std::function<HttpBodySource::Reader()> open_value;
};

HttpBodySource::Reader ReadForm(std::shared_ptr<const StreamedForm> form) {
  struct State {
    size_t head_at = 0, tail_at = 0;
    HttpBodySource::Reader value;
    bool value_done = false;
  };
  auto state = std::make_shared<State>();
  state->value = form->open_value();
  return [form, state](char* out, size_t capacity) -> int64_t {
    size_t written = 0;
    auto copy = [&](const std::string& text, size_t& at) {
      const size_t n = std::min(capacity - written, text.size() - at);
      std::memcpy(out + written, text.data() + at, n);
      at += n;
      written += n;
    };
    copy(form->head, state->head_at);
    while (!state->value_done && written < capacity) {
      const int64_t got = state->value(out + written, capacity - written);
      if (got < 0) return -1;
      state->value_done = got == 0;
      written += static_cast<size_t>(got);
    }
    if (state->value_done) copy(form->tail, state->tail_at);
    return static_cast<int64_t>(written);
  };
}

}  // namespace

HttpRequest conduitRequest(const login::Auth& auth, const Environ& environ,
                           const std::string& method, const Params& params,
                           const StreamedParam* streamed) {
  // The token travels in the form body, which Conduit reads like the query
  // string; in the address it would end up in server and proxy logs. The
  // fields go in name order, the token among them in its place (replacing
  // a parameter of its name); values are escaped from where they are, as
  // one can be a diff of megabytes. A streamed value takes its place in
  // that order too, the body around it kept apart.
  static const std::string kTokenName = "api.token";
  std::string body, head;
  bool first = true;
  auto add = [&](const std::string& name, const std::string* value) {
    if (!first) body += '&';
    first = false;
    util::AppendFormEscaped(body, name);
    body += '=';
    if (value) {
      util::AppendFormEscaped(body, *value);
    } else {
      head = std::move(body);
      body.clear();
    }
  };
  Params fields;
  const Params* all = &params;
  if (streamed) {
    fields = params;
    fields[streamed->name] = "";
    all = &fields;
  }
  bool token_sent = false;
  for (const auto& [name, value] : *all) {
    if (!token_sent && kTokenName <= name) {
      add(kTokenName, &auth.Token);
      token_sent = true;
      if (name == kTokenName) continue;
    }
    if (streamed && name == streamed->name) {
      add(name, nullptr);
    } else if (value) {
      add(name, &*value);
    }
  }
  if (!token_sent) add(kTokenName, &auth.Token);

  HttpRequest request;
  request.method = "POST";
  request.url = login::TeamURL(auth, {"api", method});
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  if (streamed) {
    auto form = std::make_shared<StreamedForm>();
    form->head = std::move(head);
    form->tail = std::move(body);
    form->open_value = streamed->open_form;
    HttpBodySource source;
    source.length = static_cast<int64_t>(form->head.size() + form->tail.size() +
                                         streamed->form_size);
    source.open = [form] { return ReadForm(form); };
    request.body_source = std::move(source);
  } else {
    request.body = std::move(body);
  }
  // Calls that carry or fetch a diff or a file can be large: they end by
  // the transport's low-speed limit instead. Every other call is small and
  // must not hold the run on a server that accepted and never answers.
  request.connect_timeout = ConnectTimeout(environ);
  if (!streamed && !IsLargeCall(method)) {
    request.timeout = SmallCallTimeout(environ);
  }
  request.follow_redirects = false;  // the body carries the API token
  return request;
}

std::string conduitAnswer(Seams& seams, const std::string& method,
                          const HttpRequest& request, HttpResponse response) {
  if (response.error) {
    // The server, what went wrong and the bound that applied, so that the
    // user can tell a slow server from a dead one.
    const std::chrono::milliseconds limit = request.timeout;
    const std::string bound =
        limit.count() > 0
            ? "Calls of this kind may take " + Seconds(limit) +
                  " (VELMORA_HTTP_SMALL_CALL_TIMEOUT_MS)."
            : "Large calls end when the server sends or takes less than "
              "VELMORA_HTTP_LOW_SPEED_LIMIT bytes a second for "
              "VELMORA_HTTP_LOW_SPEED_TIME_S seconds.";
    term::Fatalln(seams,
                  {"Failed to call API " + method + ".", request.url + ":",
                   ErrorText(response.error) + ".", bound});
  }
  if (response.status < 200 || response.status > 299) {
    // The status and the address follow the usual words, so that the user
    // sees why and from whom; the body stays unread.
    term::Fatalln(seams, {"Failed to connect server",
                          "(" + request.url + " answered " +
                              StatusText(response.status) + ")"});
  }
  return std::move(response.body);
}

}  // namespace quorin::review
