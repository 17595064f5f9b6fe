/*
 * Checks the PKCE and query helpers against the RFC's example, small hand-made cases and a round
 * trip. The round trip feeds BuildAuthorizationUrl's output to ParseQuery, so encoding and
 * decoding have to agree with each other.
 */
#include "quorin/credential/oauth_pkce.h"

#include <gtest/gtest.h>

#include <set>

namespace quorin::credential {
namespace {

TEST(OAuthPkce, ChallengeIsTheRfc7636Example) {
  // RFC 7636, appendix B.
  EXPECT_EQ(PkceChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthPkce, Base64UrlHasNoPaddingOrUrlSpecials) {
  // These three bytes split into the 6-bit values 62, 63, 62, 63, "+/+/" in plain Base64, so both
  // replaced characters are covered. The next two inputs would otherwise end in "==" and "=".
  EXPECT_EQ(Base64Url(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(Base64Url("f"), "Zg");
  EXPECT_EQ(Base64Url("fo"), "Zm8");
  EXPECT_EQ(Base64Url(""), "");
}

TEST(OAuthPkce, RandomTokensAreVerifierShapedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string token = RandomUrlToken(32);
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters.
    ASSERT_EQ(token.size(), 43u);  // RFC 7636: 43..128 characters
    ASSERT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijk"
                                      "lmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(token);
  }
  // With 256 random bits a chance repeat is out of the question in practice, so a smaller set
  // means the source repeats itself.
  EXPECT_EQ(seen.size(), 200u);
}

struct QueryCase {
  const char* query;
  std::map<std::string, std::string> fields;
};

// Shows the query string in a failure message.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.query; }

class ParseQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, Decodes) {
  EXPECT_EQ(ParseQuery(GetParam().query), GetParam().fields);
}

// Covers the edges of splitting and decoding: malformed escapes pass through unchanged, empty
// pieces between '&' signs vanish, a key without '=' gets an empty value, and an escaped '&' stays
// in its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQueryTest,
    ::testing::Values(QueryCase{"", {}},
                      QueryCase{"code=4%2F0Ab&state=x+y",
                                {{"code", "4/0Ab"}, {"state", "x y"}}},
                      QueryCase{"code=a&code=b",
                                {{"code", "a"}}},  // the first one counts
                      QueryCase{"flag&empty=", {{"flag", ""}, {"empty", ""}}},
                      QueryCase{"bad=%zz%4", {{"bad", "%zz%4"}}},
                      QueryCase{"&&a=1&", {{"a", "1"}}},
                      QueryCase{"scope=a%20b%26c", {{"scope", "a b&c"}}}));

// The endpoint already has a query, and the client id holds a blank and a '&', so both the choice
// of separator and the escaping matter.
TEST(OAuthPkce, AuthorizationUrlRoundTrips) {
  AuthorizationRequest request{"https://auth.example.test/o/auth?hd=x",
                               "id 1&2",
                               "http://127.0.0.1:5555",
                               {"https://s/a", "https://s/b"},
                               "st/ate",
                               "chal",
                               {{"prompt", "select_account"}}};
  std::string url = BuildAuthorizationUrl(request);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  ASSERT_EQ(url.rfind("https://auth.example.test/o/auth?hd=x&", 0), 0u) << url;
  auto fields = ParseQuery(url.substr(url.find('?') + 1));
  // Comparing maps ignores the order of the fields but fails on a missing or an additional one.
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"hd", "x"},
                        {"response_type", "code"},
                        {"client_id", "id 1&2"},
                        {"redirect_uri", "http://127.0.0.1:5555"},
                        {"scope", "https://s/a https://s/b"},
                        {"state", "st/ate"},
                        {"code_challenge", "chal"},
                        {"code_challenge_method", "S256"},
                        {"prompt", "select_account"}}));
}

TEST(OAuthPkce, FormBodyEscapesEveryField) {
  // An empty value keeps its "k=".
  EXPECT_EQ(FormBody({{"a b", "c&d=e"}, {"k", ""}}), "a+b=c%26d%3De&k=");
}

}  // namespace
}  // namespace quorin::credential
