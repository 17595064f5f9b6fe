/*
 * Defines `ci init` and turns its flags into the options of ci::Init. AddCICommands declares the
 * flags and hands the finished command to the group; when it is run, RunInit reads them back by
 * name, so the names in both places must match.
 */
#include "quorin/cli/ci_commands.h"

#include "quorin/ci/init.h"

namespace quorin::cli {
namespace {

void RunInit(Invocation& inv) {
  ci::InitOptions options;
  options.JenkinsVersion = inv.String("jenkins-version");
  options.SaltbaseVersion = inv.String("saltbase-version");
  options.CertSource = inv.String("cert-source");
  options.Renew = inv.Bool("renew");
  options.TrustFingerprint = inv.String("trust-fingerprint");
  // `exec` stays in a local because the host access below is built on the object it owns, which
  // has to live until Init returns.
  std::unique_ptr<ci::HostExec> exec = ci::NewSystemHostExec();
  ci::Init(inv.seams, ci::RealHostAccess(*exec), options);
}

}  // namespace

void AddCICommands(CommandSpec& group) {
  auto init = MakeCommand("init", "Install Jenkins", RunInit);
  init->long_text = "Install Jenkins master or slave agent.";
  // Flag defaults are text, also for booleans, hence "false".
  init->flags = {
      {"jenkins-version", 0, FlagType::kString, ci::kDefaultJenkinsVersion,
       "Jenkins server version"},
      {"saltbase-version", 0, FlagType::kString, ci::kDefaultSaltbaseVersion,
       "saltbase version"},
      {"cert-source", 0, FlagType::kString, "",
       "Source of certificate (LetsEncrypt or SelfSigned)"},
      {"renew", 0, FlagType::kBool, "false",
       "Replace the CA, keys, Jenkins master key and agent registration an "
       "earlier run made (agents must then trust the master again)"},
      {"trust-fingerprint", 0, FlagType::kString, "",
       "SHA-256 fingerprint of the Jenkins server's self-signed certificate "
       "to trust without a question"},
  };
  group.Add(std::move(init));
}

}  // namespace quorin::cli
