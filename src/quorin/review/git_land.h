#pragma once

// `quorin git land`: merges an accepted revision's branch onto its target
// branch as one commit (squashed, or a --no-ff merge) carrying the
// revision's message and the branch head's author and date, pushes it, puts
// the working copy back and deletes the landed branch.

#include <string>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::review {

struct landBranchData {
  std::string onto;
  bool squash = false;
  std::string revisionId;
  std::string remote;
  bool merge = false;
  bool preview = false;
  bool keep_branch = false;
};

void runLand(Seams& seams, const std::vector<std::string>& args,
             const landBranchData& data);

}  // namespace quorin::review
