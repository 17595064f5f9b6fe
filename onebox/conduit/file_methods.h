#ifndef ONEBOX_CONDUIT_FILE_METHODS_H_
#define ONEBOX_CONDUIT_FILE_METHODS_H_

#include <vector>

#include "onebox/conduit/method.h"

namespace onebox::conduit {

// file.*: file.allocate (is a content already stored?), file.upload and
// file.download, the binary sides of diffs.
std::vector<Method> FileMethods();

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_FILE_METHODS_H_
