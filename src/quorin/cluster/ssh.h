#pragma once

// `cluster ssh`: asks the platform how to reach an instance, then runs the
// local command it names or opens an SSH shell through the SshShell seam.

#include <functional>
#include <string>
#include <vector>

#include "quorin/util/seams.h"

namespace quorin::cluster {

inline constexpr const char* kMissingInstanceName = "Missing instance name";
inline constexpr const char* kRunning = "Running";
inline constexpr const char* kFailedToExecute = "Failed to execute commnand";
inline constexpr const char* kErrorWaiting = "Error waiting for command";

void Ssh(Seams& seams, const std::vector<std::string>& args,
         const std::string& cluster);

// Runs the shell; every failure before the remote shell starts ends the
// process with its text. Afterwards the process ends with the remote
// shell's status (255 and a message when the connection was lost).
void OpenShell(Seams& seams, const std::string& private_key,
               const std::string& public_key, const std::string& address,
               int port, const std::string& user);

// Asks for a private key's passphrase at the terminal, echoing "*" per
// character; without a terminal it says so instead.
std::function<Result<std::string>(const std::string& prompt)> PassphraseAsker(
    Seams& seams);

}  // namespace quorin::cluster
