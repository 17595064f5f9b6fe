/*
 * Asks git for one upstream at a time and stores the answers as an ordered list of hops, which the
 * reader functions then query without running git again. The last entry tells how the walk ended,
 * and isConnectedToRemote and getCycle judge a path by that entry, so hops must be recorded in
 * walking order.
 */
#include "quorin/review/upstream_path.h"

#include "quorin/review/git_exec.h"
#include "quorin/term/printer.h"
#include "quorin/util/strings.h"

namespace quorin::review {
namespace {

constexpr char kHeads[] = "refs/heads/";
constexpr char kRemotes[] = "refs/remotes/";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string DropTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

void RecordHop(UpstreamPath& path, const std::string& branch,
               const UpstreamHop& hop) {
  for (auto& entry : path) {
    if (entry.first == branch) {
      entry.second = hop;
      return;
    }
  }
  path.emplace_back(branch, hop);
}

const UpstreamHop* FindHop(const UpstreamPath& path,
                           const std::string& branch) {
  for (const auto& entry : path) {
    if (entry.first == branch) return &entry.second;
  }
  // The pointer refers into `path`, so a later RecordHop that grows the vector can invalidate it.
  return nullptr;
}

UpstreamPath getPathToUpstream(Seams& seams, const std::string& branch) {
  UpstreamPath path;
  std::string current = DropTrailingNewlines(branch);
  while (true) {
    Result<std::string> out = execLocal(
        seams, "git rev-parse --symbolic-full-name", {current + "@{upstream}"});
    if (!out.ok()) return path;
    const std::string& full = out.value();
    if (StartsWith(full, kHeads)) {
      std::string upstream = DropOneNewline(full.substr(sizeof kHeads - 1));
      UpstreamHop hop{"local", upstream, "",
                      FindHop(path, upstream) != nullptr};
      // For a branch that tracks itself, the first pass finds no entry and records isCycle false;
      // the second pass finds it and replaces that entry with isCycle true, so the path stays one
      // hop long and ends as a cycle.
      RecordHop(path, current, hop);
      if (hop.isCycle) return path;
      current = upstream;
    } else if (StartsWith(full, kRemotes)) {
      std::string rest = full.substr(sizeof kRemotes - 1);
      // The first slash ends the remote's name: "origin/team/x" gives "origin" and "team/x".
      // Without a slash the name must be set to "" by hand, because npos + 1 wraps to 0 and substr
      // would return the remote again.
      size_t slash = rest.find('/');
      std::string remote = rest.substr(0, slash);
      std::string name =
          slash == std::string::npos ? "" : rest.substr(slash + 1);
      RecordHop(
          path, current,
          {"remote", DropOneNewline(name), DropOneNewline(remote), false});
      return path;
    } else {
      // `current` is unchanged here, so the loop relies on Fatalln not returning.
      term::Fatalln(
          seams, {"Got unrecognized upstream format " + full +
                  " from Git, expected. refs/heads/...or refs/remotes/... "});
    }
  }
}

bool isConnectedToRemote(const UpstreamPath& path) {
  return !path.empty() && path.back().second.type == "remote";
}

std::vector<std::string> getCycle(const UpstreamPath& path) {
  if (path.empty()) return {};
  const UpstreamHop& last = path.back().second;
  if (last.type != "local" || !last.isCycle) return {};
  std::vector<std::string> cycle = getLocalBranches(path);
  cycle.push_back(cycle.front());
  return cycle;
}

std::vector<std::string> getLocalBranches(const UpstreamPath& path) {
  std::vector<std::string> names;
  for (const auto& entry : path) names.push_back(entry.first);
  return names;
}

std::string getRemoteRemoteName(const UpstreamPath& path) {
  return isConnectedToRemote(path) ? path.back().second.remote : "";
}

}  // namespace quorin::review
