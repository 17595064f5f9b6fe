#ifndef ONEBOX_OPTIONS_H_
#define ONEBOX_OPTIONS_H_

#include <string>
#include <vector>

namespace onebox {

inline constexpr char kUsage[] =
    "Usage: velmora-onebox --data-dir DIR [--grpc-port N] [--grpcs-port N]\n"
    "                      [--http-port N] [--team ID]\n"
    "\n"
    "A single-machine Velmora platform on 127.0.0.1: the gRPC API in\n"
    "plaintext and over TLS, and the team's Conduit over HTTP. State and the\n"
    "TLS certificates are kept in DIR. A port of 0 (the default) picks a free\n"
    "one. The team id defaults to \"onebox\".\n";

struct Options {
  std::string data_dir;
  int grpc_port = 0;
  int grpcs_port = 0;
  int http_port = 0;
  std::string team_id = "onebox";
  bool help = false;
};

// Reads the command line (without the program name). Flags take their value
// as the next argument or after "=". Returns an error text, empty on success;
// with --help only `help` is meaningful.
std::string ParseOptions(const std::vector<std::string>& args,
                         Options* options);

}  // namespace onebox

#endif  // ONEBOX_OPTIONS_H_
