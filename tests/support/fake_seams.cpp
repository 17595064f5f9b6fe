#include "support/fake_seams.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "quorin/cli/main.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"

namespace quorin::testing {

// Returns the time before the step: with now at T and step 1 s, successive calls give T, T+1 s,
// T+2 s.
std::chrono::system_clock::time_point FakeClock::Now() {
  auto t = now;
  now += step;
  return t;
}

std::optional<std::string> MapEnviron::Get(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

FakeHttp::~FakeHttp() {
  EXPECT_TRUE(expected_.empty())
      << expected_.size() << " expected HTTP request(s) never sent";
}

void FakeHttp::Expect(Check check, HttpResponse response) {
  expected_.emplace_back(std::move(check), std::move(response));
}

std::string DrainBody(const HttpRequest& request, size_t piece) {
  if (!request.body_source) return request.body;
  std::string body;
  HttpBodySource::Reader reader = request.body_source->open();
  std::string buffer(piece, '\0');
  for (;;) {
    // A positive count is bytes read, 0 the end and a negative one a failure. With piece 4096 and
    // a reader that fills the buffer, 10000 bytes arrive as 4096, 4096, 1808, then 0.
    const int64_t got = reader(buffer.data(), buffer.size());
    if (got < 0) {
      ADD_FAILURE() << "the body source failed after " << body.size()
                    << " bytes";
      break;
    }
    if (got == 0) break;
    body.append(buffer.data(), static_cast<size_t>(got));
  }
  EXPECT_EQ(static_cast<int64_t>(body.size()), request.body_source->length)
      << "the body source gave other than its announced length";
  return body;
}

HttpResponse FakeHttp::Send(const HttpRequest& original) {
  // Works on a copy whose source is replaced by its bytes, so the source is opened once here and
  // both the check and `sent` can read the body as a string.
  HttpRequest drained = original;
  drained.body = DrainBody(original);
  drained.body_source.reset();
  const HttpRequest& request = drained;
  // Recorded before the queue is consulted, so an unexpected request shows up in `sent` too.
  sent.push_back(request);
  if (expected_.empty()) {
    ADD_FAILURE() << "unexpected HTTP " << request.method << " " << request.url;
    HttpResponse failed;
    failed.error = MakeError("unexpected request");
    return failed;
  }
  // Moved out first because pop_front destroys the front element. An empty check accepts whatever
  // request comes.
  auto [check, response] = std::move(expected_.front());
  expected_.pop_front();
  if (check) check(request);
  return response;
}

FakeProcessRunner::~FakeProcessRunner() {
  EXPECT_TRUE(expected_.empty())
      << expected_.size() << " expected process run(s) never made";
}

void FakeProcessRunner::Expect(std::vector<std::string> argv,
                               ProcessResult result) {
  // Both kinds of run share one queue, so their relative order is checked as well. The 0 only
  // fills the status, which Run does not read.
  expected_.push_back({false, std::move(argv), std::move(result), 0});
}

void FakeProcessRunner::ExpectInteractive(std::vector<std::string> argv,
                                          Result<int> status) {
  expected_.push_back({true, std::move(argv), {}, std::move(status)});
}

ProcessResult FakeProcessRunner::Run(const ProcessRequest& request) {
  ran.push_back(request);
  // A mismatch leaves the expectation queued, so the destructor reports it as never made too.
  if (expected_.empty() || expected_.front().interactive ||
      expected_.front().argv != request.argv) {
    ADD_FAILURE() << "unexpected process run: "
                  << util::Join(request.argv, " ");
    ProcessResult failed;
    failed.error = MakeError("unexpected process run");
    return failed;
  }
  ProcessResult result = std::move(expected_.front().result);
  expected_.pop_front();
  return result;
}

Result<int> FakeProcessRunner::RunInteractive(
    const std::vector<std::string>& argv) {
  ran.push_back({argv, "", ""});
  if (expected_.empty() || !expected_.front().interactive ||
      expected_.front().argv != argv) {
    ADD_FAILURE() << "unexpected interactive run: " << util::Join(argv, " ");
    return MakeError("unexpected process run");
  }
  Result<int> status = std::move(expected_.front().status);
  expected_.pop_front();
  return status;
}

Result<std::string> FakeSecretReader::ReadSecret(std::ostream& echo) {
  if (secrets.empty()) {
    ADD_FAILURE() << "unexpected secret read";
    return MakeError("no secret");
  }
  std::string secret = secrets.front();
  secrets.pop_front();
  // Echoes one asterisk per byte, so the secret itself stays out of the captured output.
  echo << std::string(secret.size(), '*');
  return secret;
}

TempDir::TempDir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "quorin-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl and returns a pointer into it, hence the copy into path_.
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing a filesystem error from the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// seams_ holds addresses of this object's own members, so it is usable only while the object lives
// and stays in place.
FakeSeams::FakeSeams() {
  seams_.in = &in_;
  seams_.out = &out_;
  seams_.env = "dev";
  seams_.home = home.path();
  seams_.exiter = &exiter;
  seams_.clock = &clock;
  seams_.environ = &environ;
  seams_.files = &files;
  seams_.processes = &processes;
  seams_.cwd = home.path();
  seams_.http = &http;
  seams_.browser = &browser;
  seams_.secrets = &secrets;
  seams_.channels = &channels;
}

void FakeSeams::SetInput(const std::string& text) {
  in_.str(text);
  // Drops the end-of-file state an earlier read may have left; with it set, reads of the new text
  // would fail.
  in_.clear();
}

int FakeSeams::RunToExit(const std::function<void()>& body) {
  try {
    body();
  } catch (const ExitCalled& exit) {
    return exit.status;
  }
  return -1;
}

int FakeSeams::RunQuorin(const std::vector<std::string>& args,
                         const cli::Hooks& hooks) {
  // Puts the flags back when it goes out of scope, even if an exception leaves this function.
  gflags::FlagSaver restore_logging_flags;
  int status = -1;
  int exited = RunToExit([&] { status = cli::Main(args, seams_, hooks); });
  // If Main returns 0, exited is -1 and status 0 is used; if it exits with 2, status is still -1
  // and exited gives 2.
  return exited >= 0 ? exited : status;
}

std::string FakeSeams::StorePath() const {
  return home.path() + "/.velmora/quorinrc.json";
}

void FakeSeams::WriteStore(const std::string& text) {
  // Mode 0600 keeps the store readable and writable by its owner only.
  Error err = util::WriteFileAtomic(StorePath(), text, 0600);
  if (err) throw std::runtime_error(err->Text());
}

}  // namespace quorin::testing
