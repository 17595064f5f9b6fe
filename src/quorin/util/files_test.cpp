/*
 * Exercises whole-file reads, atomic writes and locking against real files, each test in a
 * temporary folder of its own. The usual path is OpenForUpdate, then WriteFileAtomic on the path
 * it returned while the result is still in scope, since the lock lasts only as long as that
 * object. Folder listings and existence checks then show which lock and temporary files remain.
 * Cases that need competing or dying runs fork real child processes, which report back through
 * exit statuses and a pipe.
 */
#include "quorin/util/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "quorin/sys/interrupts.h"
#include "quorin/sys/lock_file_guard.h"
#include "quorin/util/strings.h"
#include "support/fake_seams.h"

namespace quorin::util {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kWait{60000};  // only guards against a hang

// A failed ASSERT returns from this helper only; the calling test is marked failed but carries on.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(WriteFileAtomic(path, text, 0600), nullptr);
}

// Returns a set, so comparisons don't depend on the order in which the folder is listed.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Runs `body(i)` in `n` child processes at once; true when all exit 0.
bool InParallel(int n, const std::function<bool(int)>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    // _exit ends the child without unwinding, so its copies of the caller's objects, the temporary
    // folder among them, are not destroyed while siblings still use them.
    if (pid == 0) ::_exit(body(i) ? 0 : 1);
    if (pid < 0) return false;
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    // waitpid stands first and ok last, so every child is reaped even after an earlier one has
    // failed.
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

TEST(FilesTest, ParallelReadModifyWritesLoseNothing) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/shared";
  constexpr int kRuns = 12, kRounds = 15;
  ASSERT_TRUE(InParallel(kRuns, [&](int run) {
    for (int round = 0; round < kRounds; ++round) {
      // The result lives until the end of the round, so the lock covers the read and the write
      // below. Without that, two runs could read the same text and the later rename would drop the
      // other's line.
      Result<FileForUpdate> file = OpenForUpdate(path, kWait);
      if (!file.ok()) return false;
      // Run and round make each line unique, as in "3.14", so 12 runs of 15 rounds must leave 180
      // distinct lines; a lost update shows as a smaller count.
      const std::string line =
          std::to_string(run) + "." + std::to_string(round) + "\n";
      if (WriteFileAtomic(file->path, file->text + line, 0600)) return false;
    }
    return true;
  }));
  std::set<std::string> lines;
  for (const std::string& line : Split(ReadFile(path).value(), '\n')) {
    if (!line.empty()) lines.insert(line);
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kRuns * kRounds));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"shared"})
      << "no lock file or temporary file stays behind";
}

TEST(FilesTest, WaitingForTheLockIsBoundedAndNamesTheLockFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  Result<FileLock> held = LockFile(path, kWait);
  ASSERT_TRUE(held.ok()) << ErrorText(held.error());
  // flock belongs to an open file description, not to a process, so a lock held by this same
  // process still blocks a second open. A wait of 0 makes the refusal immediate.
  Result<FileForUpdate> blocked = OpenForUpdate(path, milliseconds(0));
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(ErrorText(blocked.error()).find(path + ".lock"), std::string::npos)
      << ErrorText(blocked.error());
  held = FileLock();  // released: the lock file goes with it
  EXPECT_FALSE(fs::exists(path + ".lock"));
  EXPECT_TRUE(OpenForUpdate(path, milliseconds(0)).ok());
}

TEST(FilesTest, AKilledRunsLockFileIsTakenOverAndKubectlsIsWaitedFor) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/config";
  // A killed run's lock file holds our marker: the next run takes it and
  // removes it when done.
  Put(path + ".lock", "quorin lock\n");
  {
    Result<FileForUpdate> file = OpenForUpdate(path, milliseconds(0));
    ASSERT_TRUE(file.ok()) << ErrorText(file.error());
    EXPECT_TRUE(file->lock.took_over());  // for the caller to say so
    // The marker alone does not permit a take-over: here the lock is held by a live object, so a
    // second attempt must fail.
    EXPECT_FALSE(OpenForUpdate(path, milliseconds(0)).ok());
  }
  EXPECT_FALSE(fs::exists(path + ".lock"));
  {
    // One this run made is not a take-over.
    Result<FileForUpdate> file = OpenForUpdate(path, milliseconds(0));
    ASSERT_TRUE(file.ok()) << ErrorText(file.error());
    EXPECT_FALSE(file->lock.took_over());
  }
  // kubectl's is empty and held by its existence: we wait, then say so,
  // and leave it.
  Put(path + ".lock", "");
  Result<FileForUpdate> blocked = OpenForUpdate(path, milliseconds(0));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(ErrorText(blocked.error()),
            path + " is locked by another program: " + path +
                ".lock exists (waited 0 ms); remove it if no kubectl is "
                "running");
  EXPECT_TRUE(fs::exists(path + ".lock"));
  fs::remove(path + ".lock");
  EXPECT_TRUE(OpenForUpdate(path, milliseconds(0)).ok());
}

// A run ended by SIGINT, SIGTERM or SIGHUP while it holds a lock removes the
// lock file before it dies, so kubectl is not locked out; the file it
// changed is left as it was.
class LockedWhenSignalledTest : public ::testing::TestWithParam<int> {};

TEST_P(LockedWhenSignalledTest, TheLockFileGoesWithTheRun) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/config";
  Put(path, "old\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Both calls come before the lock is taken, so the signal handling is in place by the time a
    // lock file exists.
    sys::InstallInterruptHandlers();
    sys::RemoveLockFilesOnSignal();
    Result<FileForUpdate> file = OpenForUpdate(path, kWait);
    if (!file.ok()) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();  // ended by the parent's signal
  }
  ::close(ready[1]);
  char byte;
  // The byte arrives only once the child holds the lock, so the signal cannot come too early. The
  // parent's write end is closed first: if the child exits without writing, read returns 0 and the
  // test fails here instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_TRUE(fs::exists(path + ".lock"));
  ASSERT_EQ(::kill(child, GetParam()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The run must die of the signal itself, so that its parent sees the true cause; a normal exit
  // after cleaning up would fail here.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), GetParam());
  EXPECT_FALSE(fs::exists(path + ".lock"));
  EXPECT_EQ(ReadFile(path).value(), "old\n");
  EXPECT_FALSE(OpenForUpdate(path, milliseconds(0)).value().lock.took_over());
}

INSTANTIATE_TEST_SUITE_P(Signals, LockedWhenSignalledTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(FilesTest, StaleTemporarySiblingsAreRemovedUnderTheLock) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/quorinrc.json";
  Put(path, "kept");
  // Only this file's own ".tmp-" and ".lock-" siblings with a six-character suffix go. "toolong"
  // has seven characters, the last name has no suffix, and "other" belongs to a different file, so
  // those three stay.
  for (const char* name :
       {"quorinrc.json.tmp-a1B2c3", "quorinrc.json.tmp-zzzzzz",
        "quorinrc.json.lock-x1Y2z3", "quorinrc.json.tmp-toolong",
        "other.tmp-a1B2c3", "quorinrc.json.tmp-"}) {
    Put(dir.path() + "/" + name, "secret copy");
  }
  Result<FileForUpdate> file = OpenForUpdate(path, kWait);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->text, "kept");
  // The ".lock" entry is expected because `file` is still in scope and holds it.
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"quorinrc.json", "quorinrc.json.lock",
                                   "quorinrc.json.tmp-toolong",
                                   "other.tmp-a1B2c3", "quorinrc.json.tmp-"}));
}

// One row of the link table. `name` also becomes the test's suffix, so it must be unique and hold
// only letters, digits and underscores.
struct LinkCase {
  const char* name;
  const char* link_target;  // relative to the folder of the link
  const char* file;         // where the bytes must end up
  bool target_exists;
};

class FollowLinksTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(FollowLinksTest, WritesWhereTheLinkPointsAndKeepsTheLink) {
  const LinkCase& c = GetParam();
  testing::TempDir dir;
  const std::string link = dir.path() + "/home/.npmrc";
  fs::create_directories(dir.path() + "/home");
  // Only "dotfiles" is made in advance; the row pointing into "new/deeper" relies on the write to
  // create those folders.
  fs::create_directories(dir.path() + "/dotfiles");
  if (c.target_exists) Put(dir.path() + "/" + c.file, "old\n");
  // The chain row ignores link_target and builds two hops: .npmrc to middle, then middle to
  // ../dotfiles/npmrc, each resolved from the "home" folder.
  if (std::string(c.name) == "chain") {
    fs::create_symlink("../dotfiles/npmrc", dir.path() + "/home/middle");
    fs::create_symlink("middle", link);
  } else {
    fs::create_symlink(c.link_target, link);
  }
  Result<FileForUpdate> file = OpenForUpdate(link, kWait);
  ASSERT_TRUE(file.ok()) << ErrorText(file.error());
  EXPECT_EQ(file->exists, c.target_exists);
  EXPECT_EQ(file->text, c.target_exists ? "old\n" : "");
  ASSERT_EQ(WriteFileAtomic(file->path, "new\n", 0600), nullptr);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(dir.path() + "/" + c.file).value(), "new\n");
  EXPECT_EQ(ReadFile(link).value(), "new\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, FollowLinksTest,
    ::testing::Values(
        LinkCase{"relative", "../dotfiles/npmrc", "dotfiles/npmrc", true},
        LinkCase{"chain", "", "dotfiles/npmrc", true},
        LinkCase{"dangling", "../dotfiles/npmrc", "dotfiles/npmrc", false},
        LinkCase{"dangling_into_missing_folder", "../new/deeper/npmrc",
                 "new/deeper/npmrc", false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(FilesTest, WriteFileAtomicAloneAlsoFollowsALink) {
  testing::TempDir dir;
  Put(dir.path() + "/real", "a");
  // An absolute target, where the table above uses relative ones.
  fs::create_symlink(dir.path() + "/real", dir.path() + "/link");
  ASSERT_EQ(WriteFileAtomic(dir.path() + "/link", "b", 0600), nullptr);
  EXPECT_TRUE(fs::is_symlink(dir.path() + "/link"));
  EXPECT_EQ(ReadFile(dir.path() + "/real").value(), "b");
}

TEST(FilesTest, ALoopOfLinksIsAnError) {
  testing::TempDir dir;
  fs::create_symlink("b", dir.path() + "/a");
  fs::create_symlink("a", dir.path() + "/b");
  EXPECT_FALSE(FollowLinks(dir.path() + "/a").ok());
  // The write must fail too, rather than replace one of the looping links with a regular file.
  EXPECT_NE(WriteFileAtomic(dir.path() + "/a", "x", 0600), nullptr);
}

TEST(FilesTest, ADirectoryIsAReadErrorNamingThePath) {
  testing::TempDir dir;
  const std::string sub = dir.path() + "/credentials";
  fs::create_directories(sub);
  Result<std::string> read = ReadFile(sub);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(ErrorText(read.error()),
            "read " + sub + ": " + std::strerror(EISDIR));
  Result<FileForUpdate> opened = OpenForUpdate(sub, kWait);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(ErrorText(opened.error()).find(sub), std::string::npos);
}

TEST(FilesTest, AMegabyteOfEveryByteValueRoundTrips) {
  testing::TempDir dir;
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // 131 is odd, so each block of 256 bytes holds every value once, zero bytes and newlines
    // included. Adding i / 256 shifts the next block: byte 0 is 0, byte 256 is 1. A block written
    // in the wrong place can therefore show up.
    data[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  }
  const std::string path = dir.path() + "/blob";
  ASSERT_EQ(WriteFileAtomic(path, data, 0640), nullptr);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The other writes here use 0600, so 0640 shows that the caller's mode reaches the file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  Result<FileForUpdate> file = OpenForUpdate(path, kWait);
  ASSERT_TRUE(file.ok());
  // A plain truth check keeps a failure from printing both megabyte strings.
  EXPECT_TRUE(file->text == data);
}

}  // namespace
}  // namespace quorin::util
