#include "quorin/review/binary_uploads.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "quorin/review/binary_literal.h"
#include "quorin/review/conduit_parts.h"
#include "quorin/review/early_allocations.h"
#include "quorin/term/printer.h"
#include "quorin/util/strings.h"

namespace quorin::review {
namespace {

bool Answered(const HttpResponse& response) {
  return !response.error && response.status >= 200 && response.status <= 299;
}

// The calls of one content and what came back.
struct Calls {
  HttpRequest allocate;
  HttpResponse allocated;
  bool uploaded = false;  // file.upload was sent
  HttpRequest upload;
  HttpResponse upload_answer;
  // The earlier content with the same bytes, whose calls must end first.
  std::optional<size_t> same_as;
  std::string length, hash;  // of the content
  bool unreadable = false;   // its bytes could not be read to be sent
};

// Sends the calls of the contents in order on a few threads. Stop lets the
// calls under way end and starts no other; Start goes on with the rest.
class CallPool {
 public:
  CallPool(HttpTransport& http, const login::Auth& auth, const Environ& environ,
           const std::vector<BinaryContent>& contents,
           std::vector<Calls>& calls, size_t threads, EarlyAllocations* early)
      : http_(http),
        auth_(auth),
        environ_(environ),
        contents_(contents),
        calls_(calls),
        threads_(threads == 0 ? 1 : threads),
        early_(early),
        done_(contents.size(), false) {}
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  ~CallPool() { Stop(); }

  void Start() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
    }
    for (size_t i = 0; i < threads_ && i < contents_.size(); ++i) {
      workers_.emplace_back([this] { Work(); });
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  // Returns once the calls of content `index` have ended; sends them here
  // when no thread will.
  void WaitFor(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_[index]) {
      if (next_ <= index && (stopping_ || workers_.empty())) {
        const size_t mine = next_++;
        lock.unlock();
        Send(mine);
        lock.lock();
        done_[mine] = true;
        changed_.notify_all();
        continue;
      }
      changed_.wait(lock);
    }
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && next_ < contents_.size()) {
      const size_t mine = next_++;
      // A content equal to an earlier one waits for that one's calls: by
      // then the server holds the bytes and file.allocate says so.
      if (calls_[mine].same_as) {
        changed_.wait(lock, [&] { return done_[*calls_[mine].same_as]; });
      }
      lock.unlock();
      Send(mine);
      lock.lock();
      done_[mine] = true;
      changed_.notify_all();
    }
  }

  void Send(size_t index) {
    Calls& calls = calls_[index];
    std::optional<HttpResponse> known;
    if (early_) {
      known = early_->Answer(contents_[index].name, calls.length, calls.hash);
    }
    calls.allocated = known ? std::move(*known) : http_.Send(calls.allocate);
    // Only the address of a call is needed from here on, to name it in a
    // failure: the encoded contents do not pile up while earlier ones wait
    // (their memory goes, not only their text).
    std::string().swap(calls.allocate.body);
    if (!Answered(calls.allocated)) return;
    std::optional<FileAllocateData> allocated =
        plainFileAllocate(calls.allocated.body);
    if (!allocated || !allocated->filePHID.empty()) return;
    const BinaryContent& content = contents_[index];
    std::optional<std::string> loaded;
    if (!content.content) {
      loaded = content.load();
      if (!loaded) {
        calls.unreadable = true;
        return;
      }
    }
    calls.upload = conduitRequest(
        auth_, environ_, "file.upload",
        {{"name", content.name},
         {"data_base64",
          util::Base64Encode(content.content ? *content.content : *loaded)}});
    loaded.reset();
    calls.uploaded = true;
    calls.upload_answer = http_.Send(calls.upload);
    std::string().swap(calls.upload.body);
  }

  HttpTransport& http_;
  const login::Auth& auth_;
  const Environ& environ_;
  const std::vector<BinaryContent>& contents_;
  std::vector<Calls>& calls_;
  const size_t threads_;
  EarlyAllocations* early_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> done_;
  size_t next_ = 0;
  bool stopping_ = false;
};

// Whether the calls came back so that nothing but a "File Uploaded" line
// follows from them.
bool Plain(const Calls& calls) {
  if (!Answered(calls.allocated)) return false;
  std::optional<FileAllocateData> allocated =
      plainFileAllocate(calls.allocated.body);
  if (!allocated) return false;
  if (!allocated->filePHID.empty()) return true;
  return calls.uploaded && Answered(calls.upload_answer) &&
         plainFileUpload(calls.upload_answer.body);
}

}  // namespace

std::vector<std::string> uploadBinaryContents(
    Seams& seams, const std::vector<BinaryContent>& contents, size_t in_flight,
    EarlyAllocations* early) {
  std::vector<std::string> phids(contents.size());
  if (contents.empty()) return phids;
  const login::Auth auth = conduitAuth(seams);
  std::vector<Calls> calls(contents.size());
  std::map<std::pair<std::string, size_t>, size_t> first_with;
  for (size_t i = 0; i < contents.size(); ++i) {
    const BinaryContent& content = contents[i];
    const size_t size =
        content.content ? content.content->size() : content.size;
    const std::string hash =
        content.content ? shaHash(*content.content) : content.hash;
    auto [it, added] = first_with.emplace(std::pair{hash, size}, i);
    if (!added) calls[i].same_as = it->second;
    calls[i].length = std::to_string(size);
    calls[i].hash = hash;
    calls[i].allocate = conduitRequest(auth, *seams.environ, "file.allocate",
                                       {{"name", content.name},
                                        {"contentLength", calls[i].length},
                                        {"contentHash", hash}});
  }

  CallPool pool(*seams.http, auth, *seams.environ, contents, calls, in_flight,
                early);
  pool.Start();
  for (size_t i = 0; i < contents.size(); ++i) {
    pool.WaitFor(i);
    Calls& done = calls[i];
    if (done.unreadable) {
      pool.Stop();
      term::Fatalln(seams, {"Failed to load data"});
    }
    // A failure ends the run or asks the user: no call is under way then,
    // and the rest go on only when the user chose so.
    const bool plain = Plain(done);
    if (!plain) pool.Stop();
    const std::string& name = contents[i].name;
    std::string phid =
        fileAllocateAnswer(seams,
                           conduitAnswer(seams, "file.allocate", done.allocate,
                                         std::move(done.allocated)))
            .filePHID;
    if (!phid.empty()) {
      term::Println(seams, {"File Uploaded : ", name});
    } else {
      phid = uploadFileAnswer(seams, name,
                              conduitAnswer(seams, "file.upload", done.upload,
                                            std::move(done.upload_answer)));
      if (!phid.empty()) term::Println(seams, {"File Uploaded : ", name, "\n"});
    }
    phids[i] = std::move(phid);
    if (!plain) pool.Start();
  }
  return phids;
}

}  // namespace quorin::review
