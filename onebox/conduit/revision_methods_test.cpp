/*
 * Drives the Conduit methods for diffs, revisions, users and commits through a Dispatcher and
 * checks the JSON envelope that comes back. The fixture opens a State in a temporary directory,
 * creates the team with its admin, adds a second user and then builds the dispatcher over that
 * state. Call adds the admin's token, and Result unwraps an answer that must be a success. NewDiff
 * stores a diff together with its commits, which has to happen before a revision takes the diff,
 * because the revision's hashes are copied from the diff at that moment.
 */
#include "onebox/conduit/revision_methods.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onebox/conduit/dispatcher.h"
#include "onebox/database.h"
#include "onebox/state.h"
#include "support/fake_seams.h"

namespace onebox::conduit {
namespace {

// The base URL handed to the dispatcher. The URI expected for revision 7 is this text followed by
// "/D7".
constexpr char kBase[] = "http://127.0.0.1:9";

// A team with its admin and a second user "bob", served by a dispatcher.
class RevisionMethods : public ::testing::Test {
 protected:
  // The order matters: the team needs an open state, and bob's row and the dispatcher both name
  // the team "onebox". A failed ASSERT directly in this function ends the test before its body
  // runs.
  void SetUp() override {
    std::string error;
    state_ = State::Open(dir_.path(), &error);
    ASSERT_TRUE(state_) << error;
    std::optional<TeamAdmin> admin = state_->EnsureTeam("onebox", &error);
    ASSERT_TRUE(admin) << error;
    admin_ = *admin;
    state_->WithDatabase([](Database& db) {
      // Bob is written straight into the table with a fixed PHID, so the tests can name him as a
      // literal instead of looking him up first.
      Statement insert(db.handle(),
                       "INSERT INTO users (phid, team_id, user_name, "
                       "real_name, email, created_at) VALUES "
                       "('PHID-USER-bob', 'onebox', 'bob', 'Bob B', "
                       "'bob@x', 1)");
      insert.Step();
      // Inside the lambda a failed ASSERT returns from the lambda only, so SetUp itself would
      // carry on with the next statement.
      ASSERT_TRUE(insert.ok()) << insert.error();
    });
    // The dispatcher gets a plain pointer to the state, so the state has to outlive it.
    dispatcher_ =
        std::make_unique<Dispatcher>(AllMethods(), state_.get(), "onebox");
  }

  // The answer envelope of a call with the admin's token.
  Json Call(const std::string& method, FormFields fields) {
    // `fields` is the function's own copy, so adding the token here never changes the caller's
    // list. Tests that reuse one list for several calls rely on that.
    fields.emplace_back("api.token", admin_.token);
    return dispatcher_->Handle(method, fields, kBase);
  }
  // Unwraps "result" from a call that must succeed. It uses EXPECT because the ASSERT macros need
  // a function returning void; a refused call is therefore recorded as a failure, with the whole
  // envelope printed, and the test goes on.
  Json Result(const std::string& method, FormFields fields) {
    Json answer = Call(method, std::move(fields));
    EXPECT_TRUE(answer["error_code"].is_null()) << method << " " << answer;
    return answer["result"];
  }

  // A diff whose "local:commits" names `commits` (commit hash -> tree).
  std::string NewDiff(
      const std::vector<std::pair<std::string, std::string>>& commits) {
    // An empty list of changes is enough here, since the tests using this helper look at commits,
    // branch and revision links. The branch "topic" is what differential.query is later expected
    // to answer.
    Json diff = Result("differential.creatediff",
                       {{"changes", "[]"}, {"branch", "topic"}});
    // The property is an object keyed by commit hash. The store takes its hashes from the members
    // "commit" and "tree" of each entry and not from the key, so both members have to be filled
    // in.
    Json local = Json::object();
    for (const auto& [commit, tree] : commits) {
      local[commit] = {{"commit", commit}, {"tree", tree}, {"message", "m"}};
    }
    // The commits travel as JSON text in one form field. Setting them after the diff is attached
    // to a revision would come too late for that revision's hashes.
    Result("differential.setdiffproperty", {{"diff_id", diff["diffid"]},
                                            {"name", "local:commits"},
                                            {"data", local.dump()}});
    return diff["diffid"];
  }

  // Members are destroyed in reverse order: first the dispatcher, then the state it points to, and
  // last the directory holding the state's files. Keep this order when adding a member.
  quorin::testing::TempDir dir_;
  std::unique_ptr<State> state_;
  TeamAdmin admin_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Follows one revision through its life: created from a first diff, found in several ways, written
// out as a commit message and parsed back, then updated with a second diff.
TEST_F(RevisionMethods, CreateQueryAndUpdateARevision) {
  std::string first = NewDiff({{"c1", "t1"}, {"c2", "t2"}});
  // The revision's fields are sent as one JSON text inside a form field, next to the plain
  // "diffid". Bob is named by PHID here, while the commit message below shows him by user name.
  Json fields = {{"title", "Add x"},
                 {"summary", "Why"},
                 {"testPlan", "ran"},
                 {"reviewerPHIDs", {"PHID-USER-bob"}},
                 {"ccPHIDs", Json::array()}};
  Json created = Result("differential.createrevision",
                        {{"fields", fields.dump()}, {"diffid", first}});
  const std::string id = created["revisionid"];
  EXPECT_EQ(created["uri"], std::string(kBase) + "/D" + id);

  // The diff now names its revision.
  Json diffs = Result("differential.querydiffs", {{"ids[]", first}});
  EXPECT_EQ(diffs[first]["revisionID"], id);

  // Found by id, by its commits' hashes, and by author with status.
  Json by_hash = Json::array({Json::array({"gtcm", "c2"})});
  // The same hash condition is sent once as JSON text and once as bracketed form fields, and both
  // must be understood. "c2" is the second commit and "t1" the first one's tree, so a match may
  // come from either kind of hash and from any commit of the diff.
  for (const FormFields& query : std::vector<FormFields>{
           {{"ids[]", id}},
           {{"commitHashes", by_hash.dump()}},
           {{"commitHashes[0][0]", "gttr"}, {"commitHashes[0][1]", "t1"}},
           {{"status", "status-open"}, {"authors[]", admin_.user.phid}}}) {
    Json found = Result("differential.query", query);
    ASSERT_EQ(found.size(), 1u) << found;
    EXPECT_EQ(found[0]["id"], id);
    EXPECT_EQ(found[0]["title"], "Add x");
    EXPECT_EQ(found[0]["authorPHID"], admin_.user.phid);
    EXPECT_EQ(found[0]["branch"], "topic");
    // A reviewer is answered as a pair whose key and value are the same PHID.
    EXPECT_EQ(found[0]["reviewers"],
              Json({{"PHID-USER-bob", "PHID-USER-bob"}}));
    // Two commits give four hashes: for each commit its "gtcm" entry comes first and its "gttr"
    // entry second, with the commits in the order NewDiff added them.
    EXPECT_EQ(found[0]["hashes"], Json::parse(R"([["gtcm","c1"],["gttr","t1"],
                                              ["gtcm","c2"],["gttr","t2"]])"));
  }
  // Each of these misses for its own reason: an unknown hash, bob being reviewer but not author, a
  // revision that is still open, and an unused number. A miss is an empty list and not an error.
  for (const FormFields& query :
       std::vector<FormFields>{{{"commitHashes", R"([["gtcm","other"]])"}},
                               {{"authors[]", "PHID-USER-bob"}},
                               {{"status", "status-closed"}},
                               {{"ids[]", "999"}}}) {
    EXPECT_EQ(Result("differential.query", query), Json::array());
  }

  // The message names the revision and reads back through the parser.
  std::string message = Result("differential.getcommitmessage",
                               {{"revision_id", id}, {"edit", "false"}});
  // The empty list of ccs leaves no "Subscribers:" section in this text, unlike the template for a
  // new revision, which prints its empty sections too.
  EXPECT_EQ(message,
            "Add x\n\nSummary: Why\n\nTest Plan: ran\n\n"
            "Reviewers: bob\n\nDifferential Revision: " +
                std::string(kBase) + "/D" + id + "\n");
  Json parsed = Result("differential.parsecommitmessage",
                       {{"corpus", message}, {"partial", "false"}});
  EXPECT_EQ(parsed["errors"], Json::array());
  // The parser answers the revision as a number taken from the URI in the message, while
  // createrevision answers it as text, hence the conversion.
  EXPECT_EQ(parsed["fields"]["revisionID"], std::stoll(id));
  // The name "bob" in the message has been turned back into his PHID, so the parsed fields can be
  // sent on to an update as they are.
  EXPECT_EQ(parsed["fields"]["reviewerPHIDs"], Json({"PHID-USER-bob"}));

  // An update with capitalised field names, as quorin sends them: the new
  // diff comes first, the hashes are the new commits', reviewers stay.
  std::string second = NewDiff({{"c3", "t3"}});
  // Reviewers are left out on purpose: a field that is not sent must keep its stored value, which
  // the check on "reviewers" further down confirms.
  Json update = {{"Title", "Add x and y"},
                 {"Summary", "Why"},
                 {"TestPlan", "ran again"},
                 {"RevisionID", std::stoll(id)}};
  Json updated =
      Result("differential.updaterevision", {{"id", id},
                                             {"diffid", second},
                                             {"fields", update.dump()},
                                             {"message", "second round"}});
  EXPECT_EQ(updated["revisionid"], id);
  Json after = Result("differential.query", {{"ids[]", id}})[0];
  EXPECT_EQ(after["title"], "Add x and y");
  EXPECT_EQ(after["testPlan"], "ran again");
  // The first diff stays attached after the update, and the newest diff is listed first.
  EXPECT_EQ(after["diffs"], Json({second, first}));
  // The hashes are replaced and not added to: those of c1 and c2 are gone once the diff with c3 is
  // attached.
  EXPECT_EQ(after["hashes"], Json::parse(R"([["gtcm","c3"],["gttr","t3"]])"));
  EXPECT_EQ(after["reviewers"], Json({{"PHID-USER-bob", "PHID-USER-bob"}}));
  // The update's "message" is checked in the table itself, where it is stored as a comment on the
  // revision.
  state_->WithDatabase([&](Database& db) {
    Statement comment(db.handle(),
                      "SELECT message FROM revision_comments WHERE "
                      "revision_id = ?1");
    comment.Bind(1, std::stoll(id));
    ASSERT_TRUE(comment.Step()) << comment.error();
    EXPECT_EQ(comment.ColumnText(0), "second round");
  });
}

// Uses three revisions so that a lookup by number has neighbours on both sides, then a second team
// on the same database to show that numbers do not reach across teams.
TEST_F(RevisionMethods, EachRevisionIsFoundByItsNumberWithinItsTeamOnly) {
  Json titled = {{"title", "T"}};
  std::vector<std::string> ids, diffs;
  for (const char* commit : {"c1", "c2", "c3"}) {
    diffs.push_back(NewDiff({{commit, std::string("t") + commit}}));
    ids.push_back(Result(
        "differential.createrevision",
        {{"fields", titled.dump()}, {"diffid", diffs.back()}})["revisionid"]);
  }
  // The middle one, among newer and older ones.
  std::string next = NewDiff({{"c4", "t4"}});
  // No "fields" are sent, so this update only attaches a diff. The number must pick the middle
  // revision, not the newest or the oldest.
  Json updated =
      Result("differential.updaterevision", {{"id", ids[1]}, {"diffid", next}});
  EXPECT_EQ(updated["revisionid"], ids[1]);
  EXPECT_EQ(updated["uri"], std::string(kBase) + "/D" + ids[1]);
  for (size_t i = 0; i < ids.size(); ++i) {
    Json found = Result("differential.query", {{"ids[]", ids[i]}});
    ASSERT_EQ(found.size(), 1u);
    // Only the middle revision has gained a diff; the other two still answer exactly the one they
    // were created with.
    EXPECT_EQ(found[0]["diffs"],
              i == 1 ? Json({next, diffs[i]}) : Json({diffs[i]}))
        << i;
  }

  // Another team's caller does not reach them, by number or otherwise.
  std::string error;
  std::optional<TeamAdmin> other = state_->EnsureTeam("other", &error);
  ASSERT_TRUE(other) << error;
  // This dispatcher shares the state with the fixture's one but serves the other team, so any
  // separation comes from the team and not from separate storage.
  Dispatcher theirs(AllMethods(), state_.get(), "other");
  // The other team sends a diff of its own, which leaves the revision number as the reason for the
  // refusal below.
  Json their_diff = theirs.Handle(
      "differential.creatediff",
      {{"changes", "[]"}, {"api.token", other->token}}, kBase)["result"];
  ASSERT_TRUE(their_diff.is_object()) << their_diff;
  Json answer = theirs.Handle("differential.updaterevision",
                              {{"id", ids[1]},
                               {"diffid", their_diff["diffid"]},
                               {"api.token", other->token}},
                              kBase);
  // Another team's revision is answered with the same code as a number that does not exist.
  EXPECT_EQ(answer["error_code"], "ERR_BAD_REVISION") << answer;
  EXPECT_EQ(Result("differential.query", {{"ids[]", ids[1]}})[0]["diffs"],
            Json({next, diffs[1]}));

  // Tokens are told apart call after call: theirs is no token here, a bad
  // one neither, and ours still is.
  for (const std::string& token :
       {other->token, std::string("api-nope"), other->token}) {
    // Goes to Handle directly, because Call would add the admin's token to the one under test. A
    // valid call follows each refusal, and the other team's token is tried twice, so an earlier
    // answer must not influence a later one.
    Json refused = dispatcher_->Handle("differential.query",
                                       {{"api.token", token}}, kBase);
    EXPECT_EQ(refused["error_code"], "ERR-INVALID-AUTH") << token;
    EXPECT_EQ(Result("differential.query", {{"ids[]", ids[0]}}).size(), 1u);
  }
}

// Checks that changes keep their order and that numbers, nulls and missing members are answered in
// one uniform shape, whichever way they were sent.
TEST_F(RevisionMethods, DiffChangesReadBackInTheOrderSentWithTheirHunks) {
  // A map keyed by path (as clients send it), in an order that is not the
  // keys' sorted one, with counts as numbers and as texts.
  Json changes = Json::object();
  // Sorted, these keys would read a.txt, m/b.txt, z.txt, so an answer in sorted order fails the
  // test. The path is also put into the first hunk's text to catch hunks that end up under the
  // wrong change.
  for (const char* path : {"z.txt", "a.txt", "m/b.txt"}) {
    changes[path] = {
        {"currentPath", path},
        {"oldPath", path},
        {"type", 2},
        {"awayPaths", nullptr},
        {"oldProperties", Json::array()},
        {"hunks",
         {{{"oldOffset", 1},
           {"newOffset", "1"},
           {"oldLength", 2},
           {"newLength", 3},
           {"addLines", 2},
           {"delLines", "1"},
           {"corpus", std::string(" same\n-old ") + path + "\n+new\n+more\n"}},
          {{"oldOffset", 9},
           {"newOffset", 10},
           {"addLines", "1"},
           {"delLines", 0},
           {"isMissingNewNewline", true},
           {"corpus", "+tail"}}}}};
  }
  Json diff = Result("differential.creatediff", {{"changes", changes.dump()}});
  const std::string id = diff["diffid"];
  // The answer is a map from diff id to diff, so the id is needed again to reach the changes.
  Json read = Result("differential.querydiffs", {{"ids[]", id}})[id]["changes"];
  ASSERT_EQ(read.size(), 3u) << read;
  const char* order[] = {"z.txt", "a.txt", "m/b.txt"};
  for (size_t i = 0; i < 3; ++i) {
    const Json& change = read[i];
    EXPECT_EQ(change["currentPath"], order[i]);
    EXPECT_EQ(change["type"], "2");
    // The null sent for "awayPaths" is answered as an empty list, and the empty list sent for
    // "oldProperties" as an empty map.
    EXPECT_EQ(change["awayPaths"], Json::array());
    EXPECT_EQ(change["oldProperties"], Json::object());
    // A change sent without its own counts gets the sum over its hunks: 2 and "1" added lines make
    // "3", "1" and 0 deleted lines make "1". Counts are answered as texts.
    EXPECT_EQ(change["addLines"], "3");
    EXPECT_EQ(change["delLines"], "1");
    ASSERT_EQ(change["hunks"].size(), 2u);
    EXPECT_EQ(change["hunks"][0]["corpus"],
              std::string(" same\n-old ") + order[i] + "\n+new\n+more\n");
    EXPECT_EQ(change["hunks"][0]["oldOffset"], "1");
    EXPECT_EQ(change["hunks"][0]["newLength"], "3");
    EXPECT_EQ(change["hunks"][1]["corpus"], "+tail");
    // The second hunk was sent without "oldLength" and without "isMissingOldNewline"; they are
    // answered as "0" and false.
    EXPECT_EQ(change["hunks"][1]["oldLength"], "0");
    EXPECT_EQ(change["hunks"][1]["isMissingNewNewline"], true);
    EXPECT_EQ(change["hunks"][1]["isMissingOldNewline"], false);
  }
}

// Sends calls that must be refused and then checks that no revision was added and no diff was
// taken along the way.
TEST_F(RevisionMethods, RefusedWritesChangeNothing) {
  std::string diff = NewDiff({{"c1", "t1"}});
  Json titled = {{"title", "T"}};
  Json created = Result("differential.createrevision",
                        {{"fields", titled.dump()}, {"diffid", diff}});
  // A diff that no revision holds, used where something else must cause the refusal: a blank
  // title, unreadable fields or a bad revision number.
  std::string free_diff = NewDiff({{"c9", "t9"}});
  // Each case pairs a call with the code it must get. An unknown revision gives ERR_BAD_REVISION
  // when updating but ERR_NOT_FOUND when asking for its message, and "Dx", which is no number, is
  // treated like an unknown revision.
  struct Case {
    const char* method;
    FormFields fields;
    const char* code;
  } cases[] = {
      // A diff belongs to one revision only.
      {"differential.createrevision",
       {{"fields", titled.dump()}, {"diffid", diff}},
       "ERR_BAD_DIFF"},
      {"differential.createrevision",
       {{"fields", titled.dump()}, {"diffid", "12345"}},
       "ERR_BAD_DIFF"},
      {"differential.createrevision",
       {{"fields", R"({"title":"  "})"}, {"diffid", free_diff}},
       "ERR-CONDUIT-CORE"},
      {"differential.createrevision",
       {{"fields", "{not json"}, {"diffid", free_diff}},
       "ERR-CONDUIT-CORE"},
      {"differential.updaterevision",
       {{"id", "999"}, {"diffid", free_diff}},
       "ERR_BAD_REVISION"},
      {"differential.updaterevision",
       {{"id", "Dx"}, {"diffid", free_diff}},
       "ERR_BAD_REVISION"},
      {"differential.getcommitmessage",
       {{"revision_id", "999"}, {"edit", "false"}},
       "ERR_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    Json answer = Call(c.method, c.fields);
    EXPECT_EQ(answer["error_code"], c.code) << c.method << answer;
  }
  // Nothing was created and the free diff is still free.
  EXPECT_EQ(Result("differential.query", {}).size(), 1u);
  Json diffs = Result("differential.querydiffs", {{"ids[]", free_diff}});
  // An unattached diff answers its revision as an empty text.
  EXPECT_EQ(diffs[free_diff]["revisionID"], "");
  // Attaching the diff now is the final proof that it is free: Result fails the test on a refusal,
  // and a diff held by another revision would be refused.
  Result("differential.updaterevision",
         {{"id", created["revisionid"]}, {"diffid", free_diff}});
}

// With "edit" set to "create" and no revision id, the text is built from the sent fields alone.
// The leading line breaks of title and summary are dropped, and sections without a value keep
// their heading to be filled in.
TEST_F(RevisionMethods, TemplateForANewRevisionFillsTheSentFields) {
  Json fields = {{"title", "\nFirst commit"},
                 {"summary", "\nSecond commit\nThird commit"}};
  std::string text = Result("differential.getcommitmessage",
                            {{"fields", fields.dump()}, {"edit", "create"}});
  EXPECT_EQ(text,
            "First commit\n\nSummary: Second commit\nThird commit\n\n"
            "Test Plan:\n\nReviewers:\n\nSubscribers:\n");
}

// Without a filter user.query lists the whole team, here the admin and bob, while a PHID nobody
// has gives an empty list. For commits, even "identifierMap" is an empty list when nothing is
// known.
TEST_F(RevisionMethods, UsersAndCommitsAreLookedUp) {
  Json bob = Result("user.query", {{"usernames[]", "bob"}});
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0]["phid"], "PHID-USER-bob");
  EXPECT_EQ(bob[0]["realName"], "Bob B");
  EXPECT_EQ(Result("user.query", {}).size(), 2u);
  EXPECT_EQ(Result("user.query", {{"phids[]", "PHID-USER-none"}}),
            Json::array());
  Json commits =
      Result("diffusion.querycommits", {{"names[]", "rABCdeadbeef"}});
  EXPECT_EQ(commits["identifierMap"], Json::array());
  EXPECT_EQ(commits["data"], Json::array());
}

// The records arrive as JSON text (quorin), inside the "params" JSON
// (arcanist) or as form fields; each way answers the same records.
TEST_F(RevisionMethods, CreateDiffReadsTheRecordsEachWayTheyAreSent) {
  // The text holds an escaped slash and an escaped letter, so the three ways agree only if escapes
  // are decoded; the form fields below send the same letter as its two UTF-8 bytes.
  const std::string text =
      R"([{"currentPath":"a\/b","type":2,"oldProperties":[],)"
      R"("hunks":[{"oldOffset":1,"addLines":2,"corpus":"+x\n+\u00e9\n"}]},)"
      R"({"currentPath":"c","hunks":null,"metadata":{"z":1,"a":[]}}])";
  // Here "changes" is a JSON value nested in "params", not a text holding JSON.
  Json params = {{"changes", Json::parse(text)}};
  const std::vector<FormFields> ways = {
      {{"changes", text}},
      {{"params", params.dump()}},
      {{"changes[0][currentPath]", "a/b"},
       {"changes[0][type]", "2"},
       {"changes[0][hunks][0][oldOffset]", "1"},
       {"changes[0][hunks][0][addLines]", "2"},
       {"changes[0][hunks][0][corpus]", "+x\n+\xc3\xa9\n"},
       {"changes[1][currentPath]", "c"},
       {"changes[1][metadata][z]", "1"},
       {"changes[1][metadata][a]", ""}},
  };
  std::vector<Json> answered;
  for (const FormFields& fields : ways) {
    const std::string id = Result("differential.creatediff", fields)["diffid"];
    Json changes =
        Result("differential.querydiffs", {{"ids[]", id}})[id]["changes"];
    // Each way creates a diff of its own, so the ids of the changes differ and are removed before
    // comparing.
    for (Json& change : changes) change.erase("id");
    answered.push_back(changes);
  }
  // Shows what fills the gaps: "fileType" becomes "1", a missing "type" is empty text, missing
  // metadata is null and null hunks are an empty list. The added lines, "2", come from the single
  // hunk.
  const Json expected = Json::parse(
      R"([{"metadata":null,"oldPath":"","currentPath":"a/b","awayPaths":[],)"
      R"("oldProperties":{},"newProperties":{},"type":"2","fileType":"1",)"
      R"("commitHash":"","addLines":"2","delLines":"0","hunks":[{)"
      R"("oldOffset":"1","newOffset":"0","oldLength":"0","newLength":"0",)"
      R"("addLines":"2","delLines":"0","isMissingOldNewline":false,)"
      R"("isMissingNewNewline":false,"corpus":"+x\n+\u00e9\n"}]},)"
      R"({"metadata":{"z":1,"a":[]},"oldPath":"","currentPath":"c",)"
      R"("awayPaths":[],"oldProperties":{},"newProperties":{},"type":"",)"
      R"("fileType":"1","commitHash":"","addLines":"0","delLines":"0",)"
      R"("hunks":[]}])");
  EXPECT_EQ(answered[0], expected);
  EXPECT_EQ(answered[1], expected);
  // Form fields carry only texts.
  Json from_fields = expected;
  // The number 1 arrives as "1" and the empty list as an empty text, so only the metadata differs
  // from the expected answer of the other two ways.
  from_fields[1]["metadata"] = {{"z", "1"}, {"a", ""}};
  EXPECT_EQ(answered[2], from_fields);
}

TEST_F(RevisionMethods, CreateDiffSaysWhyItCannotReadTheRecords) {
  struct Case {
    FormFields fields;
    std::string info;
  };
  // The cases go from absent to misshapen. Broken syntax wins over a wrong shape, as the cut-off
  // text with "hunks":5 shows, and a byte that is not UTF-8 also counts as invalid JSON. A text
  // inside "params" is parsed again, and errors about hunks name the path of their change.
  const Case cases[] = {
      {{}, "differential.creatediff needs \"changes\"."},
      {{{"params", R"({"changes":null})"}},
       "differential.creatediff needs \"changes\"."},
      {{{"changes", "[{}"}}, "\"changes\" is not valid JSON."},
      {{{"changes", "[{\"hunks\":5},"}}, "\"changes\" is not valid JSON."},
      {{{"changes", "[\"\xff\"]"}}, "\"changes\" is not valid JSON."},
      {{{"changes", "7"}},
       "\"changes\" cannot be read: \"changes\" must be a map or a list of "
       "change records."},
      {{{"params", R"({"changes":"{}x"})"}}, "\"changes\" is not valid JSON."},
      {{{"params", R"({"changes":7})"}},
       "\"changes\" cannot be read: \"changes\" must be a map or a list of "
       "change records."},
      {{{"changes", R"({"a":{},"b":[]})"}},
       "\"changes\" cannot be read: every change must be an object."},
      {{{"params", R"({"changes":[{"currentPath":"p","hunks":{}}]})"}},
       "\"changes\" cannot be read: the hunks of p are not a list."},
      {{{"changes[0][currentPath]", "q"}, {"changes[0][hunks][0]", "x"}},
       "\"changes\" cannot be read: a hunk of q is not an object."},
  };
  for (const Case& c : cases) {
    Json answer = Call("differential.creatediff", c.fields);
    // The code is the same for every case, so only the text in "error_info" tells the causes
    // apart.
    EXPECT_EQ(answer["error_code"], "ERR-CONDUIT-CORE") << answer;
    EXPECT_EQ(answer["error_info"], c.info) << answer;
  }
  // None of them stored a diff.
  EXPECT_EQ(Result("differential.querydiffs", {}), Json::object());
}

// A 2,000-commit range: every commit's hash finds the revision.
TEST_F(RevisionMethods, LargeRangeIsFoundByItsLastCommit) {
  // Commit and tree hashes are numbered from 0, so "c1999" is the last commit and is found only if
  // the whole range was stored.
  std::vector<std::pair<std::string, std::string>> commits;
  for (int i = 0; i < 2000; ++i) {
    commits.emplace_back("c" + std::to_string(i), "t" + std::to_string(i));
  }
  std::string diff = NewDiff(commits);
  Json created = Result("differential.createrevision",
                        {{"fields", R"({"title":"big"})"}, {"diffid", diff}});
  Json found =
      Result("differential.query", {{"commitHashes", R"([["gtcm","c1999"]])"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], created["revisionid"]);
  // 2,000 commits with a commit hash and a tree hash each make 4,000 entries.
  EXPECT_EQ(found[0]["hashes"].size(), 4000u);
}

}  // namespace
}  // namespace onebox::conduit
