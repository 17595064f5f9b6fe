/*
 * Checks the patch bodies and blob ids against a real git repository, and the choice of content
 * sources against a recording fetcher. The git comparison pins the exact bytes of the layout, so
 * the later tests look only at the index line, the literal sizes, the downloads and the printed
 * text. BinaryChange builds the input, FakeBlobs stands in for the server and LiteralSizes picts
 * the literal headers out of a body.
 */
#include "quorin/review/binary_literal.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quorin/review/test_git_repo.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using test_support::TestGitRepo;

// Bytes git treats as binary (a NUL early on), long enough that the
// compressed form spans several base-85 lines.
std::string BinaryData(uint32_t seed, int size) {
  std::string data;
  uint32_t x = seed;
  for (int i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on every run and
    // platform. The byte is taken from the upper half because the low bits of such a generator
    // repeat after short periods.
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>((x >> 16) & 0xff));
  }
  // Needs a `size` of at least 4.
  data[3] = '\0';
  return data;
}

// Metadata values are JSON texts, so a PHID is passed with its quotes: "\"PHID-old\"" stands for
// PHID-old, while a bare null is not a text at all.
Change BinaryChange(std::string old_path, std::string current_path,
                    std::map<std::string, std::string> metadata_json) {
  Change c;
  c.OldPath = std::move(old_path);
  c.CurrentPath = std::move(current_path);
  c.FileType = "3";
  c.Metadata = std::move(metadata_json);
  return c;
}

// A fetcher over a map of PHIDs that records every call.
struct FakeBlobs {
  std::map<std::string, std::string> blobs;
  std::vector<std::string> calls;
  // The returned function points back at this object, which must outlive it.
  BlobFetcher Fetcher() {
    return [this](const std::string& phid, const std::string& name) {
      calls.push_back(phid + " " + name);
      // An unknown PHID throws here, so a download no case planned for fails the test instead of
      // yielding empty content.
      return blobs.at(phid);
    };
  }
};

// Gives the "literal N" headers in body order, the forward one first. Encoded lines cannot be
// mistaken for headers, since git's base-85 alphabet has no space.
std::vector<std::string> LiteralSizes(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = body.find("\nliteral ", at)) != std::string::npos) {
    std::size_t end = body.find('\n', at + 1);
    out.push_back(body.substr(at + 1, end - at - 1));
    // Resumes on the newline that ends the header, not after it, because the pattern itself begins
    // with a newline.
    at = end;
  }
  return out;
}

TEST(BinaryLiteralTest, BlobIdsMatchGit) {
  TestGitRepo repo;
  for (const std::string& data :
       {std::string("a"), std::string("hello\n"), BinaryData(7, 300)}) {
    repo.Write("f", data);
    auto run = repo.Git({"hash-object", "f"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(GitBlobID(data) + "\n", run.out);
  }
  // Kept out of the loop because hash-object gives an empty file a real id, not zeros.
  EXPECT_EQ(GitBlobID(""), std::string(40, '0'));
  EXPECT_EQ(shaHash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(BinaryLiteralTest, BaseName) {
  EXPECT_EQ(baseName("a/b/c.png"), "c.png");
  EXPECT_EQ(baseName("c.png"), "c.png");
  EXPECT_EQ(baseName(""), "");
}

// The body must be byte for byte what `git diff --binary --full-index`
// writes after its mode line, for a file added and for a file deleted.
TEST(BinaryLiteralTest, MatchesGitForAddedAndDeletedFiles) {
  const std::string data = BinaryData(99, 900);
  TestGitRepo repo;
  // This file is in all three commits, so the diffs below concern the blob alone: HEAD~2 lacks it,
  // HEAD~1 has it and HEAD lacks it again.
  repo.Write("keep", "k\n");
  repo.Commit("base");
  repo.Write("dir/blob.bin", data);
  repo.Commit("add");
  repo.Git({"rm", "-q", "dir/blob.bin"});
  repo.Commit("delete");

  FakeBlobs blobs;
  blobs.blobs["PHID-FILE-data"] = data;
  struct Case {
    const char* range_from;
    const char* range_to;
    Change change;
    std::vector<std::string> calls;
  };
  // Each case has content on one side only and so expects a single download. The added file has no
  // old key at all, the deleted one has an empty new PHID; both must end as an empty side.
  const Case cases[] = {
      {"HEAD~2",
       "HEAD~1",
       BinaryChange("dir/blob.bin", "dir/blob.bin",
                    {{"new:binary-phid", "\"PHID-FILE-data\""}}),
       {"PHID-FILE-data blob.bin"}},
      {"HEAD~1",
       "HEAD",
       BinaryChange("dir/blob.bin", "dir/blob.bin",
                    {{"old:binary-phid", "\"PHID-FILE-data\""},
                     {"new:binary-phid", "\"\""}}),
       {"PHID-FILE-data blob.bin"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.range_from) + ".." + tc.range_to);
    // Level -1 is zlib's default, the one emitBinaryDiffBody uses; another level in the user's git
    // configuration could change the compressed bytes.
    auto run = repo.Git({"-c", "core.compression=-1", "diff", "--binary",
                         "--full-index", "--no-color", tc.range_from,
                         tc.range_to, "--"});
    ASSERT_EQ(run.status, 0);
    std::size_t index = run.out.find("index ");
    ASSERT_NE(index, std::string::npos) << run.out;
    // Both cases share one recorder, so calls left from the first would show up in the second.
    blobs.calls.clear();
    testing::FakeSeams f;
    EXPECT_EQ(buildBinaryChange(f.seams(), tc.change, blobs.Fetcher()),
              run.out.substr(index));
    EXPECT_EQ(blobs.calls, tc.calls);
  }
}

// Which side comes from where: inline data first, a download only for a
// non-empty PHID, nothing at all for a side without either.
TEST(BinaryLiteralTest, ContentSources) {
  FakeBlobs blobs;
  blobs.blobs = {{"PHID-old", "OLD"}, {"PHID-new", "NEW"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> metadata;
    std::string old_data, new_data;
    std::vector<std::string> calls;
  };
  // Old and new contents often have equal lengths here ("OLD" and "NEW" are both 3 bytes), so
  // swapped sides show in the index ids rather than in the literal sizes.
  const Case cases[] = {
      {"both downloaded, named by the last path element",
       {{"old:binary-phid", "\"PHID-old\""},
        {"new:binary-phid", "\"PHID-new\""}},
       "OLD",
       "NEW",
       {"PHID-old o.bin", "PHID-new c.bin"}},
      {"inline contents win",
       {{"originFileData", "\"in-old\""},
        {"currentFileData", "\"in-new\""},
        {"old:binary-phid", "\"PHID-old\""},
        {"new:binary-phid", "\"PHID-new\""}},
       "in-old",
       "in-new",
       {}},
      {"empty inline old data falls back; empty inline new data is kept",
       {{"originFileData", "\"\""},
        {"currentFileData", "\"\""},
        {"old:binary-phid", "\"PHID-old\""},
        {"new:binary-phid", "\"PHID-new\""}},
       "OLD",
       "",
       {"PHID-old o.bin"}},
      {"no PHIDs, no downloads", {{"new:file:size", "3"}}, "", "", {}},
      {"a PHID that is not a text is no PHID",
       {{"new:binary-phid", "null"}},
       "",
       "",
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    blobs.calls.clear();
    testing::FakeSeams f;
    // The two paths differ in their last element, so the recorded names show that the old side
    // uses OldPath and the new side CurrentPath.
    std::string body = buildBinaryChange(
        f.seams(), BinaryChange("x/o.bin", "y/c.bin", tc.metadata),
        blobs.Fetcher());
    // The layout itself is checked against git above; here the sides.
    EXPECT_EQ(
        body.substr(0, body.find('\n')),
        "index " + GitBlobID(tc.old_data) + ".." + GitBlobID(tc.new_data));
    // New size first, then old. In the fallback case this is "literal 0" followed by "literal 3":
    // an empty side still gets its literal.
    EXPECT_EQ(LiteralSizes(body),
              (std::vector<std::string>{
                  "literal " + std::to_string(tc.new_data.size()),
                  "literal " + std::to_string(tc.old_data.size())}));
    EXPECT_EQ(blobs.calls, tc.calls);
    EXPECT_EQ(f.Out(), "");
  }
}

TEST(BinaryLiteralTest, MissingMetadataGivesNoBody) {
  testing::FakeSeams f;
  Change c;
  c.FileType = "3";
  bool fetched = false;
  EXPECT_EQ(buildBinaryChange(f.seams(), c,
                              [&](const std::string&, const std::string&) {
                                // The flag shows that the metadata check comes before any
                                // download, which the empty result alone would not prove.
                                fetched = true;
                                return std::string("x");
                              }),
            "");
  EXPECT_FALSE(fetched);
  EXPECT_EQ(f.Out(), "no metadata found\n");
}

}  // namespace
}  // namespace quorin::review
