/*
 * Checks the Conduit wrappers from outside: what form goes on the wire, how an answer is decoded,
 * and what is printed or ends the run when a call fails. Tests on the fixture write a login store,
 * queue one answer per expected call, run a wrapper and then read the recorded request. RunToExit
 * turns a fatal end into an exit code, with -1 for a wrapper that returned. Tests of
 * conduitRequest skip the seams and compare the request it builds. Two tests put the curl
 * transport in place of the fake, since a time limit and a streamed body need a real socket.
 */
#include "quorin/review/conduit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "quorin/review/conduit_parts.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/test_conduit.h"
#include "quorin/sys/curl_transport.h"
#include "quorin/util/strings.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using testing::FakeSeams;

// Must agree with the scheme and base_addr in the fixture's store, from which the call's address
// is built. The closing slash lets a method name be appended as it is.
constexpr char kApi[] = "http://team.test/api/";

// A FakeSeams logged in to team.test with the token "s3cret".
class ConduitTest : public ::testing::Test {
 protected:
  // The apiserver address differs from the team address on purpose: a call that went to it would
  // fail the address check in Answer.
  ConduitTest() {
    f.WriteStore(
        R"({"context":"team.test","auths":[{"apiserver":"http://127.0.0.1:1",
      "env":"onebox","team_id":"acme","username":"ann","token":"s3cret",
      "network":{"team_urls":{"scheme":"http","base_addr":"team.test"}}}]})");
  }

  // Answers the next call of `method` with `body` and keeps the request.
  void Answer(const std::string& method, std::string body, long status = 200) {
    // The check runs when the request is sent, after Answer has returned, so `method` is captured
    // by copy. The null error stands for a transport that worked, which leaves conduitAnswer to
    // judge the status and then hand over the body.
    f.http.Expect(
        [method](const HttpRequest& r) { EXPECT_EQ(r.url, kApi + method); },
        {nullptr, status, std::move(body)});
  }

  // Needs at least one sent request, as back() of an empty list is undefined. It names the newest
  // request, so ask again after each call.
  const HttpRequest& Sent() { return f.http.sent.back(); }

  // Has `git` answer createDiffApi's question for the branch.
  static void ExpectBranch(testing::FakeProcessRunner& git) {
    // The pinned settings stand between "git" and the subcommand, and the whole argument list has
    // to match. The output ends in a newline as git's does, while the tests expect the plain
    // "feature/x" in the form. Queue this before every createDiffApi call, even one that is
    // refused: the branch is asked for before the changes are looked at.
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), PinnedGitConfig().begin(), PinnedGitConfig().end());
    argv.insert(argv.end(), {"rev-parse", "--abbrev-ref", "HEAD"});
    git.Expect(argv, {nullptr, 0, "feature/x\n", ""});
  }

  FakeSeams f;
};

TEST_F(ConduitTest, PostsAFormWithTheTokenInTheBodyNeverInTheAddress) {
  Answer("differential.query", R"({"result":[],"error_code":null})");
  // Covers the four kinds of field at once: a name with brackets, a null value, an empty value,
  // and a name and value full of characters a form escapes. The space becomes "+", and the two
  // bytes of the accented letter become %C3%A9.
  differentialQueryApi(f.seams(), {{"ids[]", "7"},
                                   {"status", std::nullopt},
                                   {"empty", ""},
                                   {"b&c", "x y=/\xc3\xa9"}});
  const HttpRequest& r = Sent();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://team.test/api/differential.query");
  EXPECT_EQ(r.url.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.headers.at("Content-Type"), "application/x-www-form-urlencoded");
  // Keys sorted, null values left out, empty ones kept.
  EXPECT_EQ(r.body,
            "api.token=s3cret&b%26c=x+y%3D%2F%C3%A9&empty=&ids%5B%5D=7");
  EXPECT_GT(r.connect_timeout.count(), 0);
  // The test sets no limit of its own, so the 30000 ms come from the settings.
  EXPECT_EQ(r.timeout.count(), 30000) << "a small call is bounded";
}

// Small calls are bounded as a whole; calls that carry or fetch a diff or
// a file are left to the transport's low-speed limit.
TEST(ConduitRequest, OnlySmallCallsHaveATimeLimit) {
  // conduitRequest touches no seam, so an empty login and a map for the environment are enough; no
  // store has to exist.
  login::Auth auth;
  testing::MapEnviron environ;
  // A value other than the 30000 ms seen without a setting, so that a match proves the variable
  // was read.
  environ.values["VELMORA_HTTP_SMALL_CALL_TIMEOUT_MS"] = "1500";
  for (const char* small :
       {"differential.query", "user.whoami", "differential.parsecommitmessage",
        "file.allocate"}) {
    EXPECT_EQ(conduitRequest(auth, environ, small, {}).timeout.count(), 1500)
        << small;
  }
  // Zero means no limit on the whole call, and conduitAnswer picks its explanation by it: above
  // zero it names the small-call bound, otherwise the low-speed one. The choice goes by exact
  // method name, which is why file.allocate is among the small calls and file.upload is here. A
  // new method counts as small until IsLargeCall lists it.
  for (const char* large : {"differential.creatediff", "file.upload",
                            "file.download", "differential.querydiffs"}) {
    EXPECT_EQ(conduitRequest(auth, environ, large, {}).timeout.count(), 0)
        << large;
  }
}

// A server that takes the connection and never answers: the run ends with
// the call, the server and the bound named, instead of waiting for ever.
TEST(ConduitSilentServer, EndsNamingTheServerAndTheBound) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the kernel picks a free one at bind and parallel runs do not collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address),
      0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel accepts; nobody reads
  // Goes in as the size of the buffer and comes back as the size written. The call fills in the
  // port the kernel chose, which the store below needs.
  socklen_t length = sizeof address;
  ASSERT_EQ(
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length),
      0);
  const std::string host =
      "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  FakeSeams f;
  f.WriteStore(R"({"context":")" + host +
               R"(","auths":[{"apiserver":"http://127.0.0.1:1",
      "env":"onebox","team_id":"acme","username":"ann","token":"t",
      "network":{"team_urls":{"scheme":"http","base_addr":")" +
               host + R"("}}}]})");
  // Short enough to keep the test quick, and not whole seconds, so the fraction in the message is
  // tested too: 300 / 1000 gives "0", the remainder is padded to "300" and stripped to "3", and
  // the text reads "0.3 s".
  f.environ.values["VELMORA_HTTP_SMALL_CALL_TIMEOUT_MS"] = "300";
  // The fake answers at once and could not run into a time limit. The seams hold a bare pointer to
  // this object, so it has to live as long as calls are made through them.
  sys::CurlTransport http;
  f.seams().http = &http;
  EXPECT_EQ(f.RunToExit([&] { differentialQueryApi(f.seams(), {}); }), 1);
  EXPECT_TRUE(f.Printed("Failed to call API differential.query. http://" +
                        host + "/api/differential.query:"))
      << f.Out();
  EXPECT_TRUE(
      f.Printed("Calls of this kind may take 0.3 s "
                "(VELMORA_HTTP_SMALL_CALL_TIMEOUT_MS)."))
      << f.Out();
  ::close(listener);
}

TEST(ConduitRequest, TheTokenTakesItsPlaceInNameOrderAndReplacesAParameter) {
  login::Auth auth;
  auth.Token = "tok";
  testing::MapEnviron environ;
  // Names compare byte by byte. "Z" comes before "a" and "api" before the longer "api.token",
  // while "api.tokens" comes after it. The token goes in before the first name that is not smaller
  // than its own, and a parameter with exactly that name is skipped, null or not. With "Aa" and
  // "B" no such name turns up, so the token is added after the loop.
  struct Case {
    Params params;
    std::string body;
  } cases[] = {
      {{}, "api.token=tok"},
      {{{"Z", "1"}, {"api", "2"}, {"api.tokens", "3"}, {"b", "4"}},
       "Z=1&api=2&api.token=tok&api.tokens=3&b=4"},
      {{{"a", "1"}, {"api.token", "forged"}, {"z", std::nullopt}},
       "a=1&api.token=tok"},
      {{{"api.token", std::nullopt}, {"b", "x y"}}, "api.token=tok&b=x+y"},
      {{{"Aa", "1"}, {"B", "2"}}, "Aa=1&B=2&api.token=tok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conduitRequest(auth, environ, "m", c.params).body, c.body);
  }
}

TEST_F(ConduitTest, TransportAndStatusFailuresEndTheRun) {
  HttpResponse refused;
  refused.error = MakeError("connection refused");
  // No check of the request is given: the error alone matters here, and conduitAnswer looks at it
  // before the status.
  f.http.Expect(nullptr, refused);
  EXPECT_EQ(f.RunToExit([&] { fileDownloadApi(f.seams(), "PHID-FILE-1"); }), 1);
  EXPECT_TRUE(f.Printed("Failed to call API file.download."));

  // The refusing status and the server are named, reason phrase or not.
  for (auto [status, shown] :
       {std::pair<long, const char*>{403, "HTTP 403 Forbidden"},
        {413, "HTTP 413 Payload Too Large"},
        {599, "HTTP 599"}}) {
    // The status is judged before the body is handed on, so "{}" is not decoded. 599 has no entry
    // in the table of reasons and shows as the bare number.
    Answer("file.download", "{}", status);
    EXPECT_EQ(f.RunToExit([&] { fileDownloadApi(f.seams(), "PHID-FILE-1"); }),
              1);
    EXPECT_TRUE(f.Printed(std::string("Failed to connect server (") + kApi +
                          "file.download answered " + shown + ")"))
        << f.Out();
  }
}

TEST(ConduitNoLogin, EndsBeforeAnyRequest) {
  // The login cache is static and outlives a single test, so an earlier test may have filled it.
  // With no store file to stat there is no state to compare, the cache is passed over, and reading
  // the login ends the run before Send.
  FakeSeams f;  // no login store: any request would fail the fake
  EXPECT_EQ(f.RunToExit([&] { fileDownloadApi(f.seams(), "PHID-FILE-1"); }), 1);
}

// The login is read once for a run's calls, yet a store changed between
// two calls (a login elsewhere, a logout) is what the next call goes by.
TEST_F(ConduitTest, CallsFollowTheStoreAsItChanges) {
  // Makes one whole call and reads the token back from the form that was sent. This shows which
  // login the call used, whether it came from the cache or from the file.
  auto token_sent = [&] {
    Answer("file.download", R"({"result":"","error_code":null})");
    fileDownloadApi(f.seams(), "PHID-FILE-1");
    return test_support::FormFields(Sent().body)["api.token"];
  };
  EXPECT_EQ(token_sent(), "s3cret");
  // Not read again while it is unchanged: spoilt in place behind the
  // run's back (same size, same modification time), it is not noticed.
  struct stat before;
  // Kept so that the times can be put back after the file is spoilt.
  ASSERT_EQ(::stat(f.StorePath().c_str(), &before), 0);
  {
    // "r+" opens without truncating: seven bytes are overwritten at the start, and the file keeps
    // its inode and its size. "w" would empty it, and the changed size would make the next call
    // read the store again.
    std::FILE* file = std::fopen(f.StorePath().c_str(), "r+");
    ASSERT_NE(file, nullptr);
    std::fputs("garbage", file);
    std::fclose(file);
  }
  // The first entry is the access time, the second the modification time. Nanoseconds have to be
  // restored as well, since StoreState compares them. The change time cannot be set back, but it
  // is not compared.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.StorePath().c_str(), times, 0), 0);
  EXPECT_EQ(token_sent(), "s3cret");
  // Same length, same second: only the file's identity tells them apart.
  f.WriteStore(
      R"({"context":"team.test","auths":[{"apiserver":"http://127.0.0.1:1",
      "env":"onebox","team_id":"acme","username":"ann","token":"t0k3n2",
      "network":{"team_urls":{"scheme":"http","base_addr":"team.test"}}}]})");
  // "t0k3n2" has six characters like "s3cret", so the size of the store cannot give the change
  // away.
  EXPECT_EQ(token_sent(), "t0k3n2");
  ASSERT_EQ(std::remove(f.StorePath().c_str()), 0);
  // Counted before the failing call, to show that a removed store ends the run with nothing sent,
  // although a login is still cached.
  const size_t sent = f.http.sent.size();
  EXPECT_EQ(f.RunToExit([&] { fileDownloadApi(f.seams(), "PHID-FILE-1"); }), 1);
  EXPECT_TRUE(f.Printed("quorin login")) << f.Out();
  EXPECT_EQ(f.http.sent.size(), sent);
}

// One row per policy and answer: what is printed and whether the run ends.
struct PolicyCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the table.
  const char* name;
  std::string method;
  std::function<void(Seams&)> call;
  std::string answer;
  int exit;             // -1: the wrapper returned
  std::string printed;  // "" : nothing but what the call prints itself
};

// Takes WithParamInterface and not TestWithParam: the latter derives from ::testing::Test itself,
// which ConduitTest already brings in, and two such bases would be ambiguous.
class ConduitPolicy : public ConduitTest,
                      public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(ConduitPolicy, AppliesTheMethodsPolicy) {
  const PolicyCase& c = GetParam();
  Answer(c.method, c.answer);
  EXPECT_EQ(f.RunToExit([&] { c.call(f.seams()); }), c.exit);
  // An empty `printed` demands that nothing at all was printed. Otherwise the text only has to
  // occur in the output, so other lines may stand around it.
  if (c.printed.empty()) {
    EXPECT_EQ(f.Out(), "");
  } else {
    EXPECT_TRUE(f.Printed(c.printed)) << f.Out();
  }
}

void RepoQuery(Seams& s) {
  std::vector<RepoInfo> repos = repositoryQueryApi(s, {});
  // Rows that end the run do not come this far. The check is for the row whose answer has an error
  // code but null info, where the decoded record must still reach the caller.
  if (!repos.empty()) {
    EXPECT_EQ(repos[0].phid, "PHID-REPO-1");
  }
}
// The result is dropped here and in Users, as the table judges these calls by their output and by
// whether they returned.
void Buildables(Seams& s) { harbormasterQueryBuildablesApi(s, "PHID-X"); }
void Users(Seams& s) { userQueryApi(s, {}); }

// The letters are those of PolicyA and PolicyBC. A and B take an answer for a server failure only
// when error_code and error_info are both non-null, so a code with null info passes silently in
// both. C reports on the code alone. An answer that is not JSON and one with a wrongly typed
// member, such as the number 7 for a phid, fail in the same decoding and give the same line.
INSTANTIATE_TEST_SUITE_P(
    Table, ConduitPolicy,
    ::testing::Values(
        // A: fatal on an undecodable answer or a server failure.
        PolicyCase{"A_undecodable", "repository.query", RepoQuery, "<html>", 1,
                   "Failed to get Repository info."},
        PolicyCase{"A_wrong_type", "repository.query", RepoQuery,
                   R"({"result":[{"phid":7}]})", 1,
                   "Failed to get Repository info."},
        PolicyCase{"A_server", "repository.query", RepoQuery,
                   R"({"result":null,"error_code":"ERR-X","error_info":"no"})",
                   1, "no"},
        PolicyCase{"A_code_without_info_is_success", "repository.query",
                   RepoQuery,
                   R"({"result":[{"phid":"PHID-REPO-1"}],"error_code":"E",
                       "error_info":null})",
                   -1, ""},
        // B: error lines, the run goes on.
        PolicyCase{"B_undecodable", "harbormaster.querybuildables", Buildables,
                   "[", -1, "Error QueryBuildables"},
        PolicyCase{"B_server", "harbormaster.querybuildables", Buildables,
                   R"({"result":null,"error_code":"E","error_info":"gone"})",
                   -1, "gone"},
        PolicyCase{
            "B_code_without_info", "harbormaster.querybuildables", Buildables,
            R"({"result":{"data":[]},"error_code":"E","error_info":null})", -1,
            ""},
        // C: any error code gives its error line.
        PolicyCase{"C_undecodable", "user.query", Users, "nope", -1,
                   "Failed to get other user"},
        PolicyCase{"C_code_only", "user.query", Users,
                   R"({"result":[],"error_code":"E","error_info":"who"})", -1,
                   "who"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConduitTest, DecodesRecordsAndKeepsAnyValuesAsJson) {
  // Covers the shapes a member can take: numbers sent as text, nested lists, an object kept as
  // JSON text, an explicit null, an absent member (commits) and an unknown one, which must not
  // make decoding fail.
  Answer("differential.query", R"({"result":[{"id":"12","phid":"PHID-DREV-1",
    "diffs":["3","2"],"hashes":[["gtcm","abc"]],"reviewers":{"PHID-U":"PHID-U"},
    "auxiliary":{"phabricator:depends-on":["PHID-DREV-0"]},
    "repositoryPHID":null,"extra":{"ignored":true}}],"error_code":null})");
  std::vector<DiffResult> found = differentialQueryApi(f.seams(), {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "12");
  EXPECT_EQ(found[0].diffs, (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(found[0].hashes,
            (std::vector<std::vector<std::string>>{{"gtcm", "abc"}}));
  // Lifted out of "auxiliary" and kept as JSON text. The absent commits below become the text
  // "null", whereas a null repositoryPHID becomes an empty optional.
  EXPECT_EQ(found[0].dependsOnJson, R"(["PHID-DREV-0"])");
  EXPECT_EQ(found[0].commitsJson, "null");
  EXPECT_EQ(found[0].reviewersJson, R"({"PHID-U":"PHID-U"})");
  EXPECT_FALSE(found[0].repositoryPHID.has_value());
}

// The decoded value of `key` in a form body.
std::string FormValue(const std::string& body, const std::string& key) {
  // Unlike a plain lookup, this tells an absent field from an empty one. ADD_FAILURE records the
  // failure and goes on, since the ASSERT macros cannot be used in a function that returns a
  // value.
  auto fields = test_support::FormFields(body);
  auto it = fields.find(key);
  if (it == fields.end()) {
    ADD_FAILURE() << key << " not in " << body;
    return "";
  }
  return it->second;
}

// Comment lines are left out as git and arcanist leave them out; a "#"
// anywhere else is part of the message.
TEST_F(ConduitTest, ParseCommitMessageSendsEverythingButCommentLines) {
  struct Row {
    const char* name;
    std::string message;
    std::string corpus;
  };
  // Begins with two newlines. substr(1) drops one of them where the row has already ended its last
  // line, so that the expected text keeps exactly one blank line before "Summary".
  const std::string rest = "\n\nSummary: more\n\nTest Plan: ran it\n";
  // In "line_of_its_own" a comment goes together with its newline, a bare "#" counts as one, and
  // so does a last line without a newline. "indented_hash_stays" shows that the "#" has to be the
  // first character of its line.
  const Row rows[] = {
      {"none", "Fix parser" + rest, "Fix parser" + rest},
      {"in_title", "Fix #12: crash on start" + rest,
       "Fix #12: crash on start" + rest},
      {"in_summary", "Fix\n\nSummary: fixes issue #42 in C#\n",
       "Fix\n\nSummary: fixes issue #42 in C#\n"},
      {"line_of_its_own", "Fix\n# a comment\n#\n" + rest.substr(1) + "#x",
       "Fix\n" + rest.substr(1)},
      {"indented_hash_stays", "Fix\n  # not a comment\n",
       "Fix\n  # not a comment\n"},
  };
  for (const Row& row : rows) {
    // The answer is the same for each row, as the rows differ in what is sent. The number 42 is
    // kept as the JSON text "42".
    Answer("differential.parsecommitmessage",
           R"({"result":{"fields":{"title":"Fix","revisionID":42},
              "revisionIDFieldInfo":{"value":"D42"}}})");
    parseCommite parsed =
        parseCommitMessageApi(f.seams(), row.message, "false");
    EXPECT_EQ(FormValue(Sent().body, "corpus"), row.corpus) << row.name;
    EXPECT_EQ(FormValue(Sent().body, "partial"), "false") << row.name;
    EXPECT_EQ(parsed.fields.title, "Fix");
    EXPECT_EQ(parsed.fields.revisionIDJson, "42");
    EXPECT_EQ(parsed.revisionIDFieldValue, "D42");
  }

  Answer("differential.parsecommitmessage", R"({"result":{"errors":7}})");
  EXPECT_EQ(f.RunToExit([&] { parseCommitMessageApi(f.seams(), "x", "true"); }),
            1);
  EXPECT_TRUE(f.Printed("Failed to parse commite message, Contact support"));
}

TEST_F(ConduitTest, RevisionFieldsAreEncodedAsEachMethodExpects) {
  // ccPHIDsJson is left unset and goes out as null: ListOrNull gives null for text that does not
  // parse as JSON.
  revisions r;
  r.fields.title = "T";
  r.fields.summary = "S";
  r.fields.testPlan = "P";
  r.fields.reviewerPHIDsJson = R"(["PHID-USER-b"])";
  r.fields.revisionID = 42;
  r.diffid = "9";
  r.message = "again";

  Answer("differential.createrevision",
         R"({"result":{"revisionid":"42","uri":"http://team.test/D42"}})");
  createRevisionApi(f.seams(), r);
  // nlohmann::json sorts its members, so ccPHIDs comes first although it is filled in last.
  EXPECT_EQ(FormValue(Sent().body, "fields"),
            R"({"ccPHIDs":null,"reviewerPHIDs":["PHID-USER-b"],)"
            R"("summary":"S","testPlan":"P","title":"T"})");
  EXPECT_EQ(FormValue(Sent().body, "diffid"), "9");
  EXPECT_EQ(r.result.uri, "http://team.test/D42");

  Answer("differential.updaterevision",
         R"({"result":{"revisionid":"42","uri":"u"},"error_code":null})");
  UpdateRevisionApi(f.seams(), r, "42");
  // The update uses ordered_json, so the members keep the order in which they were assigned, and
  // their names differ from those of the create call. RevisionID is a number here, while the
  // form's own "id" field is text.
  EXPECT_EQ(FormValue(Sent().body, "fields"),
            R"({"Title":"T","Summary":"S","TestPlan":"P","RevisionID":42})");
  EXPECT_EQ(FormValue(Sent().body, "id"), "42");
  EXPECT_EQ(FormValue(Sent().body, "message"), "again");
  EXPECT_EQ(f.Out(), "Creating revision\nUpdating revision...\n");

  // Update: any error code ends the run with the server's text.
  Answer("differential.updaterevision",
         R"({"result":null,"error_code":"E","error_info":"stale"})");
  // The null result still decodes, so the run gets past the decoding check and ends on the error
  // code, with error_info as its text.
  EXPECT_EQ(f.RunToExit([&] { UpdateRevisionApi(f.seams(), r, "42"); }), 1);
  EXPECT_TRUE(f.Printed("stale"));
}

TEST_F(ConduitTest, CreateDiffSendsTheBranchAndRefusesBadAnswers) {
  testing::FakeProcessRunner git;
  f.seams().processes = &git;
  nlohmann::json changes = {{"a.txt", {{"type", "2"}}}};

  ExpectBranch(git);
  Answer("differential.creatediff",
         R"({"result":{"diffid":"5","phid":"PHID-DIFF-5","uri":"u"},
            "error_code":null,"error_info":null})");
  // "stale" must lose: SetDiffFields writes the branch over whatever the caller passed. The null
  // bookmark is left out of the form altogether.
  messageDiffCreate created = createDiffApi(
      f.seams(), {{"branch", "stale"}, {"bookmark", std::nullopt}}, changes);
  EXPECT_EQ(created.diffid, "5");
  EXPECT_EQ(FormValue(Sent().body, "branch"), "feature/x");
  EXPECT_EQ(FormValue(Sent().body, "sourceControlSystem"), "git");
  EXPECT_EQ(FormValue(Sent().body, "changes"), R"({"a.txt":{"type":"2"}})");
  EXPECT_EQ(Sent().body.find("bookmark"), std::string::npos);

  ExpectBranch(git);
  // The error code alone is enough here. DiffAnswer looks at it before the full decoding, whose
  // ServerFailed would let a code with null info pass.
  Answer("differential.creatediff",
         R"({"result":null,"error_code":"E","error_info":null})");
  EXPECT_EQ(f.RunToExit([&] { createDiffApi(f.seams(), {}, changes); }), 1);
  EXPECT_TRUE(f.Printed("Failed to create diff"));

  ExpectBranch(git);
  // With no error code the first check passes, and decoding then fails because diffid is a number
  // and not text.
  Answer("differential.creatediff", R"({"result":{"diffid":5}})");
  EXPECT_EQ(f.RunToExit([&] { createDiffApi(f.seams(), {}, changes); }), 1);
  EXPECT_TRUE(f.Printed("Failed to create Revision. Contact support"));

  // Text that is not UTF-8 is refused before anything is sent.
  ExpectBranch(git);
  // Encode dumps strictly and throws on these bytes. No answer is queued, as the run has to end
  // before a request is made.
  nlohmann::json bad = {{"a.bin", {{"corpus", "\xff\xfe"}}}};
  EXPECT_EQ(f.RunToExit([&] { createDiffApi(f.seams(), {}, bad); }), 1);
  EXPECT_TRUE(f.Printed("failed to create diff"));
}

TEST_F(ConduitTest, QueryDiffsReadsChangesAndServerFailures) {
  Answer("differential.querydiffs", R"({"result":{"5":{"id":"5",
    "sourceControlBaseRevision":"abc","properties":{"local:commits":{}},
    "changes":[{"id":"1","type":"6","oldPath":"a","currentPath":"b",
      "awayPaths":[],"oldProperties":[],"newProperties":{"unix:filemode":"100644"},
      "hunks":[{"oldOffset":"1","newOffset":"1","corpus":" x\n"}]}]}},
    "error_code":null,"error_info":null})");
  diffQuery q = differentialQueryDiffsApi(f.seams(), {{"ids[]", "5"}});
  ASSERT_EQ(q.result.count("5"), 1u);
  const QueriedDiff& d = q.result.at("5");
  EXPECT_EQ(d.sourceControlBaseRevision, "abc");
  EXPECT_EQ(d.properties, R"({"local:commits":{}})");
  ASSERT_EQ(d.changes.size(), 1u);
  EXPECT_EQ(d.changes[0].CurrentPath, "b");
  EXPECT_EQ(d.changes[0].NewFileMode, "100644");

  // An empty list where an object is expected reads as no diffs, not as an undecodable answer.
  Answer("differential.querydiffs", R"({"result":[],"error_code":null})");
  EXPECT_TRUE(differentialQueryDiffsApi(f.seams(), {}).result.empty());

  Answer("differential.querydiffs",
         R"({"result":null,"error_code":"ERR","error_info":"no such diff"})");
  EXPECT_EQ(f.RunToExit([&] { differentialQueryDiffsApi(f.seams(), {}); }), 1);
  EXPECT_TRUE(f.Printed("no such diff"));

  Answer("differential.querydiffs", R"({"result":{"5":{"id":5}}})");
  EXPECT_EQ(f.RunToExit([&] { differentialQueryDiffsApi(f.seams(), {}); }), 1);
  EXPECT_TRUE(f.Printed("Failed to diff query. Try again"));
}

TEST_F(ConduitTest, AFailedUploadAsksWhetherToGoOn) {
  const std::string failed =
      R"({"result":null,"error_code":"ERR","error_info":"too big"})";
  Params params = {{"name", "logo.png"}, {"data_base64", "AA=="}};

  Answer("file.upload", failed);
  // Set before the call, which asks its question and reads the reply while it runs. After "y" the
  // caller gets an empty string in place of a PHID and has to cope with it.
  f.SetInput("y\n");
  EXPECT_EQ(uploadFileApi(f.seams(), params), "");
  EXPECT_TRUE(
      f.Printed("Failed to upload binary logo.png Do you want to continue"));

  Answer("file.upload", failed);
  f.SetInput("\n");  // the default is No: the run ends, successfully
  EXPECT_EQ(f.RunToExit([&] { uploadFileApi(f.seams(), params); }), 0);

  Answer("file.upload", R"({"result":"PHID-FILE-9"})");
  EXPECT_EQ(uploadFileApi(f.seams(), params), "PHID-FILE-9");

  // An answer that cannot be decoded is not put to the user: it ends the run with 1, unlike the
  // declined question above, which ends it with 0.
  Answer("file.upload", R"({"result":9})");
  EXPECT_EQ(f.RunToExit([&] { uploadFileApi(f.seams(), params); }), 1);
  EXPECT_TRUE(f.Printed("ERROR : Failed to upload.Try again"));
}

TEST_F(ConduitTest, AutotargetsAskForLintAndUnit) {
  Answer(
      "harbormaster.queryautotargets",
      R"({"result":{"targetMap":{"arcanist.lint":"PHID-L","arcanist.unit":"PHID-U"}}})");
  harbormasterQueryAutotargets t =
      harbormasterQueryAutotargetsApi(f.seams(), "PHID-DIFF-1");
  EXPECT_EQ(t.lint, "PHID-L");
  EXPECT_EQ(t.unit, "PHID-U");
  EXPECT_EQ(
      Sent().body,
      "api.token=s3cret&objectPHID=PHID-DIFF-1&targetKeys%5B0%5D=arcanist."
      "lint&targetKeys%5B1%5D=arcanist.unit");

  // The broken answer gives an error line and an empty record, and the run goes on. Assigning to
  // the same variable shows that "PHID-L" is gone.
  Answer("harbormaster.queryautotargets", "]");
  t = harbormasterQueryAutotargetsApi(f.seams(), "PHID-DIFF-1");
  EXPECT_EQ(t.lint, "");
  EXPECT_TRUE(f.Printed("Error : HarbormasterQueryAutotargets"));
}

// The form escape of `value`, handed out at most five bytes at a time:
// the value's pieces and the body's fall apart.
StreamedParam StreamedValue(const std::string& value) {
  StreamedParam streamed;
  streamed.name = "changes";
  // Has to be the exact length of the escape: conduitRequest adds it to the lengths around it and
  // announces the sum as the body's length.
  streamed.form_size = util::FormEscapedSize(value);
  const std::string escaped = util::FormEscape(value);
  streamed.open_form = [escaped]() -> HttpBodySource::Reader {
    // Made anew at each opening, so every reader starts at the beginning. It is shared because a
    // std::function can be copied, and the copies must go on from one position.
    auto at = std::make_shared<size_t>(0);
    return [escaped, at](char* out, size_t capacity) -> int64_t {
      // Comes to zero once everything has been handed out, which ReadForm takes as the end of the
      // value. ReadForm does not ask with zero capacity, so no earlier zero can cut the value
      // short.
      const size_t n = std::min({capacity, escaped.size() - *at, size_t{5}});
      std::memcpy(out, escaped.data() + *at, n);
      *at += n;
      return static_cast<int64_t>(n);
    };
  };
  return streamed;
}

// A streamed value takes the place its name gives it among the fields and
// the token, and the body, read in pieces of any size, is the one the
// whole value gives.
TEST(ConduitRequest, AStreamedValueGivesTheBodyOfTheWholeValue) {
  login::Auth auth;
  auth.Token = "tok";
  testing::MapEnviron environ;
  const std::string value = "{\"a b\":\"c&d=e\xc3\xa9+%\"}";
  // The cases move the value's neighbours about. With no fields it follows the token and the tail
  // is empty. "zz" and the empty "d" come after it, so the tail must begin with "&". A "changes"
  // already present, null or not, gives way to the streamed value.
  const Params cases[] = {
      {},
      {{"a", "1"}},
      {{"branch", "b"}, {"changes", "stale"}, {"z", std::nullopt}},
      {{"api.token", "forged"}, {"zz", "2"}},
      {{"Z", "1"}, {"changes", std::nullopt}, {"d", ""}},
  };
  for (const Params& params : cases) {
    Params whole = params;
    whole["changes"] = value;
    const std::string want = conduitRequest(auth, environ, "m", whole).body;
    const StreamedParam streamed = StreamedValue(value);
    HttpRequest request = conduitRequest(auth, environ, "m", params, &streamed);
    EXPECT_TRUE(request.body.empty());
    ASSERT_TRUE(request.body_source.has_value());
    // One byte at a time splits every escape and every seam between head, value and tail. Seven
    // does not line up with the value's pieces of five. 4096 takes the whole body at once, so
    // ReadForm has to loop over the value within one read. Each pass reads the source from its
    // start again.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      EXPECT_EQ(testing::DrainBody(request, piece), want)
          << "pieces of " << piece;
    }
  }
}

RecordFields TextRecord(const std::string& path) {
  RecordFields fields;
  fields.type = 2;
  fields.fileType = "1";
  fields.currentPath = fields.oldPath = path;
  return fields;
}

// `count` records of about a kilobyte and a half each, with text a form
// escapes.
ChangesText ManyRecords(int count, ChangesText changes = ChangesText()) {
  // 34 bytes, so 40 of them make 1360 bytes of corpus. The 40 in newLength and addLines has to
  // follow the loop below if that changes.
  const std::string line = "+int x = a & b; // caf\xc3\xa9 \"q\"\t100%\n";
  for (int i = 0; i < count; ++i) {
    RecordHunk hunk;
    hunk.oldOffset = hunk.newOffset = hunk.oldLength = "1";
    hunk.newLength = "40";
    hunk.addLines = 40;
    std::string corpus;
    for (int l = 0; l < 40; ++l) corpus += line;
    bool valid = false;
    hunk.corpusJson = JsonString(corpus, &valid);
    // The index makes each path distinct, which the count of parsed records in the last test
    // relies on.
    changes.Add("src/f" + std::to_string(i) + ".c",
                TextRecord("src/f" + std::to_string(i) + ".c"), hunk);
  }
  return changes;
}

// A file name in a legacy encoding cannot go as JSON: the message names
// it, its odd bytes shown, and nothing is sent.
TEST_F(ConduitTest, CreateDiffNamesAFileWhoseNameIsNotUtf8) {
  testing::FakeProcessRunner git;
  f.seams().processes = &git;
  ExpectBranch(git);
  ChangesText changes = ManyRecords(2);
  // 0xe9 would open a character of three bytes, but the space and "m" after it do not continue
  // one. ShowBytes therefore writes that one byte as \xe9 and goes on with the space as ordinary
  // text. The second bad name below shows that the first one found is reported.
  changes.Add("docs/caf\xe9 menu.txt", TextRecord("docs/caf\xe9 menu.txt"),
              std::nullopt);
  changes.Add("docs/na\xefve.txt", TextRecord("docs/na\xefve.txt"),
              std::nullopt);
  const size_t sent = f.http.sent.size();
  EXPECT_EQ(f.RunToExit([&] { createDiffApi(f.seams(), {}, changes); }), 1);
  EXPECT_TRUE(
      f.Printed("failed to create diff: the file name "
                "\"docs/caf\\xe9 menu.txt\" is not UTF-8"))
      << f.Out();
  EXPECT_EQ(f.http.sent.size(), sent) << "nothing is sent";
}

// The records go out in the body the whole text would make, the one a
// JSON tree of them gives; a text that could not be stored is never sent,
// and the reason shows.
TEST_F(ConduitTest, CreateDiffStreamsTheRecordsAsTheirWholeTextWouldGo) {
  testing::FakeProcessRunner git;
  f.seams().processes = &git;
  const char* created =
      R"({"result":{"diffid":"5","phid":"PHID-DIFF-5","uri":"u"},
          "error_code":null,"error_info":null})";
  const ChangesText changes = ManyRecords(30);
  const Params params = {{"creationMethod", "quorin"},
                         {"sourceControlBaseRevision", "abc"}};

  ExpectBranch(git);
  Answer("differential.creatediff", created);
  EXPECT_EQ(createDiffApi(f.seams(), params, changes).diffid, "5");
  // Copied, because the next call puts its own request in Sent().
  const std::string streamed = Sent().body;
  ExpectBranch(git);
  Answer("differential.creatediff", created);
  // A parsed tree selects the other createDiffApi, which encodes the changes and sends them as an
  // ordinary parameter. Equal bodies show that the stored text is what that encoding gives.
  createDiffApi(f.seams(), params, nlohmann::json::parse(changes.Text()));
  EXPECT_EQ(streamed, Sent().body);
  EXPECT_EQ(FormValue(streamed, "changes"), changes.Text());
  EXPECT_EQ(FormValue(streamed, "branch"), "feature/x");

  const size_t sent = f.http.sent.size();
  ExpectBranch(git);
  // /dev/full can be opened, but writes to it fail as on a full disk. The failure stays in the
  // ChangesText as its error until createDiffApi asks valid() and ends the run with that reason.
  const ChangesText full =
      ManyRecords(3, ChangesText(SpillFile(::open("/dev/full", O_RDWR))));
  EXPECT_EQ(f.RunToExit([&] { createDiffApi(f.seams(), params, full); }), 1);
  EXPECT_TRUE(f.Printed("failed to create diff")) << f.Out();
  EXPECT_TRUE(f.Printed("No space left on device")) << f.Out();
  EXPECT_EQ(f.http.sent.size(), sent) << "nothing is sent";
}

// Thousands of records, megabytes of form, through libcurl to a server on
// 127.0.0.1: it receives exactly the form, announced by its length.
TEST(ConduitStreamTest, AServerReceivesTheWholeFormOfThousandsOfRecords) {
  httplib::Server server;
  // 64 MiB, well above the form of more than 8 MiB sent here.
  server.set_payload_max_length(64 << 20);
  std::string body, length, encoding;
  // Read through a content reader: httplib's own reading refuses a form
  // over 8 KiB.
  server.Post("/api/differential.creatediff",
              [&](const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& content) {
                // Called once for each piece received, so the pieces are appended; returning true
                // asks for the next one.
                content([&](const char* data, size_t size) {
                  body.append(data, size);
                  return true;
                });
                length = req.get_header_value("Content-Length");
                encoding = req.get_header_value("Transfer-Encoding");
                res.set_content(
                    R"({"result":{"diffid":"9","phid":"P","uri":"u"},
                        "error_code":null,"error_info":null})",
                    "application/json");
              });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Declared after the thread and the server, so it is destroyed before them, also when an ASSERT
  // leaves the test early. A std::thread destroyed while still joinable would end the whole
  // process.
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{server, serving};
  while (!server.is_running()) std::this_thread::yield();

  testing::FakeSeams f;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  f.WriteStore(R"({"context":")" + address + R"(","auths":[{"apiserver":
      "http://127.0.0.1:1","env":"onebox","team_id":"acme","username":"ann",
      "token":"s3cret","network":{"team_urls":{"scheme":"http",
      "base_addr":")" +
               address + R"("}}}]})");
  sys::CurlTransport http;
  f.seams().http = &http;
  testing::FakeProcessRunner git;
  f.seams().processes = &git;
  // Spelled out here because ExpectBranch is a protected member of the fixture, and this test does
  // not use one.
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), PinnedGitConfig().begin(), PinnedGitConfig().end());
  argv.insert(argv.end(), {"rev-parse", "--abbrev-ref", "HEAD"});
  git.Expect(argv, {nullptr, 0, "main\n", ""});

  // 3000 corpora of 1360 bytes are about 4 MB, which JSON and form escaping raise past the 8 MiB
  // checked below.
  const ChangesText changes = ManyRecords(3000);
  ASSERT_TRUE(changes.valid()) << changes.error();
  messageDiffCreate diff;
  ASSERT_EQ(f.RunToExit([&] {
    diff = createDiffApi(f.seams(), {{"creationMethod", "quorin"}}, changes);
  }),
            -1)
      << f.Out();
  EXPECT_EQ(diff.diffid, "9");
  login::Auth auth;
  auth.Token = "s3cret";
  // The same fields as an ordinary form, with the branch and source control system that
  // createDiffApi adds by itself written out. It is built without streaming, so it does not depend
  // on the code under test for the order of the pieces.
  const std::string want =
      conduitRequest(auth, *f.seams().environ, "differential.creatediff",
                     {{"branch", "main"},
                      {"changes", changes.Text()},
                      {"creationMethod", "quorin"},
                      {"sourceControlSystem", "git"}})
          .body;
  EXPECT_GT(want.size(), size_t{8} << 20);
  EXPECT_EQ(body.size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of form.
  EXPECT_TRUE(body == want) << "the received body differs";
  // The length was announced before the value was read, from the head, the tail and form_size, so
  // this also checks FormSize against what the reader delivered.
  EXPECT_EQ(length, std::to_string(want.size()));
  EXPECT_EQ(encoding, "") << "a plain form, not a chunked one";
  EXPECT_EQ(nlohmann::json::parse(FormValue(body, "changes")).size(), 3000u);
}

}  // namespace
}  // namespace quorin::review
