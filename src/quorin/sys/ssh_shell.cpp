#include "quorin/sys/ssh_shell.h"

#include <fcntl.h>
#include <libssh/libssh.h>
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

#include "quorin/util/files.h"
#include "quorin/util/known_hosts.h"
#include "quorin/util/ssh_shell_end.h"
#include "quorin/util/strings.h"

namespace quorin::sys {
namespace {

// Bounds of the steps before the shell runs; the shell itself may last.
constexpr int kConnectMillis = 15000;
constexpr long kHandshakeSeconds = 30;
constexpr char kTerminalType[] = "xterm-256color";
// As many tries as ssh gives for a passphrase.
constexpr int kPassphraseTries = 3;

std::atomic<bool> window_changed{false};

void OnWindowChange(int) { window_changed = true; }

std::string Errno(const std::string& what) {
  std::string text = std::strerror(errno);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
  return what + ": " + text;
}

std::string HostPort(const SshShellRequest& r) {
  return r.address + ":" + std::to_string(r.port);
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

Result<std::string> ReadKnownHosts(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
    return std::string();
  Result<std::string> text = util::ReadFile(path);
  if (!text.ok()) {
    return MakeError("ssh: cannot read " + path + ": " + text.error()->Text());
  }
  return text;
}

Result<std::string> ServerKeyBlob(ssh_session session,
                                  const SshShellRequest& r) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
    return MakeError("ssh: " + HostPort(r) + " sent no host key");
  }
  char* base64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &base64);
  ssh_key_free(key);
  std::optional<std::string> blob;
  if (rc == SSH_OK && base64 != nullptr) blob = util::Base64Decode(base64);
  ssh_string_free_char(base64);
  if (!blob || util::KeyBlobType(*blob).empty()) {
    return MakeError("ssh: cannot read the host key of " + HostPort(r));
  }
  return std::move(*blob);
}

Error CheckHostKey(ssh_session session, const SshShellRequest& r,
                   const std::string& known_hosts, const std::string& name) {
  Result<std::string> blob = ServerKeyBlob(session, r);
  if (!blob.ok()) return blob.error();
  const std::string type = util::KeyBlobType(blob.value());
  const std::string label = util::KeyTypeLabel(type);
  const util::HostKeyCheck check =
      util::CheckKnownHost(known_hosts, r.address, r.port, blob.value());
  const std::string where = r.known_hosts + ":" + std::to_string(check.line);
  switch (check.status) {
    case util::HostKeyStatus::kKnown:
      return nullptr;
    case util::HostKeyStatus::kRevoked:
      return MakeError("ssh: the " + label + " host key of " + name +
                       " is marked as revoked in " + where +
                       "; not connecting (a stolen key may be in use)");
    case util::HostKeyStatus::kChanged:
      return MakeError("ssh: the " + label + " host key of " + name +
                       " differs from the one recorded in " + where +
                       "; not connecting (the host may be impersonated). If "
                       "the host was reinstalled, remove that line and try "
                       "again");
    case util::HostKeyStatus::kUnknown:
      break;
  }
  const std::string fingerprint =
      label + " key fingerprint is " + util::KeyFingerprint(blob.value()) + ".";
  if (!r.accept_new_host || !r.accept_new_host(name, fingerprint)) {
    return MakeError("ssh: host key of " + name + " not accepted");
  }
  return AppendKnownHost(r.known_hosts,
                         util::KnownHostLine(name, blob.value()));
}

using KeyPtr =
    std::unique_ptr<std::remove_pointer_t<ssh_key>, decltype(&ssh_key_free)>;

Result<KeyPtr> ImportPrivateKey(const SshShellRequest& r,
                                const PassphraseAsker& passphrase) {
  if (r.private_key.find("PRIVATE KEY-----") == std::string::npos) {
    return MakeError("ssh: cannot use the private key for " + r.user + "@" +
                     HostPort(r) +
                     ": it is not a private key (no \"PRIVATE KEY\" block)");
  }
  const std::string owner = r.user + "@" + HostPort(r);
  if (!PrivateKeyIsEncrypted(r.private_key)) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(r.private_key.c_str(), nullptr, nullptr,
                                      nullptr, &key) != SSH_OK) {
      return MakeError("ssh: cannot use the private key for " + owner +
                       ": its type or format is not supported, or it is "
                       "damaged");
    }
    return KeyPtr(key, &ssh_key_free);
  }
  if (!passphrase) {
    return MakeError("ssh: the private key for " + owner +
                     " is encrypted and there is no way to ask for its "
                     "passphrase");
  }
  for (int attempt = 0; attempt < kPassphraseTries; ++attempt) {
    Result<std::string> secret =
        passphrase("Enter passphrase for the key of " + owner + ": ");
    if (!secret.ok()) {
      return MakeError("ssh: the private key for " + owner +
                       " is encrypted: " + secret.error()->Text());
    }
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(r.private_key.c_str(),
                                      secret.value().c_str(), nullptr, nullptr,
                                      &key) == SSH_OK) {
      return KeyPtr(key, &ssh_key_free);
    }
  }
  return MakeError("ssh: cannot use the private key for " + owner +
                   ": wrong passphrase (" + std::to_string(kPassphraseTries) +
                   " tries)");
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

enum class PumpEnd { kChannelEnded, kConnectionLost };

// Copies the terminal to the channel and the channel back until the remote
// shell ends or the connection is lost.
PumpEnd Pump(ssh_session session, ssh_channel channel) {
  char buffer[16384];
  bool stdin_open = true;
  for (;;) {
    if (window_changed.exchange(false)) {
      winsize size{};
      if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0) {
        ssh_channel_change_pty_size(channel, size.ws_col, size.ws_row);
      }
    }
    bool progressed = false;
    for (int is_stderr : {0, 1}) {
      const int n = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer,
                                                 is_stderr);
      if (n > 0) {
        WriteAll(is_stderr ? STDERR_FILENO : STDOUT_FILENO, buffer, n);
        progressed = true;
      } else if (n == SSH_ERROR) {
        return ssh_is_connected(session) ? PumpEnd::kChannelEnded
                                         : PumpEnd::kConnectionLost;
      }
    }
    if (progressed) continue;
    if (!ssh_is_connected(session)) return PumpEnd::kConnectionLost;
    if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) {
      return PumpEnd::kChannelEnded;
    }
    pollfd fds[2] = {{ssh_get_fd(session), POLLIN, 0},
                     {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, stdin_open ? 2 : 1, 1000) < 0 && errno != EINTR) {
      return PumpEnd::kConnectionLost;
    }
    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        stdin_open = false;
        ssh_channel_send_eof(channel);
        continue;
      }
      if (ssh_channel_write(channel, buffer, static_cast<uint32_t>(n)) ==
          SSH_ERROR) {
        return ssh_is_connected(session) ? PumpEnd::kChannelEnded
                                         : PumpEnd::kConnectionLost;
      }
    }
  }
}

}  // namespace

bool PrivateKeyIsEncrypted(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") !=
          std::string_view::npos ||
      text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
    return true;
  }
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return false;
  const size_t body = begin + kBegin.size();
  const size_t end = text.find(kEnd, body);
  if (end == std::string_view::npos) return false;
  std::string base64;
  for (char c : text.substr(body, end - body)) {
    if (!std::isspace(static_cast<unsigned char>(c))) base64 += c;
  }
  const std::optional<std::string> blob = util::Base64Decode(base64);
  // "openssh-key-v1\0", then the cipher's name as an SSH string.
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!blob || blob->size() < kMagic.size() + 4 ||
      std::string_view(*blob).substr(0, kMagic.size()) != kMagic) {
    return false;
  }
  size_t length = 0;
  for (size_t i = kMagic.size(); i < kMagic.size() + 4; ++i) {
    length = (length << 8) | static_cast<unsigned char>((*blob)[i]);
  }
  const std::string_view cipher =
      std::string_view(*blob).substr(kMagic.size() + 4, length);
  return cipher != "none";
}

std::string HostKeyAlgorithms(const std::vector<std::string>& known_types) {
  static const std::vector<std::pair<std::string, std::string>> kByType = {
      {"ssh-ed25519", "ssh-ed25519"},
      {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
      {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
      {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
      {"ssh-rsa", "rsa-sha2-512,rsa-sha2-256"},
  };
  std::vector<std::string> first, rest;
  for (const auto& [type, algorithms] : kByType) {
    bool known = false;
    for (const std::string& t : known_types) known = known || t == type;
    (known ? first : rest).push_back(algorithms);
  }
  for (const std::string& r : rest) first.push_back(r);
  return util::Join(first, ",");
}

Error LibsshShell::OpenShell(const SshShellRequest& r) {
  Result<KeyPtr> key = ImportPrivateKey(r, passphrase_);
  if (!key.ok()) return key.error();
  const std::string name = util::KnownHostName(r.address, r.port);
  Result<std::string> known_hosts = ReadKnownHosts(r.known_hosts);
  if (!known_hosts.ok()) return known_hosts.error();

  Result<int> dialled = Dial(r);
  if (!dialled.ok()) return dialled.error();
  const int socket = dialled.value();
  std::unique_ptr<int, void (*)(int*)> close_socket(new int(socket),
                                                    [](int* fd) {
                                                      ::close(*fd);
                                                      delete fd;
                                                    });
  ssh_session session = ssh_new();
  if (session == nullptr) return MakeError("ssh: cannot start a session");
  std::unique_ptr<std::remove_pointer_t<ssh_session>, void (*)(ssh_session)>
      end_session(session, [](ssh_session s) {
        ssh_disconnect(s);
        ssh_free(s);
      });
  // Only what this request says counts: no ~/.ssh/config, no known_hosts
  // read by libssh (ours is read above), no agent.
  const int no = 0;
  const long timeout = kHandshakeSeconds;
  const std::string algorithms = HostKeyAlgorithms(
      util::KnownHostKeyTypes(known_hosts.value(), r.address, r.port));
  const socket_t fd = socket;
  if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_HOST, r.address.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_PORT, &r.port) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_USER, r.user.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") !=
          SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) !=
          SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    return MakeError("ssh: cannot set up the session: " +
                     std::string(ssh_get_error(session)));
  }
  // The session closes the socket from now on.
  close_socket.release();
  if (ssh_connect(session) != SSH_OK) {
    return MakeError("ssh: handshake with " + HostPort(r) +
                     " failed: " + ssh_get_error(session));
  }
  if (Error error = CheckHostKey(session, r, known_hosts.value(), name)) {
    return error;
  }
  const int auth = ssh_userauth_publickey(session, nullptr, key.value().get());
  if (auth != SSH_AUTH_SUCCESS) {
    const std::string reason = auth == SSH_AUTH_DENIED
                                   ? "the server did not accept the key (" +
                                         std::string(ssh_key_type_to_char(
                                             ssh_key_type(key.value().get()))) +
                                         ")"
                                   : std::string(ssh_get_error(session));
    return MakeError("ssh: unable to authenticate as " + r.user + " on " +
                     HostPort(r) + ": " + reason);
  }
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
    if (channel != nullptr) ssh_channel_free(channel);
    return MakeError("ssh: cannot open a session channel on " + HostPort(r) +
                     ": " + ssh_get_error(session));
  }
  std::unique_ptr<std::remove_pointer_t<ssh_channel>, void (*)(ssh_channel)>
      free_channel(channel, [](ssh_channel c) {
        ssh_channel_close(c);
        ssh_channel_free(c);
      });

  // TCSANOW, not TCSAFLUSH: what the user typed ahead goes to the shell.
  RawTerminal raw;
  if (::tcgetattr(STDIN_FILENO, &raw.saved) != 0) {
    return MakeError(Errno("stdin"));
  }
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
  // libssh 0.10 sends no terminal modes: the remote pty starts with the
  // server's defaults, which have echo on (OpenSSH's do).
  if (ssh_channel_request_pty_size(channel, kTerminalType, size.ws_col,
                                   size.ws_row) != SSH_OK) {
    return MakeError("ssh: pseudo-terminal request refused: " +
                     std::string(ssh_get_error(session)));
  }
  struct sigaction action {
  }, previous{};
  action.sa_handler = &OnWindowChange;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, &previous);
  if (ssh_channel_request_shell(channel) != SSH_OK) {
    ::sigaction(SIGWINCH, &previous, nullptr);
    return MakeError("ssh: the remote shell did not start: " +
                     std::string(ssh_get_error(session)));
  }
  const PumpEnd pumped = Pump(session, channel);
  ::sigaction(SIGWINCH, &previous, nullptr);
  const std::string lost =
      "Connection to " + r.address + " closed by remote host.";
  if (pumped == PumpEnd::kConnectionLost) {
    return std::make_shared<SshShellEnded>(255, lost);
  }
  // The status comes just before the channel closes; this waits for it
  // (bounded by the session's time limit).
  const int status = ssh_channel_get_exit_status(channel);
  if (status == 0) return nullptr;
  if (status > 0 && status <= 255) {
    return std::make_shared<SshShellEnded>(status, "");
  }
  return std::make_shared<SshShellEnded>(
      255, ssh_is_connected(session) ? "The remote shell on " + r.address +
                                           " ended without an exit status."
                                     : lost);
}

}  // namespace quorin::sys
