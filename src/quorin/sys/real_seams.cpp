#include "quorin/sys/real_seams.h"

#include <grpcpp/create_channel.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "quorin/util/exit_request.h"

namespace quorin::sys {

namespace {
// Static initialisation runs on the main thread.
const std::thread::id g_main_thread = std::this_thread::get_id();
}  // namespace

// Unwinds to main with an ExitRequest. A worker thread cannot unwind into
// main, so there the process ends at once.
void ProcessExiter::End(int status) {
  std::cout.flush();
  if (std::this_thread::get_id() != g_main_thread) std::exit(status);
  throw ExitRequest{status};
}

std::chrono::system_clock::time_point SystemClock::Now() {
  return std::chrono::system_clock::now();
}

std::optional<std::string> ProcessEnviron::Get(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool RealFileProbe::ExistsNotDir(const std::string& path) const {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool RealFileProbe::IsExecutable(const std::string& path) const {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::shared_ptr<grpc::Channel> GrpcChannelFactory::Create(
    const std::string& target,
    const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    const grpc::ChannelArguments& args) {
  return grpc::CreateCustomChannel(target, credentials, args);
}

std::string HomeDir(const Environ& environ) {
  std::string home = environ.GetOr("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "";
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::string CurrentDir() {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::current_path(error);
  return error ? "" : dir.string();
}

}  // namespace quorin::sys
