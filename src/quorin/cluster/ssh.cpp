/*
 * Connects the user to an instance of a cluster. Ssh asks the platform how to reach it, and the
 * reply selects one of two paths: a command to run locally, or a key pair and address that go to
 * OpenShell. Failures are not returned but end the process through the term helpers or the exiter,
 * and the code after such a call counts on it not coming back.
 */
#include "quorin/cluster/ssh.h"

#include "quorin/cluster/command_line.h"
#include "quorin/login/store.h"
#include "quorin/platform/client.h"
#include "quorin/platform/rpc_error.h"
#include "quorin/platform/status_printer.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/ssh_shell_end.h"

namespace quorin::cluster {

void Ssh(Seams& seams, const std::vector<std::string>& args,
         const std::string& cluster) {
  if (args.empty()) term::Fatalln(seams, {kMissingInstanceName});
  auto client = platform::ClientOrDie(seams);
  const login::Auth auth = login::GetAuthOrDie(seams);
  ::velmora::ssh::v1beta1::SSHGetRequest request;
  request.set_namespace_(auth.TeamId);
  request.set_cluster_name(cluster);
  request.set_instance_name(args.front());
  ::velmora::ssh::v1beta1::SSHGetResponse response;
  {
    // The inner block ends the call's context before the client is released below.
    auto context = client->Context();
    const grpc::Status rpc =
        client->SSH().Get(context.get(), request, &response);
    term::ExitOnError(seams, platform::RpcError(rpc));
  }
  platform::PrintStatus(seams, response);
  // Released early, because the command or shell that follows lasts as long as the user stays in
  // it.
  client.reset();

  if (!response.command().empty()) {
    term::Infoln(seams, {kRunning, response.command()});
    Result<std::vector<std::string>> words =
        SplitCommandLine(response.command());
    term::ExitOnError(seams, words.error());
    // A result that is not ok means the command could not be run; a non-zero value is the
    // command's own exit status, so 3 is reported as "exit status 3".
    Result<int> status = seams.processes->RunInteractive(words.value());
    if (!status.ok())
      term::Fatalln(seams, {kFailedToExecute, status.error()->Text()});
    if (status.value() != 0) {
      term::Fatalln(seams, {kErrorWaiting,
                            "exit status " + std::to_string(status.value())});
    }
    return;
  }
  OpenShell(seams, response.ssh_key().private_key(),
            response.ssh_key().public_key(), response.instance_addr(),
            response.instance_port(), response.user());
}

void OpenShell(Seams& seams, const std::string& private_key,
               const std::string& public_key, const std::string& address,
               int port, const std::string& user) {
  SshShellRequest request;
  request.private_key = private_key;
  request.public_key = public_key;
  request.address = address;
  request.port = port;
  request.user = user;
  request.known_hosts = seams.home + "/.ssh/known_hosts";
  request.accept_new_host = [&seams](const std::string& host,
                                     const std::string& fingerprint) {
    term::Println(seams, {"The authenticity of host '" + host +
                          "' can't be established."});
    term::Println(seams, {fingerprint});
    return term::Ask(seams, "Are you sure you want to continue connecting",
                     false);
  };
  // Text still in the buffer would otherwise show up in the middle of the remote session.
  seams.out->flush();
  const Error error = seams.ssh->OpenShell(request);
  // The remote shell's status is ours, as ssh passes it on.
  if (const SshShellEnded* end = AsShellEnd(error)) {
    // A shell that has ended also arrives as an error value, so it is handled before ExitOnError.
    // The message may be empty; the status is passed on either way.
    if (!end->message().empty()) term::Errorln(seams, {end->message()});
    seams.exiter->Exit(end->status());
  }
  term::ExitOnError(seams, error);
}

// The returned function keeps a reference to seams, so it must not outlive them. A missing
// terminal is returned as an error instead of ending the process, which leaves the decision to the
// caller.
std::function<Result<std::string>(const std::string&)> PassphraseAsker(
    Seams& seams) {
  return [&seams](const std::string& prompt) -> Result<std::string> {
    if (!seams.stdin_is_terminal || seams.secrets == nullptr) {
      return MakeError(
          "standard input is not a terminal to type its passphrase at; run "
          "the command at a terminal");
    }
    term::Print(seams, {prompt});
    // The prompt has no newline, so it needs a flush to be visible before the input is read.
    seams.out->flush();
    Result<std::string> secret = seams.secrets->ReadSecret(*seams.out);
    // Ends the prompt's line whether or not the reading succeeded.
    term::Println(seams, {});
    return secret;
  };
}

}  // namespace quorin::cluster
