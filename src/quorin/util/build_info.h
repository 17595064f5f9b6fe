#pragma once

#include <string>

namespace quorin {

// The build's version record, filled from build-time settings. It has the
// shape of the platform's velmora.version.Version message.
struct BuildVersion {
  std::string name;
  std::string version;
  std::string version_strategy;
  std::string os;
  std::string arch;
  std::string commit_hash;
  std::string git_branch;
  std::string git_tag;
  std::string commit_timestamp;
  std::string build_timestamp;
  std::string build_host;
  std::string build_host_os;
  std::string build_host_arch;
};

const BuildVersion& CurrentBuild();

}  // namespace quorin
