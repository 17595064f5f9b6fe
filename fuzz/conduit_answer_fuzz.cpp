// Conduit answers: every typed wrapper is called against an HTTP transport
// that answers with the input, so each method's decoder and error policy
// runs on it. A wrapper may end the run with its message (ExitCalled); it
// must not crash, hang or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_seams.h"
#include "quorin/login/auth.h"
#include "quorin/login/store.h"
#include "quorin/review/conduit.h"

using namespace quorin;
using namespace quorin::review;

namespace {

fuzz::FuzzSeams& Fake() {
  static fuzz::FuzzSeams fake;  // its HOME goes at exit
  static const bool logged_in = [] {
    login::Auth auth;
    auth.ApiServer = "127.0.0.1:1";
    auth.Env = login::Environment("boxdev");
    auth.TeamId = "fuzz";
    auth.Token = "fuzz-token";
    auth.Network.TeamUrls = {"http", "127.0.0.1:1"};
    login::Quorinrc rc;
    rc.Put(auth);
    fuzz::WriteFixture(login::QuorinrcPath(fake.seams()),
                       login::EncodeQuorinrc(rc));
    return true;
  }();
  (void)logged_in;
  return fake;
}

void Run(const std::function<void(Seams&)>& call) {
  fuzz::FuzzSeams& fake = Fake();
  fake.Reset();
  fake.in.str("n\n");  // "continue?" questions are answered no
  try {
    call(fake.seams());
  } catch (const fuzz::ExitCalled&) {
  }
  FUZZ_CHECK(fake.http.sent == 1, "one request per call");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fake().http.body = fuzz::AsText(data, size);
  const Params none;
  Run([&](Seams& s) { (void)differentialQueryApi(s, none); });
  Run([&](Seams& s) { (void)getCommitMessageApi(s, none); });
  Run([&](Seams& s) {
    (void)parseCommitMessageApi(s, "Title\n\nSummary", "");
  });
  Run([&](Seams& s) {
    (void)createDiffApi(s, none, nlohmann::json::object());
  });
  Run([&](Seams& s) {
    revisions r;
    createRevisionApi(s, r);
  });
  Run([&](Seams& s) {
    revisions r;
    UpdateRevisionApi(s, r, "1");
  });
  Run([&](Seams& s) { (void)differentialQueryDiffsApi(s, none); });
  Run([&](Seams& s) { setDiffPropertyApi(s, "name", "1", "{}"); });
  Run([&](Seams& s) { (void)repositoryQueryApi(s, none); });
  Run([&](Seams& s) { (void)harbormasterQueryAutotargetsApi(s, "PHID-X"); });
  Run([&](Seams& s) { (void)harbormasterQueryBuildablesApi(s, "PHID-X"); });
  Run([&](Seams& s) { harbormasterSendmessageApi(s, none); });
  Run([&](Seams& s) { (void)fileAllocateApi(s, none); });
  Run([&](Seams& s) { (void)uploadFileApi(s, {{"name", "a.bin"}}); });
  Run([&](Seams& s) { (void)userQueryApi(s, none); });
  Run([&](Seams& s) { (void)queryCommitsApi(s, none); });
  return 0;
}
