/*
 * Prints the client's build record and, when a server can be reached, the server's record in the
 * same format. Version takes the client from platform::ClientFor and falls back on AnonymousClient
 * when that fails. The server's message is copied into a BuildVersion by FromMessage, so a single
 * function lays out both records. Failing to get a client or an answer prints nothing more and
 * reports no error.
 */
#include "quorin/release/version_report.h"

#include "quorin/login/environment.h"
#include "quorin/platform/client.h"
#include "quorin/term/printer.h"

namespace quorin::release {
namespace {

// The values are matched to the fields of BuildVersion by position, so their order must follow its
// declaration. Two swapped text values would still compile and show up under the wrong label.
BuildVersion FromMessage(const velmora::version::Version& v) {
  return {v.name(),
          v.version(),
          v.version_strategy(),
          v.os(),
          v.arch(),
          v.commit_hash(),
          v.git_branch(),
          v.git_tag(),
          v.commit_timestamp(),
          v.build_timestamp(),
          v.build_host(),
          v.build_host_os(),
          v.build_host_arch()};
}

// Without a login, the production API server still tells its version.
std::unique_ptr<platform::Client> AnonymousClient(Seams& seams) {
  // Returns null when there is no address or the client cannot be made, which Version takes as
  // having no server to ask.
  auto address = login::Environment("prod").APIServer(*seams.environ);
  if (!address.ok()) return nullptr;
  platform::ClientOption option;
  option.Endpoint = address.value();
  option.UserAgent(CurrentBuild().name + "/" + CurrentBuild().version);
  auto client = platform::Client::New(*seams.channels, *seams.environ, option);
  return client.ok() ? std::move(client).value() : nullptr;
}

}  // namespace

// Built on the first call and kept until the process ends, so the returned reference stays valid.
const std::string& Banner() {
  static const std::string banner =
      "\n"
      "██╗   ██╗███████╗██╗     ███╗   ███╗ ██████╗ ██████╗  █████╗\n"
      "██║   ██║██╔════╝██║     ████╗ ████║██╔═══██╗██╔══██╗██╔══██╗\n"
      "██║   ██║█████╗  ██║     ██╔████╔██║██║   ██║██████╔╝███████║\n"
      "╚██╗ ██╔╝██╔══╝  ██║     ██║╚██╔╝██║██║   ██║██╔══██╗██╔══██║\n"
      " ╚████╔╝ ███████╗███████╗██║ ╚═╝ ██║╚██████╔╝██║  ██║██║  ██║\n"
      "  ╚═══╝  ╚══════╝╚══════╝╚═╝     ╚═╝ ╚═════╝ ╚═╝  ╚═╝╚═╝  ╚═╝\n"
      "                                                             ";
  return banner;
}

// Apart from the name, an empty field still gets its line, such as "GitTag = ", so the set of
// lines does not depend on the build.
std::string VersionRecordText(const BuildVersion& v) {
  std::string out;
  if (!v.name.empty()) out += "Name = " + v.name + "\n";
  out += "Version = " + v.version + "\n";
  out += "VersionStrategy = " + v.version_strategy + "\n";
  out += "Os = " + v.os + "\n";
  out += "Arch = " + v.arch + "\n";
  out += "CommitHash = " + v.commit_hash + "\n";
  out += "GitBranch = " + v.git_branch + "\n";
  out += "GitTag = " + v.git_tag + "\n";
  out += "CommitTimestamp = " + v.commit_timestamp + "\n";
  out += "BuildTimestamp = " + v.build_timestamp + "\n";
  out += "BuildHost = " + v.build_host + "\n";
  out += "BuildHostOs = " + v.build_host_os + "\n";
  out += "BuildHostArch = " + v.build_host_arch + "\n";
  return out;
}

std::string VersionRecordText(const velmora::version::Version& v) {
  return VersionRecordText(FromMessage(v));
}

void Version(Seams& seams) {
  term::Successln(seams, {Banner()});
  term::Infoln(seams, {"Client Version:"});
  term::Printf(seams, VersionRecordText(CurrentBuild()));

  auto client = platform::ClientFor(seams);
  std::unique_ptr<platform::Client> server =
      client.ok() ? std::move(client).value() : AnonymousClient(seams);
  if (!server) return;
  velmora::health::StatusResponse response;
  // Held in a local because the call gets only a raw pointer, and the context must live until the
  // call returns.
  auto context = server->Context();
  grpc::Status status = server->Health().Status(context.get(), {}, &response);
  // has_version tells a reply without a version from one whose fields are empty; the first must
  // not print a heading with a blank record under it.
  if (!status.ok() || !response.has_version()) return;
  term::Println(seams, {});
  term::Infoln(seams, {"Server Version:"});
  term::Printf(seams, VersionRecordText(response.version()));
}

}  // namespace quorin::release
