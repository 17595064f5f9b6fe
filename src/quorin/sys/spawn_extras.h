#pragma once

// The installer's steps run through the same process runner as every other
// child, with what they need beyond a ProcessRequest.

#include <map>
#include <string>

#include "quorin/util/seams.h"

namespace quorin::sys {

struct SpawnExtras {
  // Variables set for the child on top of this process's environment
  // (values that must not show on its command line, such as passwords).
  std::map<std::string, std::string> env;
  // The child writes to this process's standard output and error (a long
  // step the operator watches) instead of into the result.
  bool inherit_output = false;
};

// SpawnProcessRunner's run of `request` with `extras`.
ProcessResult RunSpawned(const ProcessRequest& request,
                         const SpawnExtras& extras);

}  // namespace quorin::sys
