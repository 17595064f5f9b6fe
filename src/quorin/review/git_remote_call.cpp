/*
 * Runs git commands under a time limit taken from the settings and turns a time-out, an error from
 * the process runner or a bad exit status into a message for the caller. The message names the
 * remote the caller passed in, for which RemoteOfBranch can supply the name, and shows its URL
 * after HidePassword has masked it.
 */
#include "quorin/review/git_remote_call.h"

#include "quorin/review/git_exec.h"
#include "quorin/util/settings.h"

namespace quorin::review {

std::string HidePassword(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t at = url.find('@', start);
  const size_t slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) {
    return url;
  }
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string RemoteOfBranch(Seams& seams, const std::string& branch) {
  Result<std::string> remote =
      runGit(seams, {"config", "--get", "branch." + branch + ".remote"});
  // `git config --get` exits with an error for a key that is not set, so such a branch falls
  // through to the default.
  if (remote.ok()) {
    std::string name = DropOneNewline(remote.value());
    // "." names the repository itself: nothing remote to wait on, but the
    // message still needs a name.
    if (!name.empty()) return name;
  }
  return "origin";
}

RemoteOutcome runGitRemote(Seams& seams, const RemoteCall& call,
                           const std::vector<std::string>& args) {
  ProcessRequest request;
  request.argv = {"git"};
  const std::vector<std::string>& pinned = PinnedGitConfig();
  // Configuration options are git's own and must precede the subcommand, hence pinned before args.
  request.argv.insert(request.argv.end(), pinned.begin(), pinned.end());
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.dir = seams.cwd;
  const long long seconds = settings::GetPositive(
      *seams.environ, settings::Setting::GIT_NETWORK_TIMEOUT_S);
  request.timeout = std::chrono::seconds(seconds);
  ProcessResult result = seams.processes->Run(request);
  RemoteOutcome outcome;
  outcome.out = std::move(result.out);
  outcome.ok = result.ok();
  outcome.timed_out = result.timed_out;
  const std::string command = "git " + (args.empty() ? "" : args.front());
  if (result.timed_out) {
    // --get-url prints the configured URL without contacting the remote, so it cannot hang on the
    // host that just timed out. If it fails, the message leaves the URL out.
    Result<std::string> url =
        runGit(seams, {"ls-remote", "--get-url", call.remote});
    const std::string where =
        url.ok() ? " (" + HidePassword(DropOneNewline(url.value())) + ")" : "";
    outcome.failure =
        "Remote " + call.remote + where + " did not answer within " +
        std::to_string(seconds) + " s while " + call.doing + "; " + command +
        " was stopped (the bound is " +
        settings::VariableName(settings::Setting::GIT_NETWORK_TIMEOUT_S) + ").";
  } else if (result.error) {
    outcome.failure = ErrorText(result.error);
  } else if (!outcome.ok) {
    outcome.failure = command + " ended with exit status " +
                      std::to_string(result.status) +
                      (result.err.empty() ? "" : ": " + result.err);
  }
  return outcome;
}

}  // namespace quorin::review
