#pragma once

#include "quorin/util/seams.h"

namespace quorin::sys {

// HTTP through libcurl, which is loaded on the first request: most commands
// never make one, and loading it and its ~30 libraries at every start would
// cost more than their whole run.
class CurlTransport : public HttpTransport {
 public:
  HttpResponse Send(const HttpRequest& request) override;
};

}  // namespace quorin::sys
