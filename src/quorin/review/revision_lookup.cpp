/*
 * Turns local git state into server queries: the commits of the review range into a revision
 * query, the URL of remote origin into a repository query. The revision query prefers ids read
 * from the commit messages and falls back to commit and tree hashes when no message yields one.
 * The log is read against the base commit, so an empty base is built first.
 */
#include "quorin/review/revision_lookup.h"

#include <nlohmann/json.hpp>
#include <string>

#include "quorin/review/commit_message.h"
#include "quorin/review/git_exec.h"
#include "quorin/term/printer.h"
#include "quorin/util/strings.h"

namespace quorin::review {

std::optional<std::vector<DiffResult>> loadWorkingCopyDifferentialRevisions(
    Seams& seams, information& info, Params params) {
  if (info.BaseCommit().empty()) {
    buildBaseCommit(seams, info, info.run.symbolicBaseCommit);
  }
  const std::string log = getCommitLog(seams, info);
  if (util::TrimSpace(log).empty()) return std::nullopt;

  int k = 0;
  for (const CommitParser& commit : parseDiff(log)) {
    std::string id = newFromRawCorpus(commit.message).revisionID;
    if (id.empty()) continue;
    // k advances only for commits that yield an id, so the keys have no gap: ids in the first and
    // third of three commits go out as ids[0] and ids[1].
    params["ids[" + std::to_string(k++) + "]"] = id;
  }
  if (k == 0) {
    nlohmann::json hashes = nlohmann::json::array();
    for (auto& [key, record] : localCommiteInformation(seams, info)) {
      std::string commit = record["commit"];
      if (!commit.empty() && commit[0] == '\n') commit.erase(0, 1);
      hashes.push_back({"gtcm", commit});
      hashes.push_back({"gttr", record["tree"]});
    }
    try {
      // Strict handling makes dump throw on invalid UTF-8 rather than alter the bytes.
      params["commitHashes"] =
          hashes.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
      term::Fatalln(seams,
                    {"Falied to load Working Copy Differential Revisions"});
    }
  }
  return differentialQueryApi(seams, params);
}

std::string OriginUrl(Seams& seams) {
  Result<std::string> url = execLocal(seams, "git ls-remote --get-url origin");
  // Without such a remote git prints the name it was given and succeeds.
  std::string text = url.ok() ? util::TrimSpace(url.value()) : "";
  if (!url.ok() || text.empty() || text == "origin") {
    term::Fatalln(seams, {"ERROR : No remote url found"});
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<RepoInfo> loadProjectRepository(Seams& seams) {
  return repositoryQueryApi(seams, {{"remoteURIs[]", OriginUrl(seams)}});
}

}  // namespace quorin::review
