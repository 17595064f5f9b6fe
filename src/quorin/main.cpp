// quorin: the command-line client of the Velmora platform.

#include "quorin/cli/main.h"

#include <iostream>
#include <string>
#include <vector>

#include "quorin/cluster/ssh.h"
#include "quorin/diag/log.h"
#include "quorin/login/environment.h"
#include "quorin/platform/grpc_logging.h"
#include "quorin/release/release_store.h"
#include "quorin/sys/browser.h"
#include "quorin/sys/curl_transport.h"
#include "quorin/sys/interrupts.h"
#include "quorin/sys/process_runner.h"
#include "quorin/sys/real_seams.h"
#include "quorin/sys/ssh_shell.h"
#include "quorin/term/error_stream.h"
#include "quorin/term/printer.h"
#include "quorin/util/exit_request.h"
#include "quorin/util/exit_status.h"

namespace {

using namespace quorin;

// Every seam lives in this frame, so an exit request or an error thrown by
// a command unwinds through them before main takes it.
int RunQuorin(int argc, char** argv) {
  sys::ProcessEnviron environ;
  sys::RealFileProbe files;
  sys::SystemClock clock;
  sys::ProcessExiter exiter;
  sys::CurlTransport http(sys::HttpLimitsFrom(environ));
  sys::GrpcChannelFactory channels;
  sys::SystemBrowser browser(environ);
  sys::TerminalSecretReader secrets;
  sys::SpawnProcessRunner processes;
  sys::LibsshShell ssh;

  Seams seams;
  seams.in = &std::cin;
  seams.out = &std::cout;
  seams.stdin_is_terminal = sys::IsTerminal(0);
  seams.colour = term::ColourWanted(sys::IsTerminal(1), environ);
  seams.env = login::FromHost(environ, files).String();
  seams.home = sys::HomeDir(environ);
  seams.cwd = sys::CurrentDir();
  seams.exiter = &exiter;
  seams.clock = &clock;
  seams.environ = &environ;
  seams.files = &files;
  seams.processes = &processes;
  seams.http = &http;
  seams.channels = &channels;
  seams.browser = &browser;
  seams.secrets = &secrets;
  seams.ssh = &ssh;
  ssh.SetPassphraseAsker(cluster::PassphraseAsker(seams));

  term::SetErrorStream(&std::cerr);

  cli::Hooks hooks;
  hooks.upgrade_nudge = release::UpgradeNudge;
  return cli::Main(std::vector<std::string>(argv + 1, argv + argc), seams,
                   hooks);
}

}  // namespace

int main(int argc, char** argv) {
  diag::InitLogging(argv[0]);
  platform::RouteGrpcLogging();
  sys::InstallInterruptHandlers();
  int status = kExitFailure;
  try {
    status = RunQuorin(argc, argv);
  } catch (const ExitRequest& request) {
    status = request.status;
  } catch (const std::exception& error) {
    // Nothing expected throws this far; say what it was rather than let the
    // runtime abort with a core dump.
    std::cout.flush();
    std::cerr << "Error: " << error.what() << "\n";
    status = kExitFailure;
  }
  std::cout.flush();
  sys::ReraiseRecordedInterrupt();
  return status;
}
