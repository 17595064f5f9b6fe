#include "quorin/ci/addresses.h"

#include <gtest/gtest.h>

#include <set>

#include "support/fake_seams.h"

namespace quorin::ci {
namespace {

IPv4 Ip(const std::string& text) {
  IPv4 ip{};
  EXPECT_TRUE(ParseIPv4(text, &ip)) << text;
  return ip;
}

TEST(IsPrivateIPTest, RangeBoundaries) {
  const struct {
    const char* ip;
    bool is_private;
  } cases[] = {
      {"9.255.255.255", false},   {"10.0.0.0", true},
      {"10.255.255.255", true},   {"11.0.0.0", false},
      {"172.15.255.255", false},  {"172.16.0.0", true},
      {"172.31.255.255", true},   {"172.32.0.0", false},
      {"192.167.255.255", false}, {"192.168.0.0", true},
      {"192.168.255.255", true},  {"192.169.0.0", false},
      {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrivateIP(Ip(c.ip)), c.is_private) << c.ip;
  }
}

TEST(ParseIPv4Test, OnlyDottedQuads) {
  IPv4 ip{};
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "::1", "1.2.3.4 ", "a.b.c.d"}) {
    EXPECT_FALSE(ParseIPv4(bad, &ip)) << bad;
  }
  ASSERT_TRUE(ParseIPv4("203.0.113.7", &ip));
  EXPECT_EQ(FormatIPv4(ip), "203.0.113.7");
}

TEST(ClassifyInterfacesTest, SkipsDownLoopbackAndContainerBridges) {
  const std::vector<Interface> interfaces = {
      {"lo", true, true, {Ip("127.0.0.1")}},
      {"eth0", true, false, {Ip("203.0.113.7"), Ip("10.1.2.3")}},
      {"eth1", false, false, {Ip("198.51.100.1")}},  // down
      {"docker0", true, false, {Ip("172.17.0.1")}},
      {"cbr12", true, false, {Ip("198.51.100.2")}},
      {"cni0", true, false, {Ip("198.51.100.3")}},
      // Names that only look like bridges count.
      {"dockerx", true, false, {Ip("192.168.1.5")}},
      {"docker", true, false, {Ip("198.51.100.9")}},
      {"eth2", true, false, {Ip("127.0.0.2"), Ip("172.31.0.1")}},
  };
  const HostAddresses found = ClassifyInterfaces(interfaces);
  EXPECT_EQ(found.public_ips,
            (std::vector<std::string>{"203.0.113.7", "198.51.100.9"}));
  EXPECT_EQ(found.private_ips, (std::vector<std::string>{
                                   "10.1.2.3", "192.168.1.5", "172.31.0.1"}));
}

TEST(RoutableIPsTest, PublicAndPrivateOnOneInterfaceAskNoEchoService) {
  testing::FakeSeams f;  // FakeHttp fails the test on any request
  auto found = RoutableIPs(
      f.seams(), {{"ens3", true, false, {Ip("10.0.0.5"), Ip("203.0.113.9")}}});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->public_ips, std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(found->private_ips, std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(f.http.sent.empty());
}

TEST(RoutableIPsTest, OnlyDockerBridgeAsksTheEchoService) {
  testing::FakeSeams f;
  f.environ.values["VELMORA_ECHO_SERVICE_URL"] = "https://echo.test/ip";
  f.http.Expect(
      [](const HttpRequest& r) {
        EXPECT_EQ(r.url, "https://echo.test/ip");
        EXPECT_GT(r.timeout.count(), 0) << "the echo request must be bounded";
      },
      HttpResponse{nullptr, 200, R"({"ip":"198.51.100.20"})"});
  auto found =
      RoutableIPs(f.seams(), {{"docker0", true, false, {Ip("172.17.0.1")}}});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->public_ips, std::vector<std::string>{"198.51.100.20"});
  EXPECT_TRUE(found->private_ips.empty());
}

TEST(RoutableIPsTest, UnusableEchoAnswersGiveTheError) {
  const struct {
    Error error;
    long status;
    const char* body;
  } answers[] = {
      {MakeError("connection refused"), 0, ""},
      {nullptr, 500, R"({"ip":"198.51.100.20"})"},
      {nullptr, 200, "not json"},
      {nullptr, 200, R"({"ip":"2001:db8::1"})"},
      {nullptr, 200, R"({"ip":12})"},
      {nullptr, 200, R"(["198.51.100.20"])"},
  };
  for (const auto& a : answers) {
    testing::FakeSeams f;
    f.http.Expect(nullptr, HttpResponse{a.error, a.status, a.body});
    auto found =
        RoutableIPs(f.seams(), {{"lo", true, true, {Ip("127.0.0.1")}}});
    ASSERT_FALSE(found.ok()) << a.body;
    EXPECT_EQ(ErrorText(found.error()), kNoIPv4Message);
  }
}

TEST(RoutableIPsTest, PrivateOnlyHostStillAsksForAPublicAddress) {
  testing::FakeSeams f;
  f.http.Expect(nullptr, HttpResponse{MakeError("offline"), 0, ""});
  auto found =
      RoutableIPs(f.seams(), {{"eth0", true, false, {Ip("192.168.7.7")}}});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->public_ips.empty());
  EXPECT_EQ(found->private_ips, std::vector<std::string>{"192.168.7.7"});
}

TEST(SystemInterfacesTest, ListsLoopbackAsLoopback) {
  bool saw_loopback = false;
  for (const Interface& iface : SystemInterfaces()) {
    if (iface.name == "lo") {
      saw_loopback = true;
      EXPECT_TRUE(iface.loopback);
    }
  }
  EXPECT_TRUE(saw_loopback);
}

TEST(WithUniqSuffixTest, SixCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> name = WithUniqSuffix("build1");
    ASSERT_TRUE(name.ok());
    ASSERT_EQ(name->size(), std::string("build1-").size() + 6);
    EXPECT_EQ(name->substr(0, 7), "build1-");
    for (char c : name->substr(7)) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))
          << name.value();
    }
    seen.insert(name.value());
  }
  // 30 random bits each: 200 draws repeat only with negligible chance.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace quorin::ci
