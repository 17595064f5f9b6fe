#pragma once

// The parts of a Conduit call and of the file.* wrappers, for calls sent
// from other threads than the caller's (uploads several at a time). A call
// made whole goes through callMethod and the wrappers of conduit.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quorin/login/auth.h"
#include "quorin/review/conduit.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// The current login: read from the store on the first call and again only
// when the store file changes, not on each of a run's hundreds of calls;
// none is a fatal end.
login::Auth conduitAuth(Seams& seams);
// A parameter whose value is too large to hold escaped: its form escape is
// read while the call is sent.
struct StreamedParam {
  std::string name;
  uint64_t form_size = 0;  // the exact length of the escape
  std::function<HttpBodySource::Reader()> open_form;  // from its start
};
// callMethod with `streamed` among `params` (in its place by name, in
// place of a parameter of that name).
std::string callMethod(Seams& seams, const std::string& method,
                       const Params& params, const StreamedParam& streamed);

// The call's request, with `streamed` when not null; touches no seam.
HttpRequest conduitRequest(const login::Auth& auth, const Environ& environ,
                           const std::string& method, const Params& params,
                           const StreamedParam* streamed = nullptr);
// The answer's body, or the fatal end callMethod gives.
std::string conduitAnswer(Seams& seams, const std::string& method,
                          const HttpRequest& request, HttpResponse response);

// fileAllocateApi and uploadFileApi for an answer the caller received
// itself: the decoded answer under the method's policy (the same lines,
// questions and fatal ends)...
FileAllocateData fileAllocateAnswer(Seams& seams, const std::string& body);
std::string uploadFileAnswer(Seams& seams, const std::string& file,
                             const std::string& body);
// ...and whether an answer passes without any of them: file.allocate's
// decoded answer, or nullopt; true for a file.upload answer with its PHID.
std::optional<FileAllocateData> plainFileAllocate(const std::string& body);
bool plainFileUpload(const std::string& body);

}  // namespace quorin::review
