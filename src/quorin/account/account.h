#pragma once

// Logging in to Velmora teams, switching between them and logging out.

#include <string>

#include "quorin/util/seams.h"

namespace quorin::account {

inline constexpr const char* kSingleTeamMessage =
    "Currently logged into a single team. Please log into multiple teams to "
    "switch logins.";

void Login(Seams& seams, const std::string& apiserver);
void Logout(Seams& seams);
// Forgets the current login on this machine without asking the server,
// which may be gone; the token stays valid there.
void LogoutLocal(Seams& seams);
void Switch(Seams& seams);

}  // namespace quorin::account
