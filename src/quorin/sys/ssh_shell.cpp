#include "quorin/sys/ssh_shell.h"

#include <fcntl.h>
#include <libssh2.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "quorin/util/strings.h"

namespace quorin::sys {
namespace {

// Bounds of the steps before the shell runs; the shell itself may last.
constexpr int kConnectMillis = 15000;
constexpr long kHandshakeMillis = 30000;
constexpr char kTerminalType[] = "xterm-256color";

std::atomic<bool> window_changed{false};

void OnWindowChange(int) { window_changed = true; }

std::string Errno(const std::string& what) {
  std::string text = std::strerror(errno);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
  return what + ": " + text;
}

std::string SessionError(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  libssh2_session_last_error(session, &message, nullptr, 0);
  return message != nullptr ? message : "unknown error";
}

std::string HostPort(const SshShellRequest& r) {
  return r.address + ":" + std::to_string(r.port);
}

// The host as OpenSSH records it.
std::string KnownHostName(const SshShellRequest& r) {
  return r.port == 22 ? r.address
                      : "[" + r.address + "]:" + std::to_string(r.port);
}

Result<int> Dial(const SshShellRequest& r) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(r.port);
  int rc = ::getaddrinfo(r.address.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return MakeError("dial tcp " + HostPort(r) + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found,
                                                            &::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, kConnectMillis);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (ready == 1 && error == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    last = ready == 0 ? "connection timed out" : std::strerror(error);
    ::close(fd);
  }
  return MakeError("dial tcp " + HostPort(r) + ": " + last);
}

int KnownHostKeyBits(int host_key_type) {
  switch (host_key_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

const char* KeyTypeName(int host_key_type) {
  switch (host_key_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return "RSA";
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return "DSA";
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return "ED25519";
    default:
      return "ECDSA";
  }
}

// Appends one line under a lock; earlier lines are never rewritten.
Error AppendKnownHost(const std::string& path, const std::string& line) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) ::mkdir(path.substr(0, slash).c_str(), 0700);
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError(Errno("open " + path));
  ::flock(fd, LOCK_EX);
  // A file not ending in a newline must not glue two entries together.
  struct stat info {};
  std::string text = line;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    char last = '\n';
    int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rd >= 0) {
      if (::pread(rd, &last, 1, info.st_size - 1) != 1) last = '\n';
      ::close(rd);
    }
    if (last != '\n') text = "\n" + text;
  }
  Error error;
  if (::write(fd, text.data(), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    error = MakeError(Errno("write " + path));
  }
  ::close(fd);
  return error;
}

Error CheckHostKey(LIBSSH2_SESSION* session, const SshShellRequest& r) {
  size_t key_length = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
  if (key == nullptr)
    return MakeError("ssh: " + HostPort(r) + " sent no host key");
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session);
  if (hosts == nullptr) return MakeError("ssh: cannot read known hosts");
  std::unique_ptr<LIBSSH2_KNOWNHOSTS, decltype(&libssh2_knownhost_free)> guard(
      hosts, &libssh2_knownhost_free);
  if (::access(r.known_hosts.c_str(), F_OK) == 0 &&
      libssh2_knownhost_readfile(hosts, r.known_hosts.c_str(),
                                 LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
    return MakeError("ssh: cannot read " + r.known_hosts + ": " +
                     SessionError(session));
  }
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                   KnownHostKeyBits(key_type);
  const int check = libssh2_knownhost_checkp(hosts, r.address.c_str(), r.port,
                                             key, key_length, mask, nullptr);
  if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH) return nullptr;
  const std::string host = KnownHostName(r);
  if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
    return MakeError("ssh: the host key of " + host +
                     " differs from the one recorded in " + r.known_hosts +
                     "; not connecting (the host may be impersonated)");
  }
  if (check != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
    return MakeError("ssh: cannot check the host key of " + host);
  }
  const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
  std::string fingerprint =
      hash != nullptr ? util::Base64Encode(std::string_view(hash, 32)) : "";
  while (!fingerprint.empty() && fingerprint.back() == '=')
    fingerprint.pop_back();
  if (!r.accept_new_host ||
      !r.accept_new_host(host, std::string(KeyTypeName(key_type)) +
                                   " key fingerprint is SHA256:" + fingerprint +
                                   ".")) {
    return MakeError("ssh: host key of " + host + " not accepted");
  }
  libssh2_knownhost* entry = nullptr;
  if (libssh2_knownhost_addc(hosts, host.c_str(), nullptr, key, key_length,
                             nullptr, 0, mask, &entry) != 0) {
    return MakeError("ssh: cannot record the host key of " + host);
  }
  char line[8192];
  size_t length = 0;
  if (libssh2_knownhost_writeline(hosts, entry, line, sizeof line, &length,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
    return MakeError("ssh: cannot record the host key of " + host);
  }
  return AppendKnownHost(r.known_hosts, std::string(line, length));
}

struct RawTerminal {
  termios saved{};
  bool active = false;
  ~RawTerminal() {
    if (active) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
};

bool WriteAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

// Copies the terminal to the channel and the channel back until the remote
// shell ends. Errors here are not reported: the shell has run.
void Pump(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, int socket) {
  libssh2_session_set_blocking(session, 0);
  char buffer[16384];
  bool stdin_open = true;
  for (;;) {
    if (window_changed.exchange(false)) {
      winsize size{};
      if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0) {
        libssh2_channel_request_pty_size(channel, size.ws_col, size.ws_row);
      }
    }
    bool progressed = false;
    for (int stream : {0, SSH_EXTENDED_DATA_STDERR}) {
      ssize_t n =
          libssh2_channel_read_ex(channel, stream, buffer, sizeof buffer);
      if (n > 0) {
        WriteAll(stream == 0 ? STDOUT_FILENO : STDERR_FILENO, buffer, n);
        progressed = true;
      } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
        return;
      }
    }
    if (libssh2_channel_eof(channel)) return;
    if (progressed) continue;
    pollfd fds[2] = {{socket, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int dir = libssh2_session_block_directions(session);
    if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) fds[0].events |= POLLOUT;
    if (::poll(fds, stdin_open ? 2 : 1, 1000) < 0 && errno != EINTR) return;
    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        stdin_open = false;
        continue;
      }
      ssize_t sent = 0;
      while (sent < n) {
        ssize_t w = libssh2_channel_write(channel, buffer + sent, n - sent);
        if (w == LIBSSH2_ERROR_EAGAIN) {
          pollfd out{socket, POLLOUT, 0};
          ::poll(&out, 1, 1000);
          continue;
        }
        if (w < 0) return;
        sent += w;
      }
    }
  }
}

}  // namespace

std::string EncodedTerminalModes() {
  std::string modes;
  auto add = [&modes](unsigned char opcode, uint32_t value) {
    modes += static_cast<char>(opcode);
    for (int shift = 24; shift >= 0; shift -= 8) {
      modes += static_cast<char>((value >> shift) & 0xff);
    }
  };
  add(53, 1);       // ECHO
  add(128, 14400);  // TTY_OP_ISPEED
  add(129, 14400);  // TTY_OP_OSPEED
  modes += '\0';    // TTY_OP_END
  return modes;
}

Error Libssh2Shell::OpenShell(const SshShellRequest& r) {
  if (r.private_key.find("PRIVATE KEY-----") == std::string::npos) {
    return MakeError("ssh: no key found");
  }
  static const int init = libssh2_init(0);
  if (init != 0) return MakeError("ssh: cannot start libssh2");

  Result<int> dialled = Dial(r);
  if (!dialled.ok()) return dialled.error();
  const int socket = dialled.value();
  std::unique_ptr<int, void (*)(int*)> close_socket(new int(socket),
                                                    [](int* fd) {
                                                      ::close(*fd);
                                                      delete fd;
                                                    });

  LIBSSH2_SESSION* session = libssh2_session_init();
  if (session == nullptr) return MakeError("ssh: cannot start a session");
  std::unique_ptr<LIBSSH2_SESSION, void (*)(LIBSSH2_SESSION*)> end_session(
      session, [](LIBSSH2_SESSION* s) {
        libssh2_session_set_blocking(s, 1);
        libssh2_session_disconnect(s, "bye");
        libssh2_session_free(s);
      });
  libssh2_session_set_timeout(session, kHandshakeMillis);
  if (libssh2_session_handshake(session, socket) != 0) {
    return MakeError("ssh: handshake with " + HostPort(r) +
                     " failed: " + SessionError(session));
  }
  if (Error error = CheckHostKey(session, r)) return error;
  if (libssh2_userauth_publickey_frommemory(
          session, r.user.data(), r.user.size(),
          r.public_key.empty() ? nullptr : r.public_key.data(),
          r.public_key.size(), r.private_key.data(), r.private_key.size(),
          nullptr) != 0) {
    return MakeError("ssh: unable to authenticate as " + r.user + " on " +
                     HostPort(r) + ": " + SessionError(session));
  }
  LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session);
  if (channel == nullptr) {
    return MakeError("ssh: cannot open a session channel on " + HostPort(r) +
                     ": " + SessionError(session));
  }
  std::unique_ptr<LIBSSH2_CHANNEL, decltype(&libssh2_channel_free)>
      free_channel(channel, &libssh2_channel_free);

  // TCSANOW, not TCSAFLUSH: what the user typed ahead goes to the shell.
  RawTerminal raw;
  if (::tcgetattr(STDIN_FILENO, &raw.saved) != 0)
    return MakeError(Errno("stdin"));
  termios changed = raw.saved;
  ::cfmakeraw(&changed);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &changed) != 0) {
    return MakeError(Errno("stdin"));
  }
  raw.active = true;
  winsize size{};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) {
    return MakeError(Errno("terminal size"));
  }
  const std::string modes = EncodedTerminalModes();
  if (libssh2_channel_request_pty_ex(
          channel, kTerminalType, sizeof kTerminalType - 1, modes.data(),
          modes.size(), size.ws_col, size.ws_row, 0, 0) != 0) {
    return MakeError("ssh: pseudo-terminal request refused: " +
                     SessionError(session));
  }
  struct sigaction action {
  }, previous{};
  action.sa_handler = &OnWindowChange;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, &previous);
  // The remote shell runs without a time bound: it ends when the user
  // leaves it. Its errors are not reported.
  libssh2_session_set_timeout(session, 0);
  if (libssh2_channel_shell(channel) == 0) Pump(session, channel, socket);
  ::sigaction(SIGWINCH, &previous, nullptr);
  libssh2_session_set_blocking(session, 1);
  libssh2_session_set_timeout(session, kHandshakeMillis);
  libssh2_channel_close(channel);
  return nullptr;
}

}  // namespace quorin::sys
