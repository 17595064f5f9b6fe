/*
 * Defines the onebox's command-line surface: the help text, a plain struct for the settings, and
 * the parser's declaration. The member initialisers are the defaults, so an Options that has just
 * been constructed describes a run with no flags. The help text repeats the defaults as words and
 * numbers, so a change to one needs the same change in the other.
 */
#ifndef ONEBOX_OPTIONS_H_
#define ONEBOX_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace onebox {

// Adjacent literals are joined with nothing between them, so a line of output ends only where \n
// is written. Where a sentence is split without one, as after "digits, ", the two source lines
// print as one.
inline constexpr char kUsage[] =
    "Usage: velmora-onebox --data-dir DIR [--grpc-port N] [--grpcs-port N]\n"
    "                      [--http-port N] [--team ID]\n"
    "                      [--max-body-bytes N] [--request-seconds N]\n"
    "                      [--max-connections N]\n"
    "                      [--max-connections-per-address N]\n"
    "                      [--repository NAME=URI]...\n"
    "                      [--ci-server PROVIDER=URL] [--ci-namespace NAME]\n"
    "\n"
    "A single-machine Velmora platform on 127.0.0.1: the gRPC API in\n"
    "plaintext and over TLS, and the team's Conduit over HTTP. State and the\n"
    "TLS certificates are kept in DIR. A port of 0 (the default) picks a free\n"
    "one. The team id defaults to \"onebox\".\n"
    "\n"
    "--repository NAME=URI (repeatable) makes sure the team's code review has\n"
    "a repository NAME whose remote URI is URI. NAME is letters, digits, "
    "\".\",\n"
    "\"-\" and \"_\"; when it is letters only, its upper-case form is also "
    "the\n"
    "callsign.\n"
    "\n"
    "The public URL base is \"onebox.test\", a reserved name that never\n"
    "resolves: a git origin such as ssh://git@git.onebox.test/onebox/r.git is\n"
    "one quorin git diff accepts, while every call goes to 127.0.0.1. To try\n"
    "the review loop, register the team's repository with\n"
    "--repository r=ssh://git@git.onebox.test/onebox/r.git, log in with\n"
    "quorin login --apiserver <grpc address>, and reach the origin with\n"
    "GIT_SSH_COMMAND=scripts/git-ssh-local.sh (see onebox/README.md).\n"
    "A reviewer's accept is the Conduit call differential.revision.edit\n"
    "with objectIdentifier=D<n> and transactions=[{\"type\":\"accept\"}];\n"
    "any user of the team may accept, the author too.\n"
    "A diff's build status (what quorin git land checks) is set by the\n"
    "Conduit call onebox.buildable.setstatus with objectPHID=<diff PHID>\n"
    "and status=building, passed or failed.\n"
    "\n"
    "--max-body-bytes N is the largest HTTP request body accepted (default\n"
    "67108864, 64 MiB); a larger one gets HTTP 413 (with a Conduit error\n"
    "under /api/). --request-seconds N bounds how long one HTTP request may\n"
    "take to arrive, headers included, counted from the connection's accept\n"
    "(or the previous answer), and how long a connection may stay silent\n"
    "(default 30).\n"
    "\n"
    "--max-connections N (default 4096) and --max-connections-per-address N\n"
    "(default 1024) bound the connections each HTTP listener keeps open, in\n"
    "all and from one client address; past either, the connection waiting\n"
    "longest for its request is closed, so a new caller always gets in.\n"
    "\n"

    "--ci-server PROVIDER=URL makes the team's CI server a PROVIDER (such as\n"
    "jenkins) at URL; without it the team has no CI server.\n"
    "\n"
    "--ci-namespace NAME is the namespace a CI agent's registration answers\n"
    "with (default: the team id). An empty NAME (--ci-namespace=) answers as\n"
    "for a Jenkins master outside any team: ci init then writes no team\n"
    "credentials and waits for Jenkins' first-start password instead.\n";

// A repository to register at start (--repository NAME=URI).
struct RepositoryOption {
  // The part before "=". A name of letters only also gives a callsign: "tools" becomes "TOOLS",
  // while "tools2" gives none.
  std::string name;
  // The remote that working copies of this repository have; a git client's origin is matched
  // against it, so it is kept as given.
  std::string remote_uri;
};

struct Options {
  std::string data_dir;
  // With 0 the system chooses the port at bind time, so the number to print comes from
  // GrpcServer::plaintext_port(), not from here.
  int grpc_port = 0;
  // The TLS twin of grpc_port; both serve the same services.
  int grpcs_port = 0;
  int http_port = 0;
  std::string team_id = "onebox";
  std::vector<RepositoryOption> repositories;
  // 64 shifted left by 20 is 64 * 1048576 = 67108864, the number kUsage prints.
  size_t max_body_bytes = size_t{64} << 20;
  // One value for two limits: the time a request may take to arrive and the time a connection may
  // stay silent.
  unsigned request_seconds = 30;
  unsigned max_connections = 4096;
  // Counted per listener, like max_connections. With the defaults one address can hold at most
  // 1024 of 4096 places, a quarter.
  unsigned max_connections_per_address = 1024;
  // Provider and URL come from the single flag --ci-server PROVIDER=URL, so they belong together;
  // both stay empty when the team has no CI server.
  std::string ci_provider;
  std::string ci_server_url;
  // Unset: the team id.
  std::optional<std::string> ci_namespace;
  bool help = false;
};

// Reads the command line (without the program name). Flags take their value
// as the next argument or after "=". Returns an error text, empty on success;
// with --help only `help` is meaningful.
std::string ParseOptions(const std::vector<std::string>& args,
                         Options* options);

}  // namespace onebox

#endif  // ONEBOX_OPTIONS_H_
