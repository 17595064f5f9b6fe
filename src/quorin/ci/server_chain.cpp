/*
 * Fetches the certificate chain an HTTPS server presents and decides separately whether that chain
 * is trusted. FetchChain follows redirects by calling GetOnce per hop, and one deadline covers all
 * hops; GetOnce splits the address, connects, shakes hands, copies the chain and reads just enough
 * of the answer to see a redirect. Sockets are non-blocking, so connecting and each SSL call go
 * through WaitFor. Certificates leave as ChainCert values whose PEM text is self-contained, which
 * lets ChainTrusted rebuild and verify them after the connection is gone.
 */
#include "quorin/ci/server_chain.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "quorin/ci/addresses.h"
#include "quorin/util/strings.h"

namespace quorin::ci {
namespace {

using Clock = std::chrono::steady_clock;

// Turns an OpenSSL free function into a deleter type. The function is a template argument, so the
// smart pointers carry no extra state, and unique_ptr does not call it for null.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ctx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX,
                                 Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Owns a descriptor, with -1 meaning none. A copy would close the same descriptor twice, so
// ownership is handed over by swapping the fd field.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// ASN1_TIME_to_tm yields UTC, which is why the zone suffix can be fixed text. A time that cannot
// be parsed becomes an empty string.
std::string GoTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buffer;
}

// Copies everything out of the certificate and takes no ownership, so the result stays valid after
// the SSL object or X509 is freed.
ChainCert Describe(X509* x) {
  ChainCert c;
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the bytes must be copied before bio is
  // destroyed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  c.pem.assign(data, static_cast<size_t>(n));
  X509_NAME* subject = X509_get_subject_name(x);
  // Starting from -1 searches from the first entry, so the first common name wins when the subject
  // has several.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    ASN1_STRING* value =
        X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    // Allocates utf8 on success and returns a negative length on failure, where utf8 stays null
    // and freeing it does nothing.
    const int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len >= 0) c.common_name.assign(reinterpret_cast<char*>(utf8), len);
    OPENSSL_free(utf8);
  }
  // Returns a decoded copy that must be freed below, or null when the certificate has no such
  // extension.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      c.dns_names.emplace_back(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          ASN1_STRING_length(s));
    } else if (name->type == GEN_IPADD && name->d.iPAddress->length == 4) {
      // Only four-byte addresses get here; a sixteen-byte IPv6 entry is left out of the list.
      const unsigned char* b = name->d.iPAddress->data;
      c.ips.push_back(FormatIPv4({b[0], b[1], b[2], b[3]}));
    }
  }
  GENERAL_NAMES_free(names);
  c.not_before = GoTime(X509_get0_notBefore(x));
  c.not_after = GoTime(X509_get0_notAfter(x));
  return c;
}

Error ServerError(const std::string& url, const std::string& what) {
  return MakeError("Get " + url + ": " + what);
}

// Waits for `events` on `fd` until `deadline`; false on time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Recomputed on every pass so that a signal interrupting poll does not restart the full wait.
    // The cast rounds down, so less than one millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // Also true when poll reports an error or hang-up, so the caller still has to learn the
    // outcome from SO_ERROR or from its next SSL call.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Result<std::pair<std::string, std::string>> HttpsHostPort(
    const std::string& url) {
  const std::string prefix = "https://";
  if (url.compare(0, prefix.size(), prefix) != 0) {
    return MakeError("the Jenkins address " + url +
                     " is not an https:// address");
  }
  std::string authority = url.substr(prefix.size());
  // Without a path, query or fragment the search gives npos and substr keeps the whole text.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info goes before the port is looked for, since it may hold a colon itself. Cutting at the
  // last @ turns "user:p@ss@host:8443" into "host:8443".
  if (authority.find('@') != std::string::npos) {
    authority = authority.substr(authority.rfind('@') + 1);
  }
  std::string host = authority;
  std::string port = "443";
  // Colons inside brackets belong to an IPv6 literal, so "[::1]:8443" gives host "::1" and port
  // "8443".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return MakeError("bad address " + url);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':');
             colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // A colon with nothing after it is refused here and does not fall back to 443.
  if (host.empty() || port.empty() ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return MakeError("bad address " + url);
  }
  return std::make_pair(host, port);
}

namespace {

// Waits until an SSL call that asked for more I/O may go on; false on an
// error or when the deadline passed.
bool Retry(SSL* ssl, int fd, int rc, Clock::time_point deadline) {
  // The direction to wait for comes from OpenSSL, not from the call made, because TLS may need to
  // read during a write or write during a read.
  const int why = SSL_get_error(ssl, rc);
  if (why == SSL_ERROR_WANT_READ) return WaitFor(fd, POLLIN, deadline);
  if (why == SSL_ERROR_WANT_WRITE) return WaitFor(fd, POLLOUT, deadline);
  return false;
}

// The fallback remains when OpenSSL queued no error, as can happen when the peer just drops the
// connection.
std::string SslErrorText(const char* fallback) {
  char text[256];
  std::snprintf(text, sizeof text, "%s", fallback);
  if (unsigned long e = ERR_peek_last_error()) {
    ERR_error_string_n(e, text, sizeof text);
  }
  return text;
}

struct Answer {
  std::vector<ChainCert> chain;
  int status = 0;
  std::string location;
};

// One GET over TLS without verifying the peer: the chain it presented and
// the status and Location of its answer.
Result<Answer> GetOnce(const std::string& url, Clock::time_point deadline) {
  auto hp = HttpsHostPort(url);
  if (!hp.ok()) return hp.error();
  const auto& [host, port] = hp.value();

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) return ServerError(url, ::gai_strerror(gai));
  Fd sock;
  std::string last_error = "no address";
  // Tries the addresses in resolver order and keeps the first that connects. A failed attempt is
  // closed when s leaves scope, and last_error holds the latest reason recorded.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd s;
    s.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    a->ai_protocol);
    if (s.fd < 0) continue;
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = std::strerror(errno);
        continue;
      }
      if (!WaitFor(s.fd, POLLOUT, deadline)) {
        last_error = "connection timed out";
        continue;
      }
      // Being writable only means the connection attempt has ended; SO_ERROR says whether it
      // succeeded.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) {
        last_error = std::strerror(so_error);
        continue;
      }
    }
    // Leaves -1 in s, so its destructor does not close the connected socket.
    std::swap(sock.fd, s.fd);
    break;
  }
  ::freeaddrinfo(found);
  if (sock.fd < 0) return ServerError(url, last_error);

  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr) return ServerError(url, "cannot set up TLS");
  // Verification is off only here, to show the chain to the user; trust is
  // decided by ChainTrusted and the user's answer.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  Ssl ssl(SSL_new(ctx.get()));
  // The descriptor still belongs to sock, which is declared earlier and so is closed after ssl has
  // been freed.
  SSL_set_fd(ssl.get(), sock.fd);
  // Server name indication carries DNS names and not IP literals, so an IPv4 host goes without it.
  IPv4 literal;
  if (!ParseIPv4(host, &literal)) {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry could make a plain
    // wait look like a failure.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    if (!Retry(ssl.get(), sock.fd, rc, deadline)) {
      return ServerError(url, Clock::now() >= deadline
                                  ? "TLS handshake timed out"
                                  : SslErrorText("TLS handshake failed"));
    }
  }
  Answer answer;
  // On the client side this list starts with the leaf. It is borrowed from ssl and must not be
  // freed here.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    answer.chain.push_back(Describe(sk_X509_value(chain, i)));
  }
  if (answer.chain.empty()) {
    return ServerError(url, "the server sent no certificate");
  }

  const std::string authority = url.substr(8, url.find_first_of("/?#", 8) - 8);
  std::string path = url.substr(8 + authority.size());
  if (path.empty() || path[0] != '/') path = "/" + path;
  path = path.substr(0, path.find('#'));
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: " + authority +
                              "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    ERR_clear_error();
    // When OpenSSL asks for a wait, sent is unchanged, so the next call repeats the same buffer
    // and length as OpenSSL requires.
    const int rc = SSL_write(ssl.get(), request.data() + sent,
                             static_cast<int>(request.size() - sent));
    if (rc > 0) {
      sent += static_cast<size_t>(rc);
    } else if (!Retry(ssl.get(), sock.fd, rc, deadline)) {
      return ServerError(url, "cannot send the request");
    }
  }
  // The header is all that matters; it is bounded in size too.
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ERR_clear_error();
    const int rc = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (rc > 0) {
      head.append(buffer, static_cast<size_t>(rc));
    } else if (SSL_get_error(ssl.get(), rc) == SSL_ERROR_ZERO_RETURN ||
               !Retry(ssl.get(), sock.fd, rc, deadline)) {
      break;
    }
  }
  if (head.compare(0, 5, "HTTP/") != 0 || head.find(' ') == std::string::npos) {
    return ServerError(url, Clock::now() >= deadline
                                ? "no answer in time"
                                : "the server did not answer over HTTP");
  }
  // For "HTTP/1.1 302 Found" the number after the first space gives 302. Text that is not a number
  // gives 0, which counts as no redirect.
  answer.status = std::atoi(head.c_str() + head.find(' ') + 1);
  for (const std::string& line : util::Split(head, '\n')) {
    if (line.size() > 9 && util::EqualFold(line.substr(0, 9), "location:")) {
      answer.location = util::TrimSpace(line.substr(9));
    }
  }
  return answer;
}

constexpr int kMaxRedirects = 10;

}  // namespace

Result<std::vector<ChainCert>> FetchChain(const std::string& url,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string current = url;
  // Hop 0 is the first request, so up to eleven requests are made and ten redirects followed.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    Result<Answer> answer = GetOnce(current, deadline);
    if (!answer.ok()) return answer.error();
    const int status = answer->status;
    const bool redirect = status == 301 || status == 302 || status == 303 ||
                          status == 307 || status == 308;
    // A redirect status without a Location ends the walk like a normal answer. The chain returned
    // is that of the last hop; those of earlier hops are dropped.
    if (!redirect || answer->location.empty()) {
      return std::move(answer->chain);
    }
    std::string next = answer->location;
    if (next[0] == '/') {
      const size_t path = current.find('/', 8);
      next = current.substr(0, path) + next;
    }
    if (util::StartsWith(next, "http://")) {
      return ServerError(
          url, "redirected to " + next + ", which does not answer over TLS");
    }
    current = next;
  }
  return ServerError(url, "stopped after 10 redirects");
}

Result<std::vector<ChainCert>> DescribePem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<ChainCert> certs;
  while (true) {
    Cert x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (x == nullptr) break;
    certs.push_back(Describe(x.get()));
  }
  // The read that ends the loop leaves an error in the thread's queue, which later OpenSSL calls
  // should not find.
  ERR_clear_error();
  if (certs.empty()) return MakeError("no certificate found");
  return certs;
}

// Expects the leaf first. Any failure gives false, including an unreadable roots file, so false
// does not always mean that verification itself refused the chain.
bool ChainTrusted(const Environ& environ, const std::vector<ChainCert>& chain) {
  if (chain.empty()) return false;
  std::vector<Cert> certs;
  for (const ChainCert& c : chain) {
    Bio bio(BIO_new_mem_buf(c.pem.data(), static_cast<int>(c.pem.size())));
    Cert x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (x == nullptr) return false;
    certs.push_back(std::move(x));
  }
  Store store(X509_STORE_new());
  // A file named here replaces the system's roots and is not added to them.
  const std::string roots = environ.GetOr("SSL_CERT_FILE");
  if (!roots.empty()) {
    if (X509_STORE_load_file(store.get(), roots.c_str()) != 1) return false;
  } else if (X509_STORE_set_default_paths(store.get()) != 1) {
    return false;
  }
  // For a chain of three, entries 1 and 2 go in. They only help to build a path and do not become
  // trusted roots. The stack borrows its pointers from certs, so only the stack itself is freed
  // afterwards.
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i)
    sk_X509_push(intermediates, certs[i].get());
  StoreCtx ctx(X509_STORE_CTX_new());
  bool ok = ctx != nullptr &&
            X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(),
                                intermediates) == 1 &&
            X509_verify_cert(ctx.get()) == 1;
  sk_X509_free(intermediates);
  ERR_clear_error();
  return ok;
}

}  // namespace quorin::ci
