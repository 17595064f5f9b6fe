#pragma once
// A velmora-onebox started in-process for tests of the review workflow
// against a real Conduit server on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "onebox/onebox.h"
#include "quorin/review/conduit.h"
#include "quorin/sys/curl_transport.h"
#include "support/fake_seams.h"

namespace quorin::review::test_support {

// One onebox with a repository "roundtrip" whose remote URI is `remote`.
class OneboxServer {
 public:
  explicit OneboxServer(const std::string& remote) {
    onebox::Options options;
    options.data_dir = data_.path() + "/data";
    options.repositories.push_back({"roundtrip", remote});
    std::string error;
    box_ = onebox::Onebox::Start(options, &error);
    if (!box_) {
      ADD_FAILURE() << "onebox: " << error;
      return;
    }
    std::istringstream lines(box_->Announcement());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("conduit: http://", 0) == 0) address_ = line.substr(16);
      if (line.rfind("token: ", 0) == 0) token_ = line.substr(7);
    }
  }
  ~OneboxServer() {
    if (box_) box_->Stop();
  }

  // Logs `f` in to this onebox's team over real HTTP.
  void LogIn(testing::FakeSeams& f, HttpTransport& http) const {
    f.WriteStore(R"({"context":")" + address_ +
                 R"(","auths":[{"apiserver":"http://127.0.0.1:1",
      "env":"onebox","team_id":"onebox","username":"admin","token":")" +
                 token_ + R"(","network":{"team_urls":{"scheme":"http",
      "base_addr":")" +
                 address_ + R"("}}}]})");
    f.seams().http = &http;
  }

  // As LogIn, then with the user's PHID (which `git diff` compares with a
  // revision's author) and the public base "onebox.test", under which the
  // tests' origins "ssh://git@git.onebox.test/..." pass the repository
  // check.
  void LogInAsAuthor(testing::FakeSeams& f, HttpTransport& http) const {
    LogIn(f, http);
    const std::string phid = nlohmann::json::parse(
        callMethod(f.seams(), "user.whoami", {}))["result"]["phid"];
    f.WriteStore(R"({"context":")" + address_ +
                 R"(","auths":[{"apiserver":"http://127.0.0.1:1",
      "env":"onebox","team_id":"onebox","username":"admin","phid":")" +
                 phid + R"(","token":")" + token_ +
                 R"(","network":{"team_urls":{"scheme":"http","base_addr":")" +
                 address_ + R"("},"public_urls":{"scheme":"http",
      "base_addr":"onebox.test"}}}]})");
  }

  // "127.0.0.1:<port>"
  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }

 private:
  testing::TempDir data_;
  std::unique_ptr<onebox::Onebox> box_;
  std::string address_, token_;
};

}  // namespace quorin::review::test_support
