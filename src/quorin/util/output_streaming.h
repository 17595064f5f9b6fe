#pragma once

// A process runner that can hand a child's standard output over in pieces
// while the child still writes it, so a reader can work at the same time
// and never holds the whole output. Runners that cannot (test stand-ins)
// simply do not implement it; callers then use ProcessRunner::Run.

#include <functional>
#include <string_view>

#include "quorin/util/seams.h"

namespace quorin {

class OutputStreamingRunner {
 public:
  virtual ~OutputStreamingRunner() = default;
  // As ProcessRunner::Run, but standard output goes to `on_out` and
  // ProcessResult::out stays empty.
  virtual ProcessResult RunStreamed(
      const ProcessRequest& request,
      const std::function<void(std::string_view)>& on_out) = 0;
};

// `runner` as a streaming one, or null.
inline OutputStreamingRunner* AsStreaming(ProcessRunner* runner) {
  return dynamic_cast<OutputStreamingRunner*>(runner);
}

}  // namespace quorin
