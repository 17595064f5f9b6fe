// Where the review range starts: a revision the user named, or the
// merge-base of HEAD and the working copy's default relative target.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "quorin/review/git_exec.h"
#include "quorin/review/working_copy.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/files.h"

namespace quorin::review {
namespace {

constexpr char kDefaultTarget[] = "origin/master";

// Ends in a blank because RelativeTarget appends the default in brackets, as in "use?
// [origin/master]".
constexpr char kRelativeTargetExplanation[] =
    "You're running a command which operates on a range of revisions "
    "(usually, from some\n"
    "revision to HEAD) but have not specified the revision that should "
    "determine the start of the range.\n"
    "You must specify a relative commit explicitly when you invoke a command "
    "(e.g., quorin git diff HEAD^,\n"
    "not just quorin git diff) or select a default for this working copy.\n"
    "In most cases, the best default is 'origin/master'. You can also select "
    "'HEAD^ to preserve the old\n"
    "behavior, or some other remote or branch. But you almost certainly want "
    "to select 'origin/master'.\n"
    "Technically: the merge-base of the selected revision and HEAD are used "
    "to determine the commit range.\n"
    "What default do you want to use? ";

// The remote-tracking ref of origin's default branch ("origin/main"), as
// refs/remotes/origin/HEAD names it; origin/master when git does not know.
std::string DefaultTarget(Seams& seams) {
  // With -q git stays silent when the ref is missing or not symbolic and just fails, which leads
  // to the fallback below.
  Result<std::string> ref =
      execLocal(seams, "git symbolic-ref -q refs/remotes/origin/HEAD");
  const std::string prefix = "refs/remotes/";
  // The ref must be longer than the prefix, so the result cannot be empty.
  // "refs/remotes/origin/main" gives "origin/main".
  if (ref.ok() && ref.value().size() > prefix.size() &&
      ref.value().compare(0, prefix.size(), prefix) == 0) {
    return ref.value().substr(prefix.size());
  }
  return kDefaultTarget;
}

// The "^{commit}" suffix makes git follow a tag to its commit and fail for a tree or a blob, so a
// name that merely exists is not enough.
bool NamesCommit(Seams& seams, const std::string& name) {
  return execLocal(seams, "git rev-parse --verify -q", {name + "^{commit}"})
      .ok();
}

// The word typed at a prompt, asked again while it names no commit (a typo
// must not be stored); "" when the line was empty or input ended.
std::string ReadTypedTarget(Seams& seams, const std::string& enter_means) {
  // Ended input counts as an empty line, so the loop stops there rather than asking forever.
  for (;;) {
    std::string word = term::ReadWord(seams).value_or("");
    if (word.empty() || NamesCommit(seams, word)) return word;
    term::Infoln(seams, {"'" + word +
                         "' names no branch or commit in this repository. "
                         "Type another, or press Enter for " +
                         enter_means + "."});
  }
}

// An open file descriptor closed on every path out.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative value from a failed open is accepted, and
  // callers check get() before writing.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by when the number could belong to
  // another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// write may take only part of the data, so the loop goes on from the count so far. An interrupted
// call is repeated; another error gives false, possibly with part of the data written.
bool WriteAll(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the content of `path` (created 0666 less the umask when missing).
bool Overwrite(const std::string& path, const std::string& data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  return fd.get() >= 0 && WriteAll(fd.get(), data);
}

// A final newline is not part of the target, so a file holding "develop\n" means the same as one
// holding "develop". nullopt means the file could not be read.
std::optional<std::string> ReadTarget(const std::string& path) {
  Result<std::string> data = util::ReadFile(path);
  if (!data.ok()) return std::nullopt;
  return DropOneNewline(std::move(data).value());
}

std::string ExplicitBase(Seams& seams, information& info,
                         const std::string& symbolic) {
  // The empty tree is no commit, so merge-base could not take it. Returning here runs no git
  // command and leaves headHash as it was.
  if (symbolic == kEmptyTreeHash) {
    term::Warningln(seams, {"You explicitly specified the empty tree"});
    return symbolic;
  }
  std::string head = getHeadCommit(seams, info.Head());
  info.run.headHash = head;
  Result<std::string> base =
      execLocal(seams, "git merge-base", {symbolic, head});
  // The value is used right after this block, so Fatalln must not return. The result is the
  // merge-base and not the named revision: for a branch with commits of its own, it is the point
  // where that branch left the head's history.
  if (!base.ok()) {
    term::Fatalln(seams, {"Unable to find any git commit named '" + symbolic +
                          "' in this repository."});
  }
  return std::move(base).value();
}

// The relative target of the working copy, asking for it when none is
// stored and confirming it once per run when it is not the default.
std::string RelativeTarget(Seams& seams, information& info) {
  const std::string dir = info.Root() + "/.git/velmora";
  const std::string path = dir + "/default-relative-commit";
  // mkdir applies the umask to 0777 itself.
  util::MakeDirs(dir, 0777);

  const std::string fallback = DefaultTarget(seams);
  std::error_code ec;
  // symlink_status does not follow links, so a link to a missing file counts as a stored target
  // and is not written through here. The error code keeps the call from throwing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    term::Infoln(seams, {std::string(kRelativeTargetExplanation) + "[" +
                         fallback + "]"});
    std::string word = ReadTypedTarget(seams, fallback);
    // Marks this run as having asked. Without it, a first answer other than the default would be
    // questioned again by the confirmation below.
    info.run.flag = true;
    Fd created(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (created.get() < 0) term::Fatalln(seams, {"Failed to create directory"});
    // An empty answer stores the default by name, so the next run finds a file and does not
    // explain again.
    if (!WriteAll(created.get(), word.empty() ? fallback : word)) {
      term::Fatalln(seams, {"Error to write file"});
    }
  }

  // Read back even when just written, so that stored and newly typed targets go through the same
  // newline handling.
  std::optional<std::string> target = ReadTarget(path);
  if (!target) term::Fatalln(seams, {"Error to read " + path});

  // With "develop" stored and origin/master as the default, the first call in a run asks and later
  // calls with the same info do not.
  if (*target != fallback && !info.run.flag) {
    term::Infoln(
        seams,
        {"You are running diff against non-default relative target " + *target +
         ". Hit enter to continue. To change relative target, "
         "provide its name. Use " +
         fallback + " to switch to default relative target."});
    std::string word = ReadTypedTarget(seams, *target);
    info.run.flag = true;
    // Enter leaves the file untouched, including a final newline; only a typed name replaces it.
    if (!word.empty() && !Overwrite(path, word)) {
      term::Fatalln(seams, {"Failed to write " + path});
    }
    target = ReadTarget(path);
    if (!target) term::Fatalln(seams, {"Failed to read from the directory"});
  }
  return *target;
}

std::string RelativeBase(Seams& seams, information& info) {
  // HEAD^ is missing both for a first commit and for a repository without commits, so the second
  // check on HEAD tells them apart. Both cases are settled before RelativeTarget, so neither asks
  // a question nor creates the target file.
  if (!runGit(seams, {"rev-parse", "--verify", "HEAD^"}).ok()) {
    if (!runGit(seams, {"rev-parse", "--verify", "HEAD"}).ok()) {
      term::Fatalln(seams, {"repository has no commit"});
    }
    // HEAD is the first commit: the range starts before it.
    return kEmptyTreeHash;
  }

  const std::string target = RelativeTarget(seams, info);
  // The target may have been stored long ago or edited by hand, so it is checked again here, where
  // the message can say which file to change.
  Result<std::string> type = execLocal(seams, "git cat-file -t", {target});
  if (!type.ok() || type.value() != "commit") {
    term::Fatalln(
        seams, {"ERROR\n COMMAND : git cat-file -t " + target +
                "\nThe default base of this working copy, '" + target +
                "', names no commit. Name the base for this run (quorin git "
                "diff <commit>), or change the default in " +
                info.Root() +
                "/.git/velmora/default-relative-commit (delete the file to be "
                "asked again)."});
  }
  Result<std::string> base =
      execLocal(seams, "git merge-base", {target, "HEAD"});
  // An empty hash stands for a failed command as well as for one that printed nothing, so one
  // check covers both.
  std::string hash = base.ok() ? std::move(base).value() : "";
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  if (hash.empty()) {
    term::Fatalln(seams, {"Command failed\nCOMMAND : git merge-base " + target +
                          " HEAD"});
  }
  return hash;
}

}  // namespace

// An empty `symbolic` means that the user named no start. The result replaces a base resolved
// earlier under the same key.
void buildBaseCommit(Seams& seams, information& info,
                     const std::string& symbolic) {
  info.workingCopy["resolvedBaseCommit"] =
      symbolic.empty() ? RelativeBase(seams, info)
                       : ExplicitBase(seams, info, symbolic);
}

}  // namespace quorin::review
