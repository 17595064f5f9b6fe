// The commits of the review range, as records and as log text.

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "quorin/review/git_exec.h"
#include "quorin/review/working_copy.h"
#include "quorin/term/printer.h"
#include "quorin/util/strings.h"

namespace quorin::review {
namespace {

// Eight fields split by 0x01, each record ended by 0x02.
constexpr char kLocalCommitFormat[] =
    "--format=%H%x01%T%x01%P%x01%at%x01%an%x01%aE%x01%s%x01%s%n%n%b%x02";

constexpr const char* kRecordKeys[] = {
    "commit", "tree",        "parents", "time",
    "author", "authorEmail", "summary", "message",
};

}  // namespace

std::map<std::string, std::map<std::string, std::string>>
localCommiteInformation(Seams& seams, information& info) {
  Result<std::string> head = runGit(seams, {"rev-parse", "HEAD"});
  if (!head.ok()) {
    term::Fatalln(seams,
                  {"failed to get local information", ErrorText(head.error())});
  }
  const std::string head_hash = util::TrimSpace(head.value());

  const std::string base = info.BaseCommit();
  auto& known = info.run.localCommits;
  if (!known.head.empty() && known.head == head_hash && known.base == base) {
    return known.records;
  }
  // Both revisions are hashes git printed; the trailing newline that
  // runGit keeps only ends the last record.
  Result<std::string> log =
      base == kEmptyTreeHash
          ? runGit(seams, {"log", "HEAD", kLocalCommitFormat, "--"})
          : runGit(seams,
                   {"log", head_hash, "--not", base, kLocalCommitFormat, "--"});
  if (!log.ok()) term::Fatalln(seams, {"failed to get local information"});

  std::map<std::string, std::map<std::string, std::string>> commits;
  for (const std::string& piece : util::Split(log.value(), '\x02')) {
    std::vector<std::string> fields = util::Split(piece, '\x01');
    if (fields.size() != std::size(kRecordKeys)) continue;
    std::map<std::string, std::string> record;
    for (size_t i = 0; i < fields.size(); ++i) {
      record[kRecordKeys[i]] = fields[i];
    }
    record["parents"] = "[\"" + record["parents"] + "\"]";
    commits[record["commit"]] = std::move(record);
  }
  known.head = head_hash;
  known.base = base;
  known.records = commits;
  return commits;
}

std::string getCommitLog(Seams& seams, information& info) {
  const std::string base = info.BaseCommit();
  if (base == kEmptyTreeHash) {
    Result<std::string> log = runGit(seams, {"log", "--format=medium", "HEAD"});
    if (!log.ok()) term::Fatalln(seams, {"ERROR : Commit log not found"});
    return std::move(log).value();
  }
  const std::string head = getHeadCommit(seams, info.Head());
  Result<std::string> log = execLocal(
      seams, "git log --first-parent --format=medium", {base + ".." + head});
  if (!log.ok()) {
    term::Fatalln(seams,
                  {"ERROR : Failed to get commit log", ErrorText(log.error())});
  }
  return std::move(log).value();
}

}  // namespace quorin::review
