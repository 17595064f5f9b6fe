/*
 * Runs generateChanges on small real git repositories and checks the records, server calls and
 * printed lines that come out. A Range commits a base and a change and points the fake seams at
 * that repository and a fake Conduit server; Generate then fills `record` and its parsed form
 * `sent`. PatchRebuildsHead closes the circle by turning `sent` back into a patch, applying it to
 * the base commit and comparing trees. It leaves the base commit checked out, so it has to come
 * after Generate. The last tests put a counting runner under an EarlyDiff to see whether its run
 * is reused, repeated or stopped.
 */
#include "quorin/review/change_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorin/review/binary_literal.h"
#include "quorin/review/change.h"
#include "quorin/review/patch_text.h"
#include "quorin/review/test_conduit.h"
#include "quorin/review/test_git_repo.h"
#include "quorin/util/output_streaming.h"

namespace quorin::review {
namespace {

using nlohmann::json;
using test_support::FakeConduit;
using test_support::TestGitRepo;
using namespace std::string_literals;

// Written to the login store for each Range. Calls go to the FakeConduit that is set as the HTTP
// seam, so nothing has to listen at this address.
const char* kLogin = R"({"context":"127.0.0.1:9","auths":[
  {"env":"onebox","team_id":"acme","token":"t",
   "network":{"team_urls":{"scheme":"http","base_addr":"127.0.0.1:9"}}}]})";

// Only the PNG signature and the start of the IHDR chunk, up to width and height: 24 bytes. The s
// suffix keeps the NUL bytes; as a plain C string the content would end after the 8-byte
// signature.
const std::string kPng =
    "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01"s;
// The NUL in third place makes git treat the content as binary. It needs the s suffix too, or only
// two of the 15 bytes would be left.
const std::string kBlob = "\x01\x02\x00\x03 raw bytes\n"s;

// Git ends its output with a newline, which would spoil hashes that are compared or passed on as
// arguments.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A repository with one base commit and one change commit, and quorin's
// seams pointed at it with a fake Conduit server.
class Range {
 public:
  using Step = std::function<void(TestGitRepo&)>;

  // Either step may be null: without `base` the first commit holds only "keep", and without
  // `change` the range has no difference at all.
  Range(const Step& base, const Step& change) {
    f.WriteStore(kLogin);
    // Points into this very object, so a Range must stay where it was built; a copy would still
    // talk to the first one's server.
    f.seams().http = &conduit;
    f.seams().cwd = repo.Path();
    // Gives the base commit a file even when `base` is null, and serves as the target of the
    // symlink cases. As long as a test leaves it alone it appears in no record.
    repo.Write("keep", "k\n");
    if (base) base(repo);
    repo.Commit("base");
    // Must be read between the two commits, while HEAD is still the base. rev-parse gives the full
    // hash, the form EarlyDiff expects.
    base_hash = Trim(repo.Git({"rev-parse", "HEAD"}).out);
    if (change) change(repo);
    repo.Commit("change");
  }

  // generateChanges, from `early`'s run if given; the exit status it ended
  // with, or -1.
  int Generate(std::unique_ptr<EarlyDiff> early = nullptr) {
    info.workingDirectory = repo.Path();
    // Filled by hand in place of a working-copy check; "resolvedBaseCommit" is where the range
    // starts.
    info.workingCopy = {{"vcsType", "git"},
                        {"vcsRoot", repo.Path()},
                        {"resolvedBaseCommit", base_hash}};
    // `record` is assigned only if generateChanges returns. When it ends the process instead,
    // `record` keeps its default value.
    int status = f.RunToExit(
        [&] { record = generateChanges(f.seams(), info, std::move(early)); });
    // Records with a path that is not UTF-8 have no valid JSON text, and parsing it would fail;
    // `sent` then stays null.
    if (record.changes.valid()) sent = json::parse(record.changes.Text());
    return status;
  }

  // Applies the patch that `git patch` builds from the records to the base
  // commit and tells whether the tree that results is HEAD's.
  ::testing::AssertionResult PatchRebuildsHead() {
    std::vector<Change> changes;
    // Items come in key order, so for a file that became a symlink the deletion under "x" precedes
    // the creation under "x//1".
    for (const auto& [key, value] : sent.items()) {
      auto change = DecodeChange(value);
      if (!change.ok()) return ::testing::AssertionFailure() << key;
      changes.push_back(change.value());
    }
    std::string patch;
    f.RunToExit([&] {
      // Binary contents are fetched from the fake server by PHID. A test that only marks a content
      // as known must also put it into `uploads` before it can rebuild the patch.
      patch = BuildPatch(f.seams(), changes,
                         [&](const std::string& phid, const std::string&) {
                           return conduit.uploads[phid].content;
                         });
    });
    // Has to be read before the checkout below moves HEAD to the base commit. A tree hash covers
    // paths, modes and contents but not the commit message, so equal trees mean equal files.
    std::string head_tree = Trim(repo.Git({"rev-parse", "HEAD^{tree}"}).out);
    repo.Git({"checkout", "-q", "--detach", base_hash});
    // Beside the working tree rather than in it, so the patch file is no part of the repository
    // under test.
    std::string file = repo.Path() + "/../change.patch";
    repo.Write("../change.patch", patch);
    // With --index git updates the index along with the files, so write-tree can name the result
    // without a commit.
    test_support::GitRun applied = repo.Git({"apply", "--index", file});
    std::string tree = Trim(repo.Git({"write-tree"}).out);
    if (applied.status != 0 || tree != head_tree) {
      return ::testing::AssertionFailure() << "patch:\n" << patch;
    }
    return ::testing::AssertionSuccess();
  }

  TestGitRepo repo;
  quorin::testing::FakeSeams f;
  FakeConduit conduit;
  information info;
  std::string base_hash;
  DiffRecord record;
  json sent;  // the records as sent
};

// Touches the working tree only; the deletion enters history with the next repo.Commit.
void Remove(TestGitRepo& r, const std::string& p) {
  std::filesystem::remove(r.Path() + "/" + p);
}
// Git stores no renames. Like a removal plus a new file, this shows up as a rename only because
// the contents match.
void Move(TestGitRepo& r, const std::string& from, const std::string& to) {
  r.Git({"mv", from, to});
}
// Git keeps just the executable bit of a file's permissions, so adding it for the owner turns mode
// 100644 into 100755.
void Chmod(TestGitRepo& r, const std::string& p) {
  std::filesystem::permissions(r.Path() + "/" + p,
                               std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
}
// The target is stored as given. Git keeps a link as a blob holding the target's text without a
// newline, which is why its hunks end in the "No newline" line.
void Symlink(TestGitRepo& r, const std::string& target, const std::string& p) {
  std::filesystem::create_symlink(target, r.Path() + "/" + p);
}

// Puts a hunk's text on one line for the expected strings: "-a\n+b\n" becomes "-a|+b|".
std::string Corpus(const json& hunk) {
  std::string c = hunk["corpus"];
  std::string out;
  for (char ch : c) out += ch == '\n' ? "|" : std::string(1, ch);
  return out;
}

// One line per record: key, type, file type, old and current path, away
// list, modes, and its hunk (offsets, lengths, counts, corpus with "|" for
// each newline).
std::vector<std::string> Summaries(const json& changes) {
  std::vector<std::string> out;
  // Goes through the keys in bytewise order, so the expected lists have to be in that order too,
  // whatever order the files were written in.
  for (const auto& [key, r] : changes.items()) {
    // A file m whose line a became b gives "m: 2 1 'm'->'m' -/- | 1,1 1,1 +1 -1: -a|+b|".
    std::string s = key + ": " + r["type"].get<std::string>() + " " +
                    r["fileType"].get<std::string>() + " '" +
                    r["oldPath"].get<std::string>() + "'->'" +
                    r["currentPath"].get<std::string>() + "'";
    if (!r["awayPaths"].is_null()) s += " away" + r["awayPaths"].dump();
    // A mode missing from the properties shows as "-", so "-/100644" is a new file and "-/-" a
    // record without modes.
    s += " " + r["oldProperties"].value("unix:filemode", "-") + "/" +
         r["newProperties"].value("unix:filemode", "-");
    for (const json& h : r["hunks"]) {
      // Offsets and lengths must be JSON strings, or get throws. The line counts are dumped, so a
      // count sent as a string would show its quotes and fail the comparison.
      s += " | " + h["oldOffset"].get<std::string>() + "," +
           h["oldLength"].get<std::string>() + " " +
           h["newOffset"].get<std::string>() + "," +
           h["newLength"].get<std::string>() + " +" + h["addLines"].dump() +
           " -" + h["delLines"].dump() + ": " + Corpus(h);
    }
    out.push_back(s);
  }
  return out;
}

// `base` and `change` may be null, as for Range; `want` holds the lines of Summaries in key order.
struct RecordCase {
  const char* name;
  Range::Step base, change;
  std::vector<std::string> want;
};

// The first number of each expected line is the change type. As the cases show, 1 is added, 2
// changed, 3 deleted, 4 moved away, 5 copied away but still there, 6 arrived by a move, 7 arrived
// by a copy, and 8 a source both copied and moved away. Records that arrive unchanged carry the
// whole file as context lines, with offsets and lengths 0,0 1,0.
TEST(ChangeRecordsTest, RecordsOfTextChanges) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  // Shares no line with `ten`, so where both are copied each copy can match only its own source.
  const std::string letters = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n";
  const RecordCase cases[] = {
      {"rename without change",
       [](TestGitRepo& r) { r.Write("r.txt", "a\nb\n"); },
       [](TestGitRepo& r) { Move(r, "r.txt", "s.txt"); },
       {"r.txt: 4 1 ''->'r.txt' away[\"s.txt\"] -/- | 1,0 0,0 +0 -0: -a|-b|",
        "s.txt: 6 1 'r.txt'->'s.txt' -/- | 0,0 1,0 +0 -0:  a| b|"}},
      {"copy of an edited source to two places, source listed first",
       [&](TestGitRepo& r) { r.Write("a_src", ten); },
       [&](TestGitRepo& r) {
         // Git's plain copy detection considers only files changed in the same diff as sources, so
         // the source gets a line of its own. Its hunk goes from 10 to 11 lines, while the copies
         // equal its old content.
         r.Write("a_src", ten + "11\n");
         r.Write("b_copy", ten);
         r.Write("c_copy", ten);
       },
       {"a_src: 5 1 'a_src'->'a_src' away[\"b_copy\",\"c_copy\"] -/- | 1,10 "
        "1,11 +1 -0:  1| 2| 3| 4| 5| 6| 7| 8| 9| 10|+11|",
        "b_copy: 7 1 'a_src'->'b_copy' -/- | 0,0 1,0 +0 -0:  1| 2| 3| 4| 5| 6| "
        "7| 8| 9| 10|",
        "c_copy: 7 1 'a_src'->'c_copy' -/- | 0,0 1,0 +0 -0:  1| 2| 3| 4| 5| 6| "
        "7| 8| 9| 10|"}},
      {"copy of an edited source listed after the copy",
       [&](TestGitRepo& r) { r.Write("z_src", ten); },
       [&](TestGitRepo& r) {
         // "a_copy" sorts before "z_src", so the copy is met before its source's own entry. The
         // source must still end as type 5 with its away list and its own hunk.
         r.Write("z_src", "0\n" + ten);
         r.Write("a_copy", ten);
       },
       {"a_copy: 7 1 'z_src'->'a_copy' -/- | 0,0 1,0 +0 -0:  1| 2| 3| 4| 5| 6| "
        "7| 8| 9| 10|",
        "z_src: 5 1 'z_src'->'z_src' away[\"a_copy\"] -/- | 1,10 1,11 +1 -0: "
        "+0| 1| 2| 3| 4| 5| 6| 7| 8| 9| 10|"}},
      {"copies of two edited sources, both listed after their copies",
       [&](TestGitRepo& r) {
         r.Write("y_src", ten);
         r.Write("z_src", letters);
       },
       [&](TestGitRepo& r) {
         // Both copies sort before both sources, so two sources are pending at once; each away
         // list must land on the right one, a_copy on y_src and b_copy on z_src.
         r.Write("y_src", "0\n" + ten);
         r.Write("z_src", "0\n" + letters);
         r.Write("a_copy", ten);
         r.Write("b_copy", letters);
       },
       {"a_copy: 7 1 'y_src'->'a_copy' -/- | 0,0 1,0 +0 -0:  1| 2| 3| 4| 5| 6| "
        "7| 8| 9| 10|",
        "b_copy: 7 1 'z_src'->'b_copy' -/- | 0,0 1,0 +0 -0:  a| b| c| d| e| f| "
        "g| h| i| j|",
        "y_src: 5 1 'y_src'->'y_src' away[\"a_copy\"] -/- | 1,10 1,11 +1 -0: "
        "+0| 1| 2| 3| 4| 5| 6| 7| 8| 9| 10|",
        "z_src: 5 1 'z_src'->'z_src' away[\"b_copy\"] -/- | 1,10 1,11 +1 -0: "
        "+0| a| b| c| d| e| f| g| h| i| j|"}},
      {"renamed and copied source",
       [&](TestGitRepo& r) { r.Write("m", ten); },
       [&](TestGitRepo& r) {
         // The commit holds n1 and n2 with equal content and no m. Calling n1 the copy and n2 the
         // rename is git's choice and does not follow from the order of these steps.
         r.Write("n1", ten);
         Move(r, "m", "n2");
       },
       {"m: 8 1 ''->'m' away[\"n1\",\"n2\"] -/- | 1,0 0,0 +0 -0: -1|-2|-3|-4|"
        "-5|-6|-7|-8|-9|-10|",
        "n1: 7 1 'm'->'n1' -/- | 0,0 1,0 +0 -0:  1| 2| 3| 4| 5| 6| 7| 8| 9| "
        "10|",
        "n2: 6 1 'm'->'n2' -/- | 0,0 1,0 +0 -0:  1| 2| 3| 4| 5| 6| 7| 8| 9| "
        "10|"}},
      {"one-line change",
       [](TestGitRepo& r) { r.Write("m", "a\n"); },
       [](TestGitRepo& r) { r.Write("m", "b\n"); },
       {"m: 2 1 'm'->'m' -/- | 1,1 1,1 +1 -1: -a|+b|"}},
      {"new version without final newline",
       [](TestGitRepo& r) { r.Write("n", "a\nb\n"); },
       [](TestGitRepo& r) { r.Write("n", "a\nc"); },
       {"n: 2 1 'n'->'n' -/- | 1,2 1,2 +2 -2:  a|-b|+c|\\ No newline at end "
        "of file|"}},
      {"mode change only",
       [](TestGitRepo& r) { r.Write("run.sh", "echo\n"); },
       [](TestGitRepo& r) { Chmod(r, "run.sh"); },
       {"run.sh: 2 1 'run.sh'->'run.sh' 100644/100755"}},
      {"new file",
       nullptr,
       [](TestGitRepo& r) { r.Write("n.txt", "a\nb\n"); },
       {"n.txt: 1 1 ''->'n.txt' -/100644 | 0,0 1,2 +2 -0: +a|+b|"}},
      {"deleted file",
       [](TestGitRepo& r) { r.Write("d", "x\n"); },
       [](TestGitRepo& r) { Remove(r, "d"); },
       {"d: 3 1 'd'->'d' 100644/- | 1,1 0,0 +0 -1: -x|"}},
      {"empty file added",
       nullptr,
       [](TestGitRepo& r) { r.Write("e", ""); },
       {"e: 1 1 ''->'e' -/100644"}},
      {"empty file deleted",
       [](TestGitRepo& r) { r.Write("e", ""); },
       [](TestGitRepo& r) { Remove(r, "e"); },
       {"e: 3 1 'e'->'e' 100644/-"}},
      {"paths with blanks and non-ASCII letters",
       [](TestGitRepo& r) { r.Write("my file", "a\n"); },
       [](TestGitRepo& r) {
         r.Write("my file", "b\n");
         // Git by default quotes and escapes such a name in its output; the record has to carry
         // the plain bytes.
         r.Write("caf\xc3\xa9 \"q\".txt", "c\n");
       },
       {"caf\xc3\xa9 \"q\".txt: 1 1 ''->'caf\xc3\xa9 \"q\".txt' -/100644 | "
        "0,0 1,1 +1 -0: +c|",
        "my file: 2 1 'my file'->'my file' -/- | 1,1 1,1 +1 -1: -a|+b|"}},
      {"CRLF line ends",
       [](TestGitRepo& r) { r.Write("w", "a\r\nb\r\n"); },
       [](TestGitRepo& r) { r.Write("w", "a\r\nc\r\n"); },
       {"w: 2 1 'w'->'w' -/- | 1,2 1,2 +1 -1:  a\r|-b\r|+c\r|"}},
      {"file replaced by a symlink",
       [](TestGitRepo& r) { r.Write("x", "data\n"); },
       [](TestGitRepo& r) {
         // The path must be free before a link can be created there. A change of file kind is a
         // deletion and a creation of the same path, so the second record takes the key "x//1"
         // while its currentPath stays "x".
         Remove(r, "x");
         Symlink(r, "keep", "x");
       },
       {"x: 3 1 'x'->'x' 100644/- | 1,1 0,0 +0 -1: -data|",
        "x//1: 1 1 ''->'x' -/120000 | 0,0 1,1 +2 -1: +keep|\\ No newline at "
        "end of file|"}},
      {"symlink replaced by a file",
       [](TestGitRepo& r) { Symlink(r, "keep", "x"); },
       [](TestGitRepo& r) {
         // Without the removal, a plain write to x would follow the link and change "keep"
         // instead.
         Remove(r, "x");
         r.Write("x", "data\n");
       },
       {"x: 3 1 'x'->'x' 120000/- | 1,1 0,0 +1 -2: -keep|\\ No newline at "
        "end of file|",
        "x//1: 1 1 ''->'x' -/100644 | 0,0 1,1 +1 -0: +data|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Range range(c.base, c.change);
    // -1 means that generateChanges returned. The case needs a fresh Range, since rebuilding the
    // patch leaves the repository at its base commit.
    ASSERT_EQ(range.Generate(), -1) << range.f.Out();
    EXPECT_EQ(Summaries(range.sent), c.want);
    // Every text record is whole: the patch built from them gives HEAD.
    EXPECT_TRUE(range.PatchRebuildsHead());
    // Text needs no file calls; the one question left is which repository the diff belongs to.
    EXPECT_EQ(range.conduit.calls,
              std::vector<std::string>{"repository.query"});
  }
}

// The members of the record as sent, for one simple change.
TEST(ChangeRecordsTest, RecordLayoutAndDiffMembers) {
  Range range([](TestGitRepo& r) { r.Write("m", "a\n"); },
              [](TestGitRepo& r) { r.Write("m", "b\n"); });
  // Two matches, to show that the first one's PHID becomes "repositoryPHID".
  range.conduit.repositories = json::array(
      {{{"id", "1"}, {"phid", "PHID-REPO-1"}}, {{"phid", "PHID-REPO-2"}}});
  ASSERT_EQ(range.Generate(), -1) << range.f.Out();
  // Compared as text rather than parsed, which also fixes the order of the members, which values
  // are strings or numbers, and that empty members are sent.
  EXPECT_EQ(
      range.record.changes.Text(),
      R"({"m":{"awayPaths":null,"commitHash":"","currentPath":"m",)"
      R"("fileType":"1","hunks":[{"addLines":1,"corpus":"-a\n+b\n",)"
      R"("delLines":1,"isMissingNewNewline":false,)"
      R"("isMissingOldNewline":false,"newLength":"1","newOffset":"1",)"
      R"("oldLength":"1","oldOffset":"1"}],"metadata":null,)"
      R"("newProperties":{},"oldPath":"m","oldProperties":{},"type":"2"}})");
  // "bookmark" and "sourceControlPath" are expected as present without a value, which is not the
  // same as absent.
  Params want = {{"sourceMachine", "pc"},
                 {"sourcePath", range.repo.Path()},
                 {"branch", "main"},
                 {"bookmark", std::nullopt},
                 {"sourceControlSystem", "git"},
                 {"sourceControlPath", std::nullopt},
                 {"sourceControlBaseRevision", range.base_hash},
                 {"creationMethod", "quorin"},
                 {"lintStatus", "none"},
                 {"unitStatus", "none"},
                 {"repositoryPHID", "PHID-REPO-1"}};
  EXPECT_EQ(range.record.params, want);
}

// The records are written as text directly; nlohmann's dump of the same
// value is the form the server has always received: members sorted
// bytewise, escapes as nlohmann writes them. A range with every kind of
// record, and paths and lines that need escapes, must come out in that form
// byte for byte.
TEST(ChangeRecordsTest, TextIsNlohmannsFormOfTheRecords) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  Range range(
      [&](TestGitRepo& r) {
        r.Write("edit.txt", "a\n\"q\" \\ \t\x01\x1f\x7f \xc3\xa9\n");
        r.Write("moved.txt", ten);
        r.Write("copied_src", ten);
        r.Write("b.bin", kBlob);
        r.Write("gone", "x\n");
        r.Write("x", "data\n");
        r.Write("mode.sh", "echo\n");
      },
      [&](TestGitRepo& r) {
        r.Write("edit.txt", "b\n\"q\" \\ \t\x02\x1e\x7f \xe2\x82\xac\r\n");
        Move(r, "moved.txt", "arrived.txt");
        r.Write("copied_src", ten + "11\n");
        r.Write("copy", ten);
        r.Write("b.bin", kBlob + "x");
        r.Write("img.png", kPng);
        Remove(r, "gone");
        Remove(r, "x");
        Symlink(r, "keep", "x");
        Chmod(r, "mode.sh");
        // Has to pass git's quoting of paths and then JSON's escaping, for the key as well as for
        // the path members.
        r.Write("caf\xc3\xa9 \"q\"\\\t.txt", "c\n");
        // Upper case sorts before lower case, and the next name, starting with byte 0xc3, after
        // all ASCII. An order that ignored case or compared bytes as signed would put them
        // elsewhere.
        r.Write("Z_upper", "z\n");
        r.Write("\xc3\xa9_high", "h\n");
      });
  ASSERT_EQ(range.Generate(), -1) << range.f.Out();
  ASSERT_TRUE(range.record.changes.valid());
  const std::string text = range.record.changes.Text();
  // Parsing and dumping sorts the members and normalises the escapes, so the text survives
  // unchanged only if it was in that form already.
  EXPECT_EQ(text, json::parse(text).dump());
  // Seven files of the base commit give eight records, as x has two, and the six new paths give
  // one each. The parsed count below is the same only if no key was written twice.
  EXPECT_EQ(range.record.changes.size(), 14u) << text;
  EXPECT_EQ(range.sent.size(), 14u);
  EXPECT_EQ(Corpus(range.sent["edit.txt"]["hunks"][0]),
            "-a|-\"q\" \\ \t\x01\x1f\x7f \xc3\xa9|+b|+\"q\" \\ \t\x02\x1e\x7f "
            "\xe2\x82\xac\r|");
  EXPECT_EQ(range.sent["arrived.txt"]["type"], "6");
  EXPECT_EQ(range.sent["moved.txt"]["type"], "4");
  EXPECT_EQ(range.sent["x//1"]["newProperties"]["unix:filemode"], "120000");
  EXPECT_TRUE(range.PatchRebuildsHead());
}

// A path JSON cannot carry (not UTF-8) still gives its records; sending
// them is refused, as before, with nothing sent.
TEST(ChangeRecordsTest, PathThatIsNotUtf8CannotBeSent) {
  // A lone 0xe9 is not valid UTF-8. This needs a file system that takes arbitrary bytes in names,
  // as is usual on Linux.
  Range range(nullptr, [](TestGitRepo& r) { r.Write("caf\xe9.txt", "c\n"); });
  ASSERT_EQ(range.Generate(), -1) << range.f.Out();
  EXPECT_EQ(range.record.changes.size(), 1u);
  EXPECT_FALSE(range.record.changes.valid());
  EXPECT_EQ(range.f.RunToExit([&] {
    createDiffApi(range.f.seams(), range.record.params, range.record.changes);
  }),
            1);
  EXPECT_TRUE(range.f.Printed("failed to create diff")) << range.f.Out();
  // The one call dates from Generate; createDiffApi ended with status 1 before it asked the server
  // anything.
  EXPECT_EQ(range.conduit.calls, std::vector<std::string>{"repository.query"});
}

TEST(ChangeRecordsTest, NewImageUploadsItsNewSide) {
  Range range(nullptr, [](TestGitRepo& r) { r.Write("img.png", kPng); });
  ASSERT_EQ(range.Generate(), -1) << range.f.Out();
  const json& r = range.sent["img.png"];
  EXPECT_EQ(r["fileType"], "2");
  EXPECT_EQ(r["hunks"], json::array());
  // The whole object is compared, so a new file must have no "old:" members.
  EXPECT_EQ(r["metadata"], (json{{"new:file:size", kPng.size()},
                                 {"new:file:mime-type", "image/png"},
                                 {"new:binary-phid", "PHID-FILE-1"}}));
  // The server is asked for the content first, and the upload follows only because it does not
  // hold it.
  EXPECT_EQ(range.conduit.calls,
            (std::vector<std::string>{"file.allocate", "file.upload",
                                      "repository.query"}));
  EXPECT_EQ(range.conduit.uploads["PHID-FILE-1"].name, "img.png");
  EXPECT_EQ(range.conduit.uploads["PHID-FILE-1"].content, kPng);
  EXPECT_EQ(range.f.Out(), "File Uploaded :  img.png \n\n");
  EXPECT_TRUE(range.PatchRebuildsHead());
}

TEST(ChangeRecordsTest, ContentTheServerHasIsNotUploadedAgain) {
  Range range([](TestGitRepo& r) { r.Write("b.bin", kBlob); },
              [](TestGitRepo& r) { r.Write("b.bin", kBlob + kBlob); });
  // `known` is keyed by the content's hash. Only the old side is listed, so just the new one has
  // to be uploaded.
  range.conduit.known[shaHash(kBlob)] = "PHID-FILE-OLD";
  ASSERT_EQ(range.Generate(), -1) << range.f.Out();
  const json& r = range.sent["b.bin"];
  EXPECT_EQ(r["fileType"], "3");
  EXPECT_EQ(r["metadata"]["old:binary-phid"], "PHID-FILE-OLD");
  EXPECT_EQ(r["metadata"]["new:binary-phid"], "PHID-FILE-1");
  EXPECT_EQ(r["metadata"]["old:file:mime-type"], "application/octet-stream");
  EXPECT_EQ(range.conduit.uploads.size(), 1u);
  // Both sides get their line, though only one of them was really uploaded.
  EXPECT_EQ(range.f.Out(),
            "File Uploaded :  b.bin\nFile Uploaded :  b.bin \n\n");
}

// Contents that must not become hunk text: binary bytes git reports no
// difference for, and text that is not UTF-8 (JSON cannot carry it).
TEST(ChangeRecordsTest, ContentThatIsNoTextTravelsAsBinary) {
  // 0xe9 before a newline and 0xef before a letter are broken UTF-8 sequences. There is no NUL, so
  // git itself still diffs this as text.
  const std::string latin1 = "caf\xe9\nna\xefve\n";
  const RecordCase cases[] = {
      {"binary renamed whole",
       [&](TestGitRepo& r) { r.Write("b", kBlob); },
       [](TestGitRepo& r) { Move(r, "b", "c"); },
       {"b: 4 3 ''->'b' away[\"c\"] -/-", "c: 6 3 'b'->'c' -/-"}},
      {"binary copied whole next to an edited source",
       [&](TestGitRepo& r) { r.Write("b", kBlob); },
       [&](TestGitRepo& r) {
         r.Write("b", kBlob + "x");
         r.Write("c", kBlob);
       },
       {"b: 5 3 'b'->'b' away[\"c\"] -/-", "c: 7 3 'b'->'c' -/-"}},
      {"text that is not UTF-8 edited",
       [&](TestGitRepo& r) { r.Write("l1", latin1); },
       [&](TestGitRepo& r) { r.Write("l1", latin1 + "more\n"); },
       {"l1: 2 3 'l1'->'l1' -/-"}},
      {"text that is not UTF-8 renamed whole",
       [&](TestGitRepo& r) { r.Write("l1", latin1); },
       [&](TestGitRepo& r) { Move(r, "l1", "l2"); },
       {"l1: 4 3 ''->'l1' away[\"l2\"] -/-", "l2: 6 3 'l1'->'l2' -/-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Range range(c.base, c.change);
    ASSERT_EQ(range.Generate(), -1) << range.f.Out();
    EXPECT_EQ(Summaries(range.sent), c.want);
    for (const auto& [key, r] : range.sent.items()) {
      EXPECT_TRUE(r["metadata"].is_object()) << key;
    }
    EXPECT_TRUE(range.PatchRebuildsHead());
  }
}

// Phabricator's model, which arcanist writes and reads: a binary moved or
// copied has its old side on the source record, its new side on the record
// that arrives.
TEST(ChangeRecordsTest, BinaryMovesAndCopiesKeepTheOldSideOnTheSource) {
  // 415 bytes, of which the later edit adds only 4, so git still sees the files as similar. The
  // different filler letters keep the two contents from being matched with each other.
  const std::string moved = kBlob + std::string(400, 'm');
  const std::string copied = kBlob + std::string(400, 'c');
  Range range(
      [&](TestGitRepo& r) {
        r.Write("moved.bin", moved);
        r.Write("copied.bin", copied);
      },
      [&](TestGitRepo& r) {
        Remove(r, "moved.bin");
        r.Write("arrived.bin", moved + "edit");
        r.Write("copy.bin", copied);
        r.Write("copied.bin", copied + "edit");
      });
  ASSERT_EQ(range.Generate(), -1) << range.f.Out();
  // Each side's PHID named by the SHA-1 of what was uploaded under it.
  auto sides = [&](json metadata) {
    for (auto& [key, value] : metadata.items()) {
      if (key.find(":binary-phid") != std::string::npos) {
        value =
            shaHash(range.conduit.uploads[value.get<std::string>()].content);
      }
    }
    return metadata;
  };
  struct Want {
    const char* key;
    const char* type;
    json metadata;
  } wants[] = {
      {"moved.bin", "4",
       json{{"old:file:size", moved.size()},
            {"old:file:mime-type", "application/octet-stream"},
            {"old:binary-phid", shaHash(moved)}}},
      {"arrived.bin", "6",
       json{{"new:file:size", moved.size() + 4},
            {"new:file:mime-type", "application/octet-stream"},
            {"new:binary-phid", shaHash(moved + "edit")}}},
      {"copied.bin", "5",
       json{{"old:file:size", copied.size()},
            {"old:file:mime-type", "application/octet-stream"},
            {"old:binary-phid", shaHash(copied)},
            {"new:file:size", copied.size() + 4},
            {"new:file:mime-type", "application/octet-stream"},
            {"new:binary-phid", shaHash(copied + "edit")}}},
      {"copy.bin", "7",
       json{{"new:file:size", copied.size()},
            {"new:file:mime-type", "application/octet-stream"},
            {"new:binary-phid", shaHash(copied)}}},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.key);
    const json& r = range.sent[want.key];
    EXPECT_EQ(r["type"], want.type);
    EXPECT_EQ(sides(r["metadata"]), want.metadata);
  }
  EXPECT_TRUE(range.PatchRebuildsHead());
}

TEST(ChangeRecordsTest, EmptyRangeWarnsBeforeAnyServerCall) {
  Range range(nullptr, nullptr);
  EXPECT_EQ(range.Generate(), 0);
  EXPECT_EQ(range.f.Out(),
            "No changes found. (Did you specify the wrong commit range?)\n");
  // Not even repository.query: an empty range ends the process before the server is needed.
  EXPECT_TRUE(range.conduit.calls.empty());
}

TEST(ChangeRecordsTest, DetachedHeadEndsAfterTheRecordsAreBuilt) {
  Range range(nullptr, [](TestGitRepo& r) { r.Write("img.png", kPng); });
  // HEAD still names the same commit, so the range is unchanged; only the branch name for the
  // diff's "branch" member is gone.
  range.repo.Git({"checkout", "-q", "--detach"});
  EXPECT_EQ(range.Generate(), 1);
  EXPECT_NE(range.f.Out().find("File Uploaded :  img.png"), std::string::npos);
  EXPECT_NE(range.f.Out().find("failed to generate changes exit status 1"),
            std::string::npos)
      << range.f.Out();
  // The image was uploaded before the failure, and repository.query was never reached.
  EXPECT_EQ(range.conduit.calls,
            (std::vector<std::string>{"file.allocate", "file.upload"}));
}

// Real processes, counting the records' diff runs; a diff run can be held
// until it is asked to stop.
class DiffCountingRunner : public ProcessRunner, public OutputStreamingRunner {
 public:
  // Runs that are not streamed go straight to the real runner. The second base class is what lets
  // EarlyDiff::Start work, as it returns null for a runner that cannot stream output.
  ProcessResult Run(const ProcessRequest& request) override {
    return real.Run(request);
  }
  Result<int> RunInteractive(const std::vector<std::string>& argv) override {
    return real.RunInteractive(argv);
  }
  ProcessResult RunStreamed(
      const ProcessRequest& request,
      const std::function<void(std::string_view)>& on_out) override {
    const auto& argv = request.argv;
    // The records' diff is recognised by its context length. If that option changes, this must
    // follow, or `diffs` stays 0 and the tests that wait for it loop forever.
    if (std::find(argv.begin(), argv.end(), "-U32767") != argv.end()) {
      // Counted before the run is held or started, so a waiting test sees the diff as soon as it
      // is asked for.
      ++diffs;
      if (hold) return Held(request);
    }
    return real.RunStreamed(request, on_out);
  }

  // Atomic because EarlyDiff calls the runner on its own thread while the test reads the count.
  std::atomic<int> diffs{0};
  // Not atomic, so it has to be set before EarlyDiff::Start creates the thread that reads it.
  bool hold = false;
  std::atomic<bool> stopped{false};

 private:
  // Waits for the stop request, at most long enough that a missing one fails
  // the test instead of hanging it.
  ProcessResult Held(const ProcessRequest& request) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      // `stop` may be null for a request that cannot be stopped; such a run waits out the full
      // minute.
      if (request.stop != nullptr && request.stop->load()) {
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ProcessResult result;
    // 137, the shell's way of reporting a process killed by signal 9, so a held diff never counts
    // as a clean run.
    result.status = 128 + 9;
    return result;
  }

  sys::SpawnProcessRunner real;
};

// The same records and lines as without it: contents the server holds
// (found ahead or not) and contents it does not.
TEST(ChangeRecordsTest, AnEarlyDiffOfTheRangeIsTakenWithoutDiffingAgain) {
  auto base = [](TestGitRepo& r) { r.Write("b.bin", kBlob); };
  auto change = [](TestGitRepo& r) {
    r.Write("keep", "k\nmore\n");
    r.Write("img.png", kPng);
    r.Write("b.bin", kBlob + kBlob);
    Move(r, "keep", "kept");
  };
  // Both sides of b.bin are on the server already; img.png is not.
  auto hold = [](FakeConduit& server) {
    server.known[shaHash(kBlob)] = "PHID-FILE-OLD";
    server.known[shaHash(kBlob + kBlob)] = "PHID-FILE-NEW";
    server.uploads["PHID-FILE-OLD"] = {"b.bin", kBlob};
    server.uploads["PHID-FILE-NEW"] = {"b.bin", kBlob + kBlob};
  };
  // The reference: the same commits and server contents, but no early run.
  Range plain(base, change);
  hold(plain.conduit);
  ASSERT_EQ(plain.Generate(), -1) << plain.f.Out();

  Range range(base, change);
  hold(range.conduit);
  DiffCountingRunner runner;
  range.f.seams().processes = &runner;
  // Declared after the runner and so destroyed before it, even when an ASSERT leaves the test
  // early; the thread may still be using the runner until then.
  auto early = EarlyDiff::Start(range.f.seams(), range.base_hash, "HEAD");
  ASSERT_NE(early, nullptr);
  ASSERT_EQ(range.Generate(std::move(early)), -1) << range.f.Out();
  // A refused early run would have made this 2, as in the next test.
  EXPECT_EQ(runner.diffs, 1);
  EXPECT_EQ(range.sent, plain.sent);
  EXPECT_EQ(range.sent["b.bin"]["metadata"]["new:binary-phid"],
            "PHID-FILE-NEW");
  EXPECT_EQ(range.f.Out(), plain.f.Out());
  EXPECT_EQ(range.conduit.uploads.size(), plain.conduit.uploads.size());
  EXPECT_TRUE(range.PatchRebuildsHead());
}

TEST(ChangeRecordsTest, AnEarlyDiffOfAnEarlierHeadIsDiffedAgain) {
  Range range(nullptr, [](TestGitRepo& r) { r.Write("a", "a\n"); });
  DiffCountingRunner runner;
  range.f.seams().processes = &runner;
  auto early = EarlyDiff::Start(range.f.seams(), range.base_hash, "HEAD");
  // Without the wait the thread might resolve HEAD only after the second commit, and its run would
  // then cover the right range.
  while (runner.diffs == 0) {  // HEAD is resolved once the diff starts
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // What the working-copy check does when the user commits their changes.
  range.repo.Write("b", "b\n");
  range.repo.Commit("more");
  ASSERT_EQ(range.Generate(std::move(early)), -1) << range.f.Out();
  // The early run ended at the first change commit, so Take does not hand it over, and the second
  // run covers the range up to the new HEAD with both files.
  EXPECT_EQ(runner.diffs, 2);
  EXPECT_TRUE(range.sent.contains("a"));
  EXPECT_TRUE(range.sent.contains("b"));
}

TEST(ChangeRecordsTest, AnEarlyDiffLeftUnusedStopsItsGit) {
  Range range(nullptr, [](TestGitRepo& r) { r.Write("a", "a\n"); });
  DiffCountingRunner runner;
  runner.hold = true;
  range.f.seams().processes = &runner;
  auto early = EarlyDiff::Start(range.f.seams(), range.base_hash, "HEAD");
  // The stop has to reach a diff that is already running, so wait until the runner holds it.
  while (runner.diffs == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The destructor asks for the stop and joins the thread, so `stopped` is final when it returns.
  // Had no request come, Held would give up after a minute and leave it false.
  early.reset();
  EXPECT_TRUE(runner.stopped);
}

}  // namespace
}  // namespace quorin::review
