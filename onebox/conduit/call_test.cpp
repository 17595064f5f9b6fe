/*
 * Tests how the form fields of a Conduit request become a token and JSON parameters, and in which
 * order the dispatcher refuses a bad call. Plain form fields take two steps, ReadConduitCall and
 * then ReadFormParams, while a "params" field is finished by the first alone. The dispatcher test
 * runs the full method table against a State opened in a temporary directory.
 */
#include "onebox/conduit/call.h"

#include <gtest/gtest.h>

#include <string>

#include "onebox/conduit/dispatcher.h"
#include "onebox/state.h"
#include "support/fake_seams.h"

namespace onebox::conduit {
namespace {

// DeepKey(2) is "a[][]", which splits into depth + 1 path segments: the name and one empty segment
// for each bracket pair.
std::string DeepKey(size_t depth) {
  std::string key = "a";
  for (size_t i = 0; i < depth; ++i) key += "[]";
  return key;
}

TEST(ReadFormParams, BuildsListsMapsAndNestingFromPhpKeys) {
  // "pair" has the keys 0 and 1 in order and becomes a list, while "map" also has the key b and
  // stays a map. The repeated "plain" keeps its last value, the unpaired bracket in "half[open"
  // makes it one plain name, and the top-level "0" must not turn the parameter object into a list.
  FormFields fields = {
      {"api.token", "t"}, {"ids[]", "1"},     {"ids[]", "2"},
      {"pair[0]", "x"},   {"pair[1]", "y"},   {"map[b][c]", "deep"},
      {"map[2]", "two"},  {"plain", "p"},     {"plain", "p2"},
      {"half[open", "h"}, {"output", "json"}, {"0", "zero"}};
  std::optional<ConduitCall> call = ReadConduitCall(fields);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->token, "t");
  ASSERT_TRUE(call->params_from_fields);
  ASSERT_TRUE(ReadFormParams(fields, &*call));
  EXPECT_EQ(call->params, Json::parse(R"({"ids":["1","2"],"pair":["x","y"],
                "map":{"b":{"c":"deep"},"2":"two"},"plain":"p2",
                "half[open":"h","0":"zero"})"));
}

TEST(ReadFormParams, KeysNestingPastTheBoundAreRefusedNotRecursedInto) {
  // 30,000 levels: the key that crashed a recursive parser.
  for (size_t depth : {kMaxKeyDepth + 1, size_t{30000}}) {
    FormFields fields = {{DeepKey(depth), "x"}};
    ConduitCall call;
    EXPECT_FALSE(ReadFormParams(fields, &call)) << depth;
  }
  // 64 bracket pairs make 65 segments, the most that is accepted; the loop above starts at one
  // pair more.
  FormFields fields = {{DeepKey(kMaxKeyDepth), "x"}};
  ConduitCall call;
  ASSERT_TRUE(ReadFormParams(fields, &call));
  const Json* node = &call.params["a"];
  for (size_t i = 0; i < kMaxKeyDepth; ++i) {
    ASSERT_TRUE(node->is_array() && node->size() == 1) << i;
    node = &node->front();
  }
  EXPECT_EQ(*node, "x");
}

TEST(ReadFormParams, HundredThousandFieldsKeepEveryValue) {
  FormFields fields;
  for (int i = 0; i < 50000; ++i) {
    fields.emplace_back("f" + std::to_string(i), std::to_string(i));
    fields.emplace_back("list[]", std::to_string(i));
  }
  fields.emplace_back("f7", "replaced");
  ConduitCall call;
  ASSERT_TRUE(ReadFormParams(fields, &call));
  // 50,000 "f" names and "list" make 50,001 members; the second "f7" replaces a value and adds
  // none.
  ASSERT_EQ(call.params.size(), 50001u);
  EXPECT_EQ(call.params["f0"], "0");
  EXPECT_EQ(call.params["f49999"], "49999");
  EXPECT_EQ(call.params["f7"], "replaced");
  ASSERT_EQ(call.params["list"].size(), 50000u);
  EXPECT_EQ(call.params["list"][49999], "49999");
  // Members keep the order they were sent in.
  EXPECT_EQ(call.params.begin().key(), "f0");
}

TEST(ReadConduitCall, JsonParamsCarryTheTokenAndAreBoundedInDepth) {
  std::optional<ConduitCall> call = ReadConduitCall(
      {{"params", R"({"__conduit__":{"token":"tok"},"ids":[1,2],"m":{}})"}});
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->token, "tok");
  EXPECT_FALSE(call->params_from_fields);
  EXPECT_EQ(call->params, Json::parse(R"({"ids":[1,2],"m":{}})"));

  // Together with the outer object this opens 30,001 levels, far past kMaxJsonDepth.
  std::string deep(30000, '[');
  deep = R"({"x":)" + deep + std::string(30000, ']') + "}";
  EXPECT_FALSE(ReadConduitCall({{"params", deep}}).has_value());
  // Only an empty list may stand for an empty map, so a list with an item is refused.
  EXPECT_FALSE(ReadConduitCall({{"params", "[1]"}}).has_value());
  EXPECT_FALSE(ReadConduitCall({{"params", "{"}}).has_value());
}

// The dispatcher's order of checks, as Phabricator's: unknown method, then
// a missing token (log in), then a wrong one, then the parameters.
TEST(Dispatcher, AnswersSessionThenAuthThenParameterErrors) {
  quorin::testing::TempDir dir;
  std::string error;
  std::unique_ptr<State> state = State::Open(dir.path(), &error);
  ASSERT_TRUE(state) << error;
  std::optional<TeamAdmin> admin = state->EnsureTeam("onebox", &error);
  ASSERT_TRUE(admin) << error;
  // The dispatcher gets a bare pointer to the state, which is declared earlier and so is destroyed
  // after it.
  Dispatcher dispatcher(AllMethods(), state.get(), "onebox");

  const std::string deep = DeepKey(30000);
  // Some cases carry two faults, so the code shows which check ran first: the deep key without a
  // token gives the session error, and only with the right token does it reach the parameter
  // error. An empty token counts as a missing one.
  struct Case {
    const char* method;
    FormFields fields;
    const char* code;
  } cases[] = {
      {"no.such", {}, kErrConduitCall},
      {"user.whoami", {}, kErrInvalidSession},
      {"user.whoami", {{"api.token", ""}}, kErrInvalidSession},
      {"user.whoami", {{deep, "x"}}, kErrInvalidSession},
      {"user.whoami",
       {{"params", R"({"__conduit__":{}})"}},
       kErrInvalidSession},
      {"user.whoami", {{"api.token", admin->token + "x"}}, kErrInvalidAuth},
      {"user.whoami",
       {{"api.token", admin->token}, {deep, "x"}},
       kErrConduitCore},
  };
  for (const Case& c : cases) {
    Json answer = dispatcher.Handle(c.method, c.fields, "http://127.0.0.1:1");
    EXPECT_EQ(answer["error_code"], c.code) << c.method << " " << answer;
    EXPECT_TRUE(answer["result"].is_null());
  }
  // The unaltered token passes, which shows that the refusals above came from the input and not
  // from the set-up.
  Json ok = dispatcher.Handle("user.whoami", {{"api.token", admin->token}},
                              "http://127.0.0.1:1");
  EXPECT_TRUE(ok["error_code"].is_null()) << ok;
}

}  // namespace
}  // namespace onebox::conduit
