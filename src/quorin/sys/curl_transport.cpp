#include "quorin/sys/curl_transport.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

#include "quorin/util/settings.h"
#include "quorin/util/trust.h"

namespace quorin::sys {
namespace {

// The few libcurl entry points we use, resolved from the shared library.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  bool loaded = false;
};

template <typename Fn>
bool Resolve(void* lib, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return *fn != nullptr;
}

const CurlApi& Api() {
  static CurlApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    // Lazy binding leaves the functions libcurl's ~30 libraries import to
    // their first call: a sixth fewer symbol lookups when loading, about
    // 0.3 ms of every command that checks for a release.
    void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return;
    api.loaded = Resolve(lib, "curl_global_init", &api.global_init) &&
                 Resolve(lib, "curl_easy_init", &api.easy_init) &&
                 Resolve(lib, "curl_easy_setopt", &api.easy_setopt) &&
                 Resolve(lib, "curl_easy_perform", &api.easy_perform) &&
                 Resolve(lib, "curl_easy_getinfo", &api.easy_getinfo) &&
                 Resolve(lib, "curl_easy_reset", &api.easy_reset) &&
                 Resolve(lib, "curl_easy_cleanup", &api.easy_cleanup) &&
                 Resolve(lib, "curl_easy_strerror", &api.easy_strerror) &&
                 Resolve(lib, "curl_slist_append", &api.slist_append) &&
                 Resolve(lib, "curl_slist_free_all", &api.slist_free_all);
    if (api.loaded) api.global_init(CURL_GLOBAL_DEFAULT);
  });
  return api;
}

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Keeps the header fields of the last answer: a redirect or a 100 Continue
// starts a new header block.
size_t AppendHeader(char* data, size_t size, size_t count, void* target) {
  auto* headers = static_cast<std::multimap<std::string, std::string>*>(target);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  const size_t first = value.find_first_not_of(" \t");
  const size_t last = value.find_last_not_of(" \t\r\n");
  value =
      first == std::string::npos ? "" : value.substr(first, last - first + 1);
  headers->emplace(std::move(name), std::move(value));
  return size * count;
}

int ReportProgress(void* request, curl_off_t total, curl_off_t received,
                   curl_off_t, curl_off_t) {
  static_cast<const HttpRequest*>(request)->progress(received, total);
  return 0;
}

constexpr long kUploadPiece = 512L << 10;

// The body of a request that has a source, as libcurl pulls it.
struct Upload {
  const HttpBodySource* source;
  HttpBodySource::Reader reader;
};

size_t ReadBody(char* out, size_t size, size_t count, void* target) {
  auto* upload = static_cast<Upload*>(target);
  const std::int64_t got = upload->reader(out, size * count);
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

// Only ever back to the start, to send the body again.
int RewindBody(void* target, curl_off_t offset, int origin) {
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  auto* upload = static_cast<Upload*>(target);
  upload->reader = upload->source->open();
  return CURL_SEEKFUNC_OK;
}

void SetBody(const CurlApi& curl, CURL* handle, const HttpRequest& request,
             Upload* upload) {
  if (request.body_source) {
    upload->source = &*request.body_source;
    upload->reader = request.body_source->open();
    curl.easy_setopt(handle, CURLOPT_READFUNCTION, &ReadBody);
    curl.easy_setopt(handle, CURLOPT_READDATA, upload);
    curl.easy_setopt(handle, CURLOPT_SEEKFUNCTION, &RewindBody);
    curl.easy_setopt(handle, CURLOPT_SEEKDATA, upload);
    // Large pieces: fewer calls into the source and fewer sends.
    curl.easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadPiece);
    // Known ahead: a Content-Length, never a chunked body, which some
    // servers refuse for a form.
    curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body_source->length));
    return;
  }
  curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
}

// libcurl copies blobs set with CURL_BLOB_COPY.
void SetBlob(const CurlApi& curl, CURL* handle, CURLoption option,
             const std::string& pem) {
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl.easy_setopt(handle, option, &blob);
}

void ApplyTls(const CurlApi& curl, CURL* handle, const HttpTls& tls) {
  if (!tls.ca_pem.empty())
    SetBlob(curl, handle, CURLOPT_CAINFO_BLOB, tls.ca_pem);
  if (!tls.client_cert_pem.empty()) {
    SetBlob(curl, handle, CURLOPT_SSLCERT_BLOB, tls.client_cert_pem);
    curl.easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.client_key_pem.empty()) {
    SetBlob(curl, handle, CURLOPT_SSLKEY_BLOB, tls.client_key_pem);
    curl.easy_setopt(handle, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (tls.insecure_skip_verify) {
    curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

}  // namespace

HttpLimits HttpLimitsFrom(const Environ& environ) {
  using settings::Setting;
  HttpLimits limits;
  limits.low_speed_limit = static_cast<long>(
      settings::GetPositive(environ, Setting::HTTP_LOW_SPEED_LIMIT));
  limits.low_speed_time = std::chrono::seconds(
      settings::GetPositive(environ, Setting::HTTP_LOW_SPEED_TIME_S));
  limits.ca_file = util::TrustBundlePath(environ);
  return limits;
}

HttpResponse CurlTransport::Send(const HttpRequest& request) {
  HttpResponse response;
  const CurlApi& curl = Api();
  if (!curl.loaded) {
    response.error =
        MakeError("cannot load libcurl: " +
                  std::string(::dlerror() ? ::dlerror() : "not found"));
    return response;
  }
  CURL* handle = static_cast<CURL*>(Acquire());
  if (!handle) {
    response.error = MakeError("cannot start an HTTP request");
    return response;
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl.slist_append(headers, (name + ": " + value).c_str());
  }
  // A body read from a source goes out only once the server agreed to take
  // it: a server that refuses it at the headers (413) and closes would
  // otherwise break the send, and its answer would be lost.
  if (request.body_source && request.headers.count("Expect") == 0) {
    headers = curl.slist_append(headers, "Expect: 100-continue");
  }
  curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION,
                   request.follow_redirects ? 1L : 0L);
  curl.easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_limit);
  curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(limits_.low_speed_time.count()));
  if (!limits_.ca_file.empty())
    curl.easy_setopt(handle, CURLOPT_CAINFO, limits_.ca_file.c_str());
  char detail[CURL_ERROR_SIZE] = {0};
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  Upload upload{};
  if (request.method == "POST") {
    curl.easy_setopt(handle, CURLOPT_POST, 1L);
    SetBody(curl, handle, request, &upload);
  } else if (request.method != "GET") {
    curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body_source) {  // PUT and PATCH carry a body too
      curl.easy_setopt(handle, CURLOPT_POST, 1L);
      SetBody(curl, handle, request, &upload);
    } else if (!request.body.empty()) {
      SetBody(curl, handle, request, &upload);
    }
  }
  if (headers) curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (request.timeout.count() > 0) {
    curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.timeout.count()));
  }
  if (request.connect_timeout.count() > 0) {
    curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  ApplyTls(curl, handle, request.tls);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &AppendHeader);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
  if (request.progress) {
    curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &ReportProgress);
    curl.easy_setopt(handle, CURLOPT_XFERINFODATA, &request);
    curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode code = curl.easy_perform(handle);
  if (code != CURLE_OK) {
    // The detail says which limit ended the call ("Operation too slow",
    // "timed out after"); the address says which server.
    response.error = MakeError(request.method + " " + request.url + ": " +
                               (detail[0] ? detail : curl.easy_strerror(code)));
  } else {
    curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  }
  if (headers) curl.slist_free_all(headers);
  Release(handle);
  return response;
}

CurlTransport::~CurlTransport() {
  if (idle_.empty()) return;
  const CurlApi& curl = Api();
  for (void* handle : idle_) curl.easy_cleanup(static_cast<CURL*>(handle));
}

// A handle keeps its connections open after a transfer; the next request to
// the same server reuses one instead of connecting (and shaking hands)
// again. The options of the previous request are cleared, its connections
// are not.
void* CurlTransport::Acquire() {
  const CurlApi& curl = Api();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      CURL* handle = static_cast<CURL*>(idle_.back());
      idle_.pop_back();
      curl.easy_reset(handle);
      return handle;
    }
  }
  return curl.easy_init();
}

void CurlTransport::Release(void* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(handle);
}

}  // namespace quorin::sys
