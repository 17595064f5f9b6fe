/*
 * Copies the QUORIN_BUILD_* values into the protobuf record one field at a time, while the name
 * and the version strategy are fixed text. The message is not cleared first, so a field not set
 * here keeps the caller's value.
 */
#include "onebox/version_record.h"

#include "quorin/build_settings.h"
#include "velmora/version/version.pb.h"

namespace onebox {

void FillVersionRecord(velmora::version::Version* version) {
  version->set_name("velmora-onebox");
  version->set_version(QUORIN_BUILD_VERSION);
  version->set_version_strategy("semver");
  version->set_os(QUORIN_BUILD_OS);
  version->set_arch(QUORIN_BUILD_ARCH);
  version->set_commit_hash(QUORIN_BUILD_COMMIT_HASH);
  version->set_git_branch(QUORIN_BUILD_GIT_BRANCH);
  version->set_git_tag(QUORIN_BUILD_GIT_TAG);
  version->set_commit_timestamp(QUORIN_BUILD_COMMIT_TIMESTAMP);
  version->set_build_timestamp(QUORIN_BUILD_TIMESTAMP);
  version->set_build_host(QUORIN_BUILD_HOST);
  version->set_build_host_os(QUORIN_BUILD_HOST_OS);
  version->set_build_host_arch(QUORIN_BUILD_HOST_ARCH);
}

}  // namespace onebox
