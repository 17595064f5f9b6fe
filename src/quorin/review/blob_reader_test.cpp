#include "quorin/review/blob_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quorin/review/binary_literal.h"
#include "quorin/review/test_git_repo.h"

namespace quorin::review {
namespace {

using test_support::TestGitRepo;
using namespace std::string_literals;

struct ReadCase {
  std::string path;
  std::string want;
};

class BlobReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& c : Files()) {
      if (!c.want.empty() || c.path == "empty") repo_.Write(c.path, c.want);
    }
    repo_.Write("dir/inner", "in\n");
    std::filesystem::create_symlink("text", repo_.Path() + "/link");
    repo_.Git({"add", "-A"});
    // A submodule entry: a commit id in the tree, not a file.
    repo_.Git({"update-index", "--add", "--cacheinfo",
               "160000,4b825dc642cb6eb9a060e54bf8d69288fbee4904,sub"});
    repo_.Commit("all kinds");
    rev_ = repo_.Git({"rev-parse", "HEAD"}).out;
    rev_.pop_back();
    f_.seams().cwd = repo_.Path() + "/dir";  // paths stay root-relative
  }

  static std::vector<ReadCase> Files() {
    return {
        {"text", "a\nb\n"},
        {"crlf", "a\r\nb\r\n"},
        {"no final newline", "a\nb"},
        {"binary", "\x89\x00\x01\xff bytes\n\x00"s},
        {"caf\xc3\xa9 \"q\"", "quoted name\n"},
        {"new\nline", "name with a newline\n"},
        {"empty", ""},
    };
  }

  TestGitRepo repo_;
  quorin::testing::FakeSeams f_;
  std::string rev_;
};

TEST_F(BlobReaderTest, ReadsWhatGitStoresWithOneProcess) {
  std::vector<ReadCase> cases = Files();
  cases.push_back({"link", "text"});  // a symlink's blob is its target
  cases.push_back({"dir", ""});       // a directory is no file
  cases.push_back({"sub", ""});       // nor is a submodule
  cases.push_back({"missing", ""});
  cases.push_back({"dir/inner", "in\n"});
  std::vector<BlobKey> keys;
  for (const auto& c : cases) keys.push_back({rev_, c.path});
  BlobReader reader(f_.seams());
  reader.Prefetch(keys);
  EXPECT_EQ(reader.processes(), 1);
  for (const auto& c : cases) {
    if (c.path.find('\n') != std::string::npos) continue;
    EXPECT_EQ(reader.Read(rev_, c.path), c.want) << c.path;
  }
  EXPECT_EQ(reader.processes(), 1);
  // A name with a newline cannot go on a batch line: it is read on its
  // own (tree entry, then blob), and so are a directory's and a missing
  // name's answers in that form.
  EXPECT_EQ(reader.Read(rev_, "new\nline"), "name with a newline\n");
  EXPECT_EQ(reader.processes(), 3);
  EXPECT_EQ(getFileDataAtRevision(reader, "", rev_), "");
  EXPECT_EQ(reader.processes(), 3);
}

// Answers arrive in pieces that split headers and contents anywhere.
TEST(BlobReaderLargeTest, ReadsAMegabyteBinaryAndTwoThousandFilesInOneRun) {
  TestGitRepo repo;
  std::string binary(1 << 20, '\0');
  for (size_t i = 0; i < binary.size(); ++i) {
    binary[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  }
  repo.Write("blob.bin", binary);
  std::vector<BlobKey> keys = {{"HEAD", "blob.bin"}};
  for (int i = 0; i < 2000; ++i) {
    const std::string path =
        "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
    repo.Write(path, std::string(static_cast<size_t>(i % 300), 'a' + i % 26) +
                         "\n" + path + "\n");
    keys.push_back({"HEAD", path});
  }
  repo.Git({"add", "-A"});
  repo.Commit("many");
  quorin::testing::FakeSeams f;
  f.seams().cwd = repo.Path();
  // Kept in memory, and with the binary set aside in a file.
  for (bool aside : {false, true}) {
    SCOPED_TRACE(aside ? "set aside" : "in memory");
    BlobReader reader(f.seams());
    if (aside) reader.SetBinariesAside(SpillFile());
    reader.Prefetch(keys);
    EXPECT_EQ(reader.processes(), 1);
    const BlobKey blob{"HEAD", "blob.bin"};
    EXPECT_EQ(reader.Aside(blob), aside);
    EXPECT_EQ(reader.Find(blob) == nullptr, aside);
    if (aside) {
      // What the uploads need of it stays in memory.
      const AsideFacts* facts = reader.AsideFactsOf(blob);
      ASSERT_NE(facts, nullptr);
      EXPECT_EQ(facts->size, binary.size());
      EXPECT_EQ(facts->sha1, shaHash(binary));
      EXPECT_EQ(facts->head, binary.substr(0, kAsideHeadLength));
    }
    EXPECT_TRUE(reader.Load(blob) == binary);
    EXPECT_TRUE(reader.LooksBinaryAt("HEAD", "blob.bin"));
    for (int i = 0; i < 2000; ++i) {
      const std::string path =
          "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
      ASSERT_NE(reader.Find({"HEAD", path}), nullptr);
      ASSERT_EQ(reader.Read("HEAD", path),
                std::string(static_cast<size_t>(i % 300), 'a' + i % 26) + "\n" +
                    path + "\n");
    }
    // Read brings a content set aside back into memory.
    EXPECT_TRUE(reader.Read("HEAD", "blob.bin") == binary);
    EXPECT_FALSE(reader.Aside(blob));
    EXPECT_EQ(reader.processes(), 1);
  }
}

// A binary the file does not take (the disk is full) stays in memory, and
// so does one that only a process of its own can read.
TEST_F(BlobReaderTest, BinariesTheFileCannotTakeStayInMemory) {
  const BlobKey binary{rev_, "binary"}, text{rev_, "text"};
  BlobReader full(f_.seams());
  full.SetBinariesAside(SpillFile(::open("/dev/full", O_RDWR | O_CLOEXEC)));
  full.Prefetch({binary, text});
  EXPECT_FALSE(full.Aside(binary));
  ASSERT_NE(full.Find(binary), nullptr);
  EXPECT_EQ(*full.Find(binary), "\x89\x00\x01\xff bytes\n\x00"s);
  EXPECT_TRUE(full.LooksBinaryAt(rev_, "binary"));
  EXPECT_FALSE(full.LooksBinaryAt(rev_, "text"));

  BlobReader reader(f_.seams());
  reader.SetBinariesAside(SpillFile());
  EXPECT_EQ(reader.Read(rev_, "new\nline"), "name with a newline\n");
  EXPECT_FALSE(reader.Aside({rev_, "new\nline"}));
  EXPECT_TRUE(reader.LooksBinaryAt(rev_, "binary"));
  EXPECT_TRUE(reader.Aside(binary));
  EXPECT_EQ(reader.Load(binary), "\x89\x00\x01\xff bytes\n\x00"s);
  EXPECT_EQ(reader.Load({rev_, "never read"}), std::nullopt);
}

TEST_F(BlobReaderTest, UnknownRevisionIsAFatalEnd) {
  BlobReader reader(f_.seams());
  int status = f_.RunToExit([&] { reader.Read(rev_, "new\nline\x01"); });
  EXPECT_EQ(status, -1);  // the tree entry is missing: no file
  status = f_.RunToExit([&] { reader.Read("no-such-rev", "new\nline"); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(f_.Out(), "Failed to load data\n");
}

TEST_F(BlobReaderTest, CorpusPrefixesEveryLine) {
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"text", "-a\n-b\n"},     {"no final newline", "-a\n-b\n"},
      {"crlf", "-a\r\n-b\r\n"}, {"empty", "-\n"},
      {"missing", "-\n"},
  };
  BlobReader reader(f_.seams());
  for (const auto& c : cases) {
    EXPECT_EQ(CorpusOf(reader, "-", rev_, c.path), c.want) << c.path;
  }
}

// Reading ahead on another thread must not end the process: a failed batch
// is an error, and leaves nothing behind that would pass for content.
TEST_F(BlobReaderTest, FetchFailsWithoutEndingOrKeepingAnything) {
  BlobReader reader(f_.seams());
  const BlobKey text{rev_, "text"};
  quorin::testing::TempDir elsewhere;  // no repository there
  f_.seams().cwd = elsewhere.path();
  Error err = reader.Fetch({text});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Failed to load data");
  EXPECT_EQ(reader.Find(text), nullptr);
  f_.seams().cwd = repo_.Path();
  EXPECT_FALSE(reader.Fetch({text, {rev_, "crlf"}}));
  ASSERT_NE(reader.Find(text), nullptr);
  EXPECT_EQ(*reader.Find(text), "a\nb\n");
  reader.ForgetIf([](const BlobKey& key) { return key.second == "text"; });
  EXPECT_EQ(reader.Find(text), nullptr);
  ASSERT_NE(reader.Find({rev_, "crlf"}), nullptr);
  EXPECT_EQ(reader.processes(), 2);
}

// The ids of `git diff --raw --no-abbrev` name each side that exists; read
// by id, every one is what its path at its revision holds.
TEST(BlobReaderRawTest, RawLinesNameTheContentsOfTheirPaths) {
  TestGitRepo repo;
  repo.Write("edited", "a\n");
  repo.Write("gone", "g\n");
  repo.Write("moved", "m\nm\nm\nm\n");
  repo.Write("source", "s\ns\ns\ns\n");
  repo.Write("caf\xc3\xa9\t\"q\"", "quoted\n");
  repo.Commit("base");
  const std::string base = repo.Git({"rev-parse", "HEAD"}).out.substr(0, 40);
  repo.Write("edited", "b\n");
  std::filesystem::remove(repo.Path() + "/gone");
  repo.Git({"mv", "moved", "arrived"});
  repo.Write("copy", "s\ns\ns\ns\n");
  repo.Write("source", "s\ns\ns\ns\nedit\n");
  repo.Write("added", "new\n");
  repo.Write("caf\xc3\xa9\t\"q\"", "requoted\n");
  repo.Commit("change");
  const std::string head = repo.Git({"rev-parse", "HEAD"}).out.substr(0, 40);
  const std::string raw =
      repo.Git({"-c", "core.quotePath=true", "diff", "--raw", "--no-abbrev",
                "-M", "-C", base, head})
          .out;

  std::vector<std::pair<BlobKey, std::string>> objects;
  size_t lines = 0;
  for (size_t at = 0; at < raw.size(); ++lines) {
    size_t end = raw.find('\n', at);
    for (auto& o : ObjectsOfRawLine(raw.substr(at, end - at), base, head)) {
      objects.push_back(std::move(o));
    }
    at = end + 1;
  }
  EXPECT_EQ(lines, 7u) << raw;
  std::vector<BlobKey> keys;
  for (const auto& [key, id] : objects) keys.push_back(key);
  std::vector<BlobKey> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<BlobKey> want = {{base, "caf\xc3\xa9\t\"q\""},
                               {base, "edited"},
                               {base, "gone"},
                               {base, "moved"},
                               {base, "source"},
                               {base, "source"},
                               {head, "added"},
                               {head, "arrived"},
                               {head, "caf\xc3\xa9\t\"q\""},
                               {head, "copy"},
                               {head, "edited"},
                               {head, "source"}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want) << raw;

  quorin::testing::FakeSeams f;
  f.seams().cwd = repo.Path();
  BlobReader by_id(f.seams()), by_path(f.seams());
  for (const auto& [key, id] : objects) by_id.Know(key, id);
  // The id of an object that is not there reads as nothing, as a path
  // that is not there does.
  by_id.Know({head, "gone"}, std::string(40, 'f'));
  keys.push_back({head, "gone"});
  ASSERT_FALSE(by_id.Fetch(keys));
  ASSERT_FALSE(by_path.Fetch(keys));
  EXPECT_EQ(by_id.processes(), 1);
  for (const BlobKey& key : keys) {
    ASSERT_NE(by_id.Find(key), nullptr) << key.second;
    ASSERT_NE(by_path.Find(key), nullptr) << key.second;
    EXPECT_EQ(*by_id.Find(key), *by_path.Find(key)) << key.second;
  }
  EXPECT_EQ(*by_id.Find({base, "moved"}), "m\nm\nm\nm\n");
  EXPECT_EQ(*by_id.Find({head, "gone"}), "");
  for (const char* other : {"", "diff --git a/x b/x",
                            ":100644 100644 ab cd M\tx", ":100644 100644 x"}) {
    EXPECT_TRUE(ObjectsOfRawLine(other, base, head).empty()) << other;
  }
}

}  // namespace
}  // namespace quorin::review
