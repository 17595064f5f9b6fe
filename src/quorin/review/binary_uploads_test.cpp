#include "quorin/review/binary_uploads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>

#include "quorin/review/binary_literal.h"
#include "quorin/review/change_records.h"
#include "quorin/review/test_conduit.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using nlohmann::json;
using testing::FakeSeams;

constexpr char kStore[] =
    R"({"context":"team.test","auths":[{"apiserver":"http://127.0.0.1:1",
      "env":"onebox","team_id":"acme","username":"ann","token":"s3cret",
      "network":{"team_urls":{"scheme":"http","base_addr":"team.test"}}}]})";

// A Conduit server for calls from several threads: file.allocate knows what
// was uploaded (and `known`), file.upload keeps what it is sent and refuses
// the names in `failing`. The file.allocate of `held` is answered only once
// `hold_until` calls have arrived in all, which only calls sent while it is
// under way can bring about.
class ThreadedConduit : public HttpTransport {
 public:
  HttpResponse Send(const HttpRequest& request) override {
    const std::string method = request.url.substr(request.url.rfind('/') + 1);
    std::map<std::string, std::string> form =
        test_support::FormFields(request.body);
    const std::string name = form["name"];
    std::unique_lock<std::mutex> lock(mutex_);
    calls.push_back(method + " " + name);
    arrived_.notify_all();
    HttpResponse response;
    response.status = 200;
    json answer = {{"error_code", nullptr}, {"error_info", nullptr}};
    if (method == "file.allocate") {
      if (!held.empty() && name == held && !released) {
        // Bounded only so that a broken pool fails instead of hanging.
        released = arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
          return calls.size() >= hold_until;
        });
      }
      if (name == broken_allocate) {
        response.status = 500;
        return response;
      }
      auto it = known.find(form["contentHash"]);
      answer["result"] = {
          {"upload", it == known.end()},
          {"filePHID", it == known.end() ? json(nullptr) : json(it->second)}};
    } else if (method == "file.upload") {
      std::string content =
          util::Base64Decode(form["data_base64"]).value_or("?");
      if (failing.count(name) > 0) {
        answer = {{"result", nullptr},
                  {"error_code", "ERR-CONDUIT-CORE"},
                  {"error_info", "disk full"}};
      } else {
        const std::string hash = shaHash(content);
        const std::string phid = "PHID-FILE-" + hash.substr(0, 12);
        known[hash] = phid;
        uploads.insert(name + ":" + hash);
        answer["result"] = phid;
      }
    } else {
      ADD_FAILURE() << "unexpected call " << method;
      response.status = 500;
    }
    response.body = answer.dump();
    return response;
  }

  std::map<std::string, std::string> known;  // SHA-1 -> PHID
  std::set<std::string> failing;
  std::string broken_allocate;
  std::string held;
  size_t hold_until = 0;
  bool released = false;
  std::vector<std::string> calls;
  std::set<std::string> uploads;  // "name:sha1"

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
};

std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

ChangeRecord Binary(const std::string& path, std::string old_side,
                    std::string new_side) {
  ChangeRecord record;
  record.fileType = "3";
  record.currentPath = path;
  record.oldPath = path;
  record.originFileData = std::move(old_side);
  record.currentFileData = std::move(new_side);
  return record;
}

// The sides of `records` in the order the records' uploads take them.
std::vector<BinaryContent> Sides(const std::vector<ChangeRecord>& records) {
  std::vector<BinaryContent> sides;
  for (const ChangeRecord& r : records) {
    for (const std::string* side : {&r.originFileData, &r.currentFileData}) {
      if (!side->empty()) sides.push_back({r.currentPath, side});
    }
  }
  return sides;
}

struct Outcome {
  int exit = -1;
  std::string out;
  std::vector<std::string> phids;
  std::set<std::string> uploads;
};

struct Case {
  const char* name;
  std::set<std::string> failing;
  std::string broken_allocate;
  std::string input;
  int exit;  // -1: the uploads returned
};

class BinaryUploadsTest : public ::testing::TestWithParam<Case> {
 protected:
  BinaryUploadsTest() {
    const std::string shared = Bytes(3000, 7);
    known_content_ = Bytes(2048, 8);
    records_.push_back(Binary("a.bin", Bytes(4096, 1), Bytes(4100, 2)));
    records_.push_back(Binary("added.bin", "", Bytes(5000, 3)));
    records_.push_back(Binary("gone.bin", Bytes(600, 4), ""));
    records_.push_back(Binary("known.bin", known_content_, Bytes(900, 5)));
    // A file moved whole: the same bytes on both records.
    records_.push_back(Binary("from.bin", shared, ""));
    records_.push_back(Binary("to.bin", "", shared));
    records_.push_back(Binary("large.bin", "", Bytes(1 << 20, 6)));
    records_.push_back(Binary("z.bin", Bytes(700, 9), Bytes(800, 10)));
  }

  void Prepare(FakeSeams& f, ThreadedConduit& server, const Case& c) {
    f.WriteStore(kStore);
    f.seams().http = &server;
    f.SetInput(c.input);
    server.known[shaHash(known_content_)] = "PHID-FILE-KNOWN";
    server.failing = c.failing;
    server.broken_allocate = c.broken_allocate;
  }

  // The records one after the other, each with its own uploads: what the
  // user has always seen.
  Outcome Sequential(const Case& c) {
    FakeSeams f;
    ThreadedConduit server;
    Prepare(f, server, c);
    std::vector<ChangeRecord> records = records_;
    Outcome run;
    run.exit = f.RunToExit([&] {
      for (ChangeRecord& record : records)
        uploadFilesForChanges(f.seams(), {&record});
    });
    run.out = f.Out();
    for (const ChangeRecord& r : records) {
      for (const char* side : {"old", "new"}) {
        const std::string key = std::string(side) + ":binary-phid";
        if (r.metadata.is_object() && r.metadata.contains(key)) {
          run.phids.push_back(r.metadata[key].get<std::string>());
        }
      }
    }
    run.uploads = server.uploads;
    return run;
  }

  Outcome Concurrent(const Case& c, bool* overlapped) {
    FakeSeams f;
    ThreadedConduit server;
    Prepare(f, server, c);
    // The first content is answered only after the calls of three others
    // have arrived.
    server.held = "a.bin";
    server.hold_until = 4;
    Outcome run;
    run.exit = f.RunToExit([&] {
      run.phids = uploadBinaryContents(f.seams(), Sides(records_), 4);
    });
    run.out = f.Out();
    run.uploads = server.uploads;
    *overlapped = server.released;
    return run;
  }

  std::string known_content_;
  std::vector<ChangeRecord> records_;
};

// Several contents travel at once, yet the lines, the questions after a
// failed upload and the PHIDs come exactly as with one upload after the
// other; an answer of "no", a refused call and a bad answer end the run at
// the same point with the same text.
TEST_P(BinaryUploadsTest, SameLinesQuestionsAndPhidsAsOneAfterTheOther) {
  const Case& c = GetParam();
  const Outcome want = Sequential(c);
  ASSERT_EQ(want.exit, c.exit) << want.out;
  bool overlapped = false;
  const Outcome got = Concurrent(c, &overlapped);
  EXPECT_TRUE(overlapped) << "later contents were not sent while the first "
                             "one was under way";
  EXPECT_EQ(got.exit, want.exit);
  EXPECT_EQ(got.out, want.out);
  if (c.exit == -1) {
    EXPECT_EQ(got.phids, want.phids);
    EXPECT_EQ(got.uploads, want.uploads) << "each content sent once";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryUploadsTest,
    ::testing::Values(Case{"AllStored", {}, "", "", -1},
                      Case{"FailedUploadGoneOn", {"gone.bin"}, "", "y\n", -1},
                      Case{"UploadsOfTwoFilesFailGoneOn",
                           {"added.bin", "z.bin"},
                           "",
                           "y\ny\ny\n",
                           -1},
                      Case{"FailedUploadStops", {"gone.bin"}, "", "n\n", 0},
                      Case{"RefusedLookupEndsTheRun", {}, "known.bin", "", 1}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// What the user reads, spelled out for one failed upload among others: the
// question comes after the lines of the contents before it and before those
// after it, and the one that failed has no PHID.
TEST(BinaryUploadsOrder, QuestionInItsPlace) {
  FakeSeams f;
  ThreadedConduit server;
  f.WriteStore(kStore);
  f.seams().http = &server;
  f.SetInput("yes\n");
  server.failing = {"b"};
  server.held = "a";
  server.hold_until = 3;
  const std::string a = Bytes(100, 1), b = Bytes(100, 2), c = Bytes(100, 3);
  std::vector<std::string> phids;
  ASSERT_EQ(f.RunToExit([&] {
    phids = uploadBinaryContents(f.seams(), {{"a", &a}, {"b", &b}, {"c", &c}});
  }),
            -1)
      << f.Out();
  EXPECT_EQ(f.Out(),
            "File Uploaded :  a \n\n"
            "Failed to upload binary b Do you want to continue [yes/No]\n"
            "File Uploaded :  c \n\n");
  ASSERT_EQ(phids.size(), 3u);
  EXPECT_EQ(phids[0], "PHID-FILE-" + shaHash(a).substr(0, 12));
  EXPECT_EQ(phids[1], "");
  EXPECT_EQ(phids[2], "PHID-FILE-" + shaHash(c).substr(0, 12));
}

// Contents kept elsewhere are read only to be sent, one at a time as each
// goes; one that cannot be read back ends the run before anything wrong
// reaches the server.
TEST(BinaryUploadsLoaded, ReadOnlyWhenSentAndAnUnreadableOneEndsTheRun) {
  FakeSeams f;
  ThreadedConduit server;
  f.WriteStore(kStore);
  f.seams().http = &server;
  const std::string held = Bytes(5000, 1), sent = Bytes(1 << 20, 2),
                    lost = Bytes(100, 3);
  server.known[shaHash(held)] = "PHID-FILE-held";
  std::mutex mutex;
  std::vector<std::string> loads;
  auto loaded = [&](const std::string& name, const std::string& bytes,
                    bool readable) {
    BinaryContent content;
    content.name = name;
    content.size = bytes.size();
    content.hash = shaHash(bytes);
    content.load = [&, name, readable]() -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mutex);
      loads.push_back(name);
      if (!readable) return std::nullopt;
      return name == "held" ? held : sent;
    };
    return content;
  };
  std::vector<std::string> phids;
  const int exit = f.RunToExit([&] {
    phids = uploadBinaryContents(
        f.seams(), {loaded("held", held, true), loaded("sent", sent, true)});
  });
  ASSERT_EQ(exit, -1) << f.Out();
  EXPECT_EQ(loads, std::vector<std::string>{"sent"});
  EXPECT_EQ(phids[0], "PHID-FILE-held");
  EXPECT_EQ(phids[1], "PHID-FILE-" + shaHash(sent).substr(0, 12));
  EXPECT_EQ(server.uploads, std::set<std::string>{"sent:" + shaHash(sent)});

  FakeSeams g;
  g.WriteStore(kStore);
  g.seams().http = &server;
  EXPECT_EQ(g.RunToExit([&] {
    uploadBinaryContents(g.seams(), {loaded("lost", lost, false)});
  }),
            1);
  EXPECT_EQ(g.Out(), "Failed to load data\n");
  EXPECT_EQ(server.uploads.size(), 1u);
}

}  // namespace
}  // namespace quorin::review
