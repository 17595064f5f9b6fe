/*
 * Checks getBlob against scripted HTTP answers: the request it sends, the decoded bytes and the
 * messages it prints.
 */
#include "quorin/review/server_patch.h"

#include <gtest/gtest.h>

#include "support/fake_seams.h"

namespace quorin::review {
namespace {

TEST(GetBlob, DownloadsAndDecodesOrGivesEmptyData) {
  testing::FakeSeams f;
  f.WriteStore(
      R"({"context":"team.test","auths":[{"apiserver":"http://127.0.0.1:1",
    "env":"onebox","team_id":"acme","token":"t",
    "network":{"team_urls":{"scheme":"http","base_addr":"team.test"}}}]})");
  auto answer = [&](std::string body) {
    f.http.Expect(
        [](const HttpRequest& r) {
          EXPECT_EQ(r.url, "http://team.test/api/file.download");
          EXPECT_NE(r.body.find("phid=PHID-FILE-1"), std::string::npos);
        },
        {nullptr, 200, std::move(body)});
  };
  // "AAH/" holds the 6-bit values 0, 0, 7 and 63, which make the bytes 00 01 ff.
  answer(R"({"result":"AAH/","error_code":null,"error_info":null})");
  EXPECT_EQ(getBlob(f.seams(), "PHID-FILE-1", "logo.png"),
            std::string("\x00\x01\xff", 3));
  // The double blank comes from the piece ending in a blank plus the one printed between pieces.
  EXPECT_EQ(f.Out(), "Downloading Binary Data for  logo.png ...\n");

  // In turn: invalid Base64, a result that is no string, and a body that is not JSON.
  for (const char* bad : {R"({"result":"A*=="})", R"({"result":null})", "<"}) {
    answer(bad);
    EXPECT_EQ(getBlob(f.seams(), "PHID-FILE-1", "logo.png"), "") << bad;
    EXPECT_TRUE(f.Printed("Failed to Download")) << bad;
  }
}

}  // namespace
}  // namespace quorin::review
