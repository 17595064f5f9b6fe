#pragma once

#include <string>

#include "quorin/util/build_info.h"
#include "quorin/util/seams.h"
#include "velmora/version/version.pb.h"

namespace quorin::release {

// The VELMORA banner of `quorin version`.
const std::string& Banner();

// One "Field = value" line per field; Name only when set.
std::string VersionRecordText(const BuildVersion& v);
std::string VersionRecordText(const velmora::version::Version& v);

// `quorin version`: the client's record, then the server's when the
// platform answers.
void Version(Seams& seams);

}  // namespace quorin::release
