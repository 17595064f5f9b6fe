/*
 * Checks the event's body, the conditions for sending it and the DO_NOT_TRACK rule. Init and Done
 * run against fake seams that supply the environment, the clock and the HTTP client, so nothing
 * reaches a network.
 */
#include "quorin/diag/analytics.h"

#include <gtest/gtest.h>

#include "support/fake_seams.h"

namespace quorin::diag {
namespace {

// The empty status code still yields "&el=", and blanks in the command become '+'.
TEST(AnalyticsTest, EventBodyCarriesTheUsageRecord) {
  UsageTrace trace;
  trace.namespace_ = "acme";
  trace.command = "quorin cluster list";
  trace.status_code = "";
  trace.elapsed_ns = 1234567;
  EXPECT_EQ(EventBody("UA-1-2", "cid", trace),
            "v=1&tid=UA-1-2&cid=cid&t=event&ec=acme&ea=quorin+cluster+list&el="
            "&ev=1234567");
}

TEST(AnalyticsTest, DoneSendsOneBoundedEventOnlyWhenEnabledAndKeyed) {
  struct Case {
    bool enable;
    const char* key;
    bool sent;
  };
  for (const Case c : {Case{true, "UA-9-1", true}, Case{false, "UA-9-1", false},
                       Case{true, "", false}}) {
    // Fresh fakes for each case, so no expectation or trace value carries over.
    testing::FakeSeams f;
    f.environ.values["VELMORA_GA_KEY"] = c.key;
    f.environ.values["VELMORA_GA_ENDPOINT"] = "https://collect.example/collect";
    // Init and Done each read the clock once, so the elapsed time is exactly one step: 1500 ns.
    f.clock.step = std::chrono::nanoseconds(1500);
    f.seams().trace.enable = c.enable;
    f.seams().trace.namespace_ = "acme";
    f.seams().trace.status_code = "0";
    if (c.sent) {
      f.http.Expect(
          [](const HttpRequest& r) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.url, "https://collect.example/collect");
            EXPECT_EQ(r.headers.at("Content-Type"),
                      "application/x-www-form-urlencoded");
            EXPECT_NE(r.body.find("tid=UA-9-1&"), std::string::npos);
            EXPECT_NE(r.body.find("&ec=acme&ea=quorin+version&el=0&ev=1500"),
                      std::string::npos)
                << r.body;
            // The environment sets no timeout here, so this checks that the request is bounded
            // even by default.
            EXPECT_GT(r.timeout.count(), 0);
          },
          {});
    }
    Init(f.seams());
    Done(f.seams(), "quorin version");
    // Checked in the unsent cases too: the trace is recorded whether or not an event goes out.
    EXPECT_EQ(f.seams().trace.elapsed_ns, 1500);
    EXPECT_EQ(f.seams().trace.command, "quorin version");
  }
}

// Consent and key are present in all cases, which leaves DO_NOT_TRACK as the one thing that
// decides.
TEST(AnalyticsTest, DoNotTrackSendsNothingWhateverTheConsent) {
  struct Case {
    const char* value;  // nullptr: unset
    bool sent;
  };
  for (const Case c : {Case{"1", false}, Case{"true", false},
                       Case{" yes ", false}, Case{nullptr, true},
                       Case{"", true}, Case{"0", true}, Case{"False", true}}) {
    testing::FakeSeams f;
    f.environ.values["VELMORA_GA_KEY"] = "UA-9-1";
    // A null value leaves the variable unset, a separate case from setting it to "".
    if (c.value) f.environ.values["DO_NOT_TRACK"] = c.value;
    f.seams().trace.enable = true;
    // Tests the predicate alone first, so a failure shows whether the rule or its use in Done is
    // wrong.
    EXPECT_EQ(DoNotTrack(f.environ), !c.sent) << (c.value ? c.value : "unset");
    // The fake fails the test on any request it was not told to expect.
    if (c.sent) f.http.Expect([](const HttpRequest&) {}, {});
    Init(f.seams());
    Done(f.seams(), "quorin version");
    EXPECT_EQ(f.http.sent.size(), c.sent ? 1u : 0u)
        << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace quorin::diag
