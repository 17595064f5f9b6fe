#include "onebox/connection_warden.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace onebox {
namespace {

// One end is the server's connection the warden watches; the other, the
// client's, shows whether the warden shut it.
class Line {
 public:
  Line() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~Line() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int server() const { return fds_[0]; }
  // The client reads the end of the stream once the server side is shut;
  // an open line has nothing to read yet.
  bool Shut() const {
    char byte;
    return ::recv(fds_[1], &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct Opening {
  const char* address;
  bool answering;  // its handler runs when the next one arrives
};

struct WardenCase {
  const char* name;
  size_t max_connections;
  size_t max_per_address;
  std::vector<Opening> openings;
  std::vector<bool> shut;  // for each opening, at the end
};

void PrintTo(const WardenCase& c, std::ostream* os) { *os << c.name; }

class WardenTest : public ::testing::TestWithParam<WardenCase> {};

TEST_P(WardenTest, ClosesTheOldestWaiterToMakeRoom) {
  const WardenCase& c = GetParam();
  ConnectionWarden warden(
      {std::chrono::hours(1), c.max_connections, c.max_per_address});
  std::vector<std::unique_ptr<Line>> lines;
  std::vector<ConnectionWarden::Connection*> tracked;
  for (const Opening& opening : c.openings) {
    lines.push_back(std::make_unique<Line>());
    tracked.push_back(warden.Opened(lines.back()->server(), opening.address));
    if (opening.answering) warden.Answering(tracked.back());
  }
  size_t shut = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]->Shut(), c.shut[i]) << "connection " << i;
    shut += c.shut[i] ? 1 : 0;
  }
  EXPECT_EQ(warden.cut(), shut);
  EXPECT_EQ(warden.open(), lines.size() - shut);
  for (ConnectionWarden::Connection* connection : tracked) {
    warden.Closed(connection);
  }
  EXPECT_EQ(warden.open(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WardenTest,
    ::testing::Values(
        WardenCase{"within_limits",
                   3,
                   3,
                   {{"a", false}, {"b", false}, {"a", false}},
                   {false, false, false}},
        WardenCase{"per_address_oldest_goes",
                   10,
                   2,
                   {{"a", false}, {"b", false}, {"a", false}, {"a", false}},
                   {true, false, false, false}},
        WardenCase{"total_oldest_goes_whatever_its_address",
                   3,
                   10,
                   {{"a", false},
                    {"b", false},
                    {"c", false},
                    {"d", false},
                    {"e", false}},
                   {true, true, false, false, false}},
        WardenCase{"one_being_answered_stays",
                   2,
                   10,
                   {{"a", true}, {"b", false}, {"c", false}},
                   {false, true, false}},
        WardenCase{"all_others_answered_the_new_one_goes",
                   2,
                   10,
                   {{"a", true}, {"b", true}, {"c", false}},
                   {false, false, true}}));

TEST(ConnectionWarden, AnAnsweredConnectionStartsItsWaitAgain) {
  ConnectionWarden warden({std::chrono::hours(1), 2, 2});
  Line first, second, third;
  auto* a = warden.Opened(first.server(), "x");
  auto* b = warden.Opened(second.server(), "x");
  warden.Answering(a);
  warden.Answered(a);  // a kept-alive connection, now the youngest waiter
  auto* c = warden.Opened(third.server(), "x");
  EXPECT_FALSE(first.Shut());
  EXPECT_TRUE(second.Shut());
  EXPECT_FALSE(third.Shut());
  for (auto* connection : {a, b, c}) warden.Closed(connection);
}

// A request that has not arrived whole in its time is cut however busy its
// connection is; a connection being answered is left to its handler.
TEST(ConnectionWarden, AWaitThatOutlastsTheRequestTimeIsCut) {
  ConnectionWarden warden({std::chrono::milliseconds(100), 100, 100});
  Line waiting, answering;
  auto* a = warden.Opened(waiting.server(), "x");
  auto* b = warden.Opened(answering.server(), "x");
  warden.Answering(b);
  // Polled until the reaper shuts it, for at most a minute.
  for (int i = 0; i < 6000 && !waiting.Shut(); ++i) ::usleep(10000);
  EXPECT_TRUE(waiting.Shut());
  EXPECT_FALSE(answering.Shut());
  EXPECT_EQ(warden.cut(), 1u);
  warden.Closed(a);
  warden.Closed(b);
}

}  // namespace
}  // namespace onebox
