/*
 * Checks how status codes are read from text, how details are packed and what text a status error
 * carries.
 */
#include "quorin/platform/status.h"

#include <gtest/gtest.h>

namespace quorin::platform {
namespace {

struct CodeCase {
  const char* code;
  bool ok;
  int number;
  const char* name;
};

// The success test looks at the text and the number comes from parsing, so "00" gives 0 and "OK"
// but is no success. Text that is not a number, or is too large for an int, gives 3.
TEST(StatusTest, CodeTable) {
  const CodeCase cases[] = {
      {"0", true, 0, "OK"},
      {"00", false, 0, "OK"},
      {"", false, 3, "BADREQUEST"},
      {" 5", false, 3, "BADREQUEST"},
      {"x", false, 3, "BADREQUEST"},
      {"5", false, 5, "NOT_FOUND"},
      {"17", false, 17, "INVALID_DATA"},
      {"42", false, 42, "42"},
      {"-1", false, -1, "-1"},
      {"99999999999", false, 3, "BADREQUEST"},
  };
  for (const auto& c : cases) {
    Status status;
    status.set_code(c.code);
    EXPECT_EQ(IsOK(status), c.ok) << c.code;
    EXPECT_EQ(IsError(status), !c.ok) << c.code;
    EXPECT_EQ(StatusCode(status), c.number) << c.code;
    EXPECT_EQ(StatusCodeString(status), c.name) << c.code;
  }
}

TEST(StatusTest, DetailsAreNamedWithoutAddressPrefix) {
  Status status;
  velmora::dtypes::ErrorDetails details;
  details.set_requested_resource("cluster/c1");
  AddDetails(status, {&details});
  ASSERT_EQ(status.details_size(), 1);
  // The bare type name is expected, and the value must still parse back into the same message.
  EXPECT_EQ(status.details(0).type_url(), "velmora.dtypes.ErrorDetails");
  velmora::dtypes::ErrorDetails back;
  ASSERT_TRUE(back.ParseFromString(status.details(0).value()));
  EXPECT_EQ(back.requested_resource(), "cluster/c1");
}

TEST(StatusTest, ErrorCarriesTheStatusText) {
  Status status;
  status.set_status("Not Found");
  // The leading colon comes from the traceable error's own text; the status supplies only "Not
  // Found".
  EXPECT_EQ(StatusError(status)->Text(), ":Not Found");
}

}  // namespace
}  // namespace quorin::platform
