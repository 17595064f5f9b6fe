/*
 * Answers Conduit calls from memory and records them for the test to inspect. Send takes the
 * method from the URL and the arguments from the form body, then wraps its result in the usual
 * result and error envelope. A test fills `known` and `repositories` beforehand and reads `calls`
 * and `uploads` afterwards.
 */
#pragma once

// A stand-in Conduit server for change-record tests: file.allocate knows
// the contents named in `known`, file.upload keeps what it is sent, and
// repository.query answers `repositories`.

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorin/util/seams.h"
#include "quorin/util/strings.h"
#include "support/fake_seams.h"

namespace quorin::review::test_support {

// For example, "a%2Fb+c" becomes "a/b c". A percent sign without two characters after it is kept
// as it is.
inline std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

inline std::map<std::string, std::string> FormFields(const std::string& body) {
  std::map<std::string, std::string> out;
  // Splitting comes before decoding, so an encoded "&" or "=" inside a value does not break the
  // pair apart.
  for (const std::string& pair : util::Split(body, '&')) {
    size_t eq = pair.find('=');
    out[FormDecode(pair.substr(0, eq))] = FormDecode(pair.substr(eq + 1));
  }
  return out;
}

class FakeConduit : public HttpTransport {
 public:
  HttpResponse Send(const HttpRequest& request) override {
    std::string method = request.url.substr(request.url.rfind('/') + 1);
    std::map<std::string, std::string> form =
        FormFields(testing::DrainBody(request));
    // Uploads arrive from several threads at once.
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(method);
    nlohmann::json result;
    if (method == "file.allocate") {
      auto it = known.find(form["contentHash"]);
      // A known hash gives its PHID and no upload; an unknown one asks for an upload with an empty
      // PHID. Uploads are not added to `known`.
      result = {{"upload", it == known.end()},
                {"filePHID", it == known.end() ? "" : it->second}};
    } else if (method == "file.upload") {
      // Counts from 1 in order of arrival, under the lock, so parallel uploads get distinct ids.
      std::string phid = "PHID-FILE-" + std::to_string(uploads.size() + 1);
      uploads[phid] = {form["name"],
                       util::Base64Decode(form["data_base64"]).value_or("?")};
      result = phid;
    } else if (method == "repository.query") {
      result = repositories;
    } else {
      HttpResponse failed;
      failed.status = 500;
      return failed;
    }
    HttpResponse response;
    response.status = 200;
    response.body = nlohmann::json{
        {"result", result},
        {"error_code", nullptr},
        {"error_info",
         nullptr}}.dump();
    return response;
  }

  struct Upload {
    std::string name, content;
  };
  // The lock covers only Send, so read these fields once no call is running.
  std::vector<std::string> calls;            // method names in order
  std::map<std::string, std::string> known;  // SHA-1 -> PHID
  std::map<std::string, Upload> uploads;     // PHID -> what was sent
  nlohmann::json repositories = nlohmann::json::array();

 private:
  std::mutex mutex_;
};

}  // namespace quorin::review::test_support
