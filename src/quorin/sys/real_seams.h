#pragma once

// The real implementations of the seams, wired by main().

#include <string>

#include "quorin/util/seams.h"

namespace quorin::sys {

class ProcessExiter : public Exiter {
 protected:
  void End(int status) override;
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override;
};

class ProcessEnviron : public Environ {
 public:
  std::optional<std::string> Get(const std::string& name) const override;
};

class RealFileProbe : public FileProbe {
 public:
  bool ExistsNotDir(const std::string& path) const override;
  bool IsExecutable(const std::string& path) const override;
};

class GrpcChannelFactory : public ChannelFactory {
 public:
  std::shared_ptr<grpc::Channel> Create(
      const std::string& target,
      const std::shared_ptr<grpc::ChannelCredentials>& credentials,
      const grpc::ChannelArguments& args) override;
};

// HOME, or the account's home folder when HOME is unset.
std::string HomeDir(const Environ& environ);

bool IsTerminal(int fd);

// The process's current directory, or "" when it cannot be named.
std::string CurrentDir();

}  // namespace quorin::sys
