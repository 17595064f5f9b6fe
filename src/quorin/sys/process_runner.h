#pragma once

// Child processes started with posix_spawn: no shell is involved, so
// arguments reach the program exactly as given.

#include "quorin/util/output_streaming.h"
#include "quorin/util/seams.h"

namespace quorin::sys {

class SpawnProcessRunner : public ProcessRunner, public OutputStreamingRunner {
 public:
  ProcessResult Run(const ProcessRequest& request) override;
  ProcessResult RunStreamed(
      const ProcessRequest& request,
      const std::function<void(std::string_view)>& on_out) override;
  Result<int> RunInteractive(const std::vector<std::string>& argv) override;
};

}  // namespace quorin::sys
