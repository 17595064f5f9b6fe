/*
 * Builds the version record from build-time macros on the first call and returns that same object
 * afterwards.
 */
#include "quorin/util/build_info.h"

#include "quorin/build_settings.h"

namespace quorin {

const BuildVersion& CurrentBuild() {
  // Values are matched to BuildVersion's members by position, so both orders must change together.
  static const BuildVersion build{
      QUORIN_BUILD_NAME,
      QUORIN_BUILD_VERSION,
      "",
      QUORIN_BUILD_OS,
      QUORIN_BUILD_ARCH,
      QUORIN_BUILD_COMMIT_HASH,
      QUORIN_BUILD_GIT_BRANCH,
      QUORIN_BUILD_GIT_TAG,
      QUORIN_BUILD_COMMIT_TIMESTAMP,
      QUORIN_BUILD_TIMESTAMP,
      QUORIN_BUILD_HOST,
      QUORIN_BUILD_HOST_OS,
      QUORIN_BUILD_HOST_ARCH,
  };
  return build;
}

}  // namespace quorin
