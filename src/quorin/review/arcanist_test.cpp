// quorin's review core against Phabricator's own client, Debian's arcanist,
// through a velmora-onebox: a diff that arcanist creates must give, through
// quorin's patch builder, a patch `git apply --index` turns into the head's
// tree; a diff that quorin creates must be applied by `arcanist patch`.
// Realistic sizes throughout: a 5,000-line file edited, a 1 MB binary
// added, a binary renamed whole and one renamed with an edit.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorin/review/change_records.h"
#include "quorin/review/conduit.h"
#include "quorin/review/server_patch.h"
#include "quorin/review/test_git_repo.h"
#include "quorin/review/test_onebox.h"
#include "quorin/review/working_copy.h"
#include "quorin/sys/curl_transport.h"

namespace quorin::review {
namespace {

namespace fs = std::filesystem;
using test_support::OneboxServer;
using test_support::TestGitRepo;

constexpr char kRemote[] = "ssh://git@127.0.0.1/acme/arcanist.git";
constexpr char kArc[] = "/usr/share/arcanist/bin/arc";

struct ArcRun {
  int status = -1;
  std::string output;  // standard output and error together
};

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// arcanist in `cwd`, with its own HOME and nothing else of this process's
// environment. Without a terminal it wants "--" after its arguments.
//
// PHP 8.2 reports arcanist's own null arguments (for a binary file without
// an old side, e.g. one added) as deprecations, which arcanist's error
// handler turns into a fatal exception; its init script resets
// error_reporting, and `arc patch` runs a second PHP process. So a file
// prepended to every PHP run in `home` (through PHP_INI_SCAN_DIR, which
// children inherit) runs that init script first, then leaves
// deprecations out.
ArcRun Arcanist(const std::string& cwd, const std::string& home,
                std::vector<std::string> args) {
  const std::string ini_dir = home + "/php-ini";
  fs::create_directories(ini_dir);
  std::ofstream(home + "/quiet-deprecations.php")
      << "<?php\nrequire_once '/usr/share/arcanist/support/init/"
         "init-script.php';\nerror_reporting(E_ALL & ~E_DEPRECATED);\n";
  std::ofstream(ini_dir + "/zz-quiet-deprecations.ini")
      << "auto_prepend_file=" << home << "/quiet-deprecations.php\n";

  std::vector<std::string> argv = {"php", kArc};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--");
  std::vector<std::string> env = {
      "HOME=" + home,
      "PATH=/usr/bin:/bin",
      "LC_ALL=C.UTF-8",
      // ":" first keeps Debian's own PHP configuration (curl, xml).
      "PHP_INI_SCAN_DIR=:" + ini_dir,
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_AUTHOR_NAME=Arc Author",
      "GIT_AUTHOR_EMAIL=arc@example.test",
      "GIT_COMMITTER_NAME=Arc Author",
      "GIT_COMMITTER_EMAIL=arc@example.test",
  };
  ArcRun run;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> c_argv = Pointers(argv);
  std::vector<char*> c_env = Pointers(env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/usr/bin/php", &actions, nullptr, c_argv.data(),
                       c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
    run.output.append(buf, n);
  close(pipe_fds[0]);
  if (rc != 0) {
    run.output = "cannot start php: " + std::string(strerror(rc));
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string Lines(int from, int to, const std::string& tag = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += tag + " " + std::to_string(i) + "\n";
  return out;
}

std::string Bytes(size_t n, unsigned seed) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out += static_cast<char>(seed >> 16);
  }
  out[0] = '\0';  // git's binary test looks for a NUL byte
  return out;
}

// The range both directions send: base and head commits of one repository
// that arcanist is configured for (.arcconfig in the base commit, ~/.arcrc
// with the onebox's token in an isolated HOME).
class ArcanistPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new OneboxServer(kRemote); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kArc)) << "arcanist is installed by "
                                     "scripts/install-deps.sh";
    home_ = home_dir_.path();
    const std::string uri = "http://" + server_->address() + "/";
    std::ofstream(home_ + "/.arcrc")
        << R"({"hosts":{")" << uri << R"(api/":{"token":")" << server_->token()
        << R"("}}})";
    fs::permissions(home_ + "/.arcrc",
                    fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);

    ASSERT_EQ(repo_.Git({"remote", "add", "origin", kRemote}).status, 0);
    repo_.Write(".arcconfig", R"({"phabricator.uri":")" + uri + R"("})");
    repo_.Write("big.txt", Lines(1, 5000));
    repo_.Write("keep.bin", Bytes(20000, 5));
    repo_.Write("edit.bin", Bytes(20000, 6));
    repo_.Write("notes.txt", Lines(1, 40, "note"));
    repo_.Commit("base");
    base_ = Trimmed(repo_.Git({"rev-parse", "HEAD"}).out);

    repo_.Write("big.txt", Lines(1, 9) + "ten\n" + Lines(11, 2499) +
                               "middle\n" + Lines(2501, 4989) + "end\n" +
                               Lines(4991, 5000));
    repo_.Write("blob.bin", Bytes(1 << 20, 8));
    fs::remove(repo_.Path() + "/keep.bin");
    repo_.Write("moved/keep.bin", Bytes(20000, 5));
    fs::remove(repo_.Path() + "/edit.bin");
    std::string edited = Bytes(20000, 6);
    edited.replace(10000, 64, std::string(64, 'x'));
    repo_.Write("edited.bin", edited);
    fs::remove(repo_.Path() + "/notes.txt");
    repo_.Write("renamed-notes.txt", Lines(1, 39, "note") + "last\n");
    repo_.Commit("head");
    head_tree_ = Trimmed(repo_.Git({"rev-parse", "HEAD^{tree}"}).out);
  }

  // A fresh clone checked out at the base commit.
  std::string CloneAtBase() {
    const std::string clone = work_.path() + "/clone";
    EXPECT_EQ(repo_.Git({"clone", "-q", repo_.Path(), clone}).status, 0);
    EXPECT_EQ(repo_.Git({"-C", clone, "checkout", "-q", base_}).status, 0);
    return clone;
  }

  static OneboxServer* server_;
  testing::TempDir home_dir_, work_;
  std::string home_;
  TestGitRepo repo_;
  std::string base_, head_tree_;
};
OneboxServer* ArcanistPeer::server_ = nullptr;

TEST_F(ArcanistPeer, QuorinAppliesTheDiffArcanistCreated) {
  ArcRun created = Arcanist(repo_.Path(), home_,
                            {"diff", "--only", "--nolint", "--nounit", base_});
  ASSERT_EQ(created.status, 0) << created.output;
  // "Diff URI: http://.../differential/diff/<id>/"
  const std::string marker = "/differential/diff/";
  const size_t at = created.output.find(marker);
  ASSERT_NE(at, std::string::npos) << created.output;
  const std::string diff_id = created.output.substr(
      at + marker.size(),
      created.output.find('/', at + marker.size()) - at - marker.size());
  ASSERT_FALSE(diff_id.empty()) << created.output;

  // quorin runs in the clone: arcanist sends no old side for a binary
  // moved with an edit, which then comes from the base commit there.
  const std::string clone = CloneAtBase();
  testing::FakeSeams f;
  sys::CurlTransport http;
  server_->LogIn(f, http);
  f.seams().cwd = clone;
  std::string patch;
  ASSERT_EQ(f.RunToExit([&] {
    diffQuery bundle =
        differentialQueryDiffsApi(f.seams(), {{"ids[]", diff_id}});
    patch = gitpatch(f.seams(), bundle, diff_id);
  }),
            -1)
      << f.Out();

  const std::string patch_file = work_.path() + "/arc.patch";
  std::ofstream(patch_file, std::ios::binary) << patch;
  ASSERT_EQ(repo_.Git({"-C", clone, "apply", "--index", patch_file}).status, 0)
      << patch.substr(0, 4000);
  EXPECT_EQ(Trimmed(repo_.Git({"-C", clone, "write-tree"}).out), head_tree_);
}

TEST_F(ArcanistPeer, ArcanistAppliesTheDiffQuorinCreated) {
  testing::FakeSeams f;
  sys::CurlTransport http;
  server_->LogIn(f, http);
  f.seams().cwd = repo_.Path();
  information info;
  info.workingDirectory = repo_.Path();
  info.workingCopy = {{"vcsRoot", repo_.Path()},
                      {"localMetaDir", repo_.Path() + "/.git"},
                      {"vcsType", "git"},
                      {"localConfig", ""},
                      {"resolvedBaseCommit", base_}};
  std::string diff_id;
  ASSERT_EQ(f.RunToExit([&] {
    DiffRecord record = generateChanges(f.seams(), info);
    diff_id = createDiffApi(f.seams(), record.params, record.changes).diffid;
  }),
            -1)
      << f.Out();
  ASSERT_FALSE(diff_id.empty());

  const std::string clone = CloneAtBase();
  ArcRun applied = Arcanist(
      clone, home_,
      {"patch", "--diff", diff_id, "--nobranch", "--nocommit", "--force"});
  ASSERT_EQ(applied.status, 0) << applied.output;
  ASSERT_EQ(repo_.Git({"-C", clone, "add", "-A"}).status, 0);
  EXPECT_EQ(Trimmed(repo_.Git({"-C", clone, "write-tree"}).out), head_tree_)
      << applied.output;
}

}  // namespace
}  // namespace quorin::review
