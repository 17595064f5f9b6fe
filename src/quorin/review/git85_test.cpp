#include "quorin/review/git85.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "quorin/review/test_git_repo.h"

namespace quorin::review::git85 {
namespace {

std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(Git85Test, EncodesLinesOfUpToFiftyTwoBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // 0x01000000 = 0*85^4 + 27*85^3 + 27*85^2 + 9*85 + 1 -> "0RR91";
  // 0x00010203 = 9*85^2 + 12*85 + 6 -> "009C6".
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(1, '\x01'), "A0RR91\n"},
      {std::string(4, '\xff'), "D|NsC0\n"},
      {Bytes(26), "Z009C61O)~M2nh-c3=Iws5D^j+6crX17#RQn\n"},
      {Bytes(27), "a009C61O)~M2nh-c3=Iws5D^j+6crX17#SJ>\n"},
      {Bytes(52),
       "z009C61O)~M2nh-c3=Iws5D^j+6crX17#SKH9337XAR!_nBqb&%C@Cr{EG;fCFflSS\n"},
      {Bytes(53),
       "z009C61O)~M2nh-c3=Iws5D^j+6crX17#SKH9337XAR!_nBqb&%C@Cr{EG;fCFflSS\n"
       "AGynhq\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(Encode(c.in), c.want);
  }
}

// The lines of the first "literal" block of git's binary patch.
std::string FirstLiteral(const std::string& patch, size_t size) {
  std::string head = "\nliteral " + std::to_string(size) + "\n";
  size_t at = patch.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  size_t end = patch.find("\n\n", at);
  return patch.substr(at, end + 1 - at);
}

std::string Compress(const std::string& data, int level) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                     reinterpret_cast<const Bytef*>(data.data()), data.size(),
                     level);
  EXPECT_EQ(rc, Z_OK);
  out.resize(len);
  return out;
}

TEST(Git85Test, MatchesGitBinaryPatches) {
  // Pseudo-random bytes so the compressed form spans several lines and
  // ends in a short one.
  std::string data;
  uint32_t x = 12345;
  for (int i = 0; i < 700; ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>((x >> 16) & 0x0f));
  }
  data[10] = '\0';  // make sure git treats it as binary

  test_support::TestGitRepo repo;
  repo.Write("keep", "k\n");
  repo.Commit("base");
  repo.Write("blob.bin", data);
  repo.Commit("add binary");
  // git compresses patches at its own level unless told otherwise; check
  // both the zlib default the review workflow uses and git's default.
  struct Level {
    const char* git_option;
    int zlib_level;
  };
  for (const Level& level :
       {Level{"core.compression=-1", Z_DEFAULT_COMPRESSION},
        Level{"core.compression=1", Z_BEST_SPEED}}) {
    SCOPED_TRACE(level.git_option);
    auto run = repo.Git({"-c", level.git_option, "diff", "--binary",
                         "--no-color", "HEAD~1", "HEAD", "--"});
    ASSERT_EQ(run.status, 0);
    std::string want = FirstLiteral(run.out, data.size());
    ASSERT_NE(want, "") << run.out;
    EXPECT_GT(want.size(), 2 * 67u);  // several lines
    EXPECT_EQ(Encode(Compress(data, level.zlib_level)), want);
  }
}

}  // namespace
}  // namespace quorin::review::git85
