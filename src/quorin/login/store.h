#pragma once

// The login store file, ~/.velmora/quorinrc.json: owner-only, rewritten whole
// and atomically by every change (through a symbolic link to where it
// lives), loaded afresh by every operation.

#include <optional>
#include <string>
#include <utility>

#include "quorin/login/auth.h"
#include "quorin/util/seams.h"

namespace quorin::login {

inline constexpr const char* kAuthRequiredMessage =
    "Command requires authentication, please run `quorin login`";

std::string QuorinrcPath(const Seams& seams);

// Narrows the file to 0600, then reads and decodes it.
Result<Quorinrc> LoadQuorinrc(const Seams& seams);
// Every change locks the store, reads it afresh, changes that and writes it
// before the lock goes, so parallel runs keep each other's logins; `rc` ends
// as what was written. Write replaces the whole store with `rc`.
Error Write(const Seams& seams, const Quorinrc& rc);

// The current login of `rc`; the terminal layer then acts in its environment.
std::optional<Auth> GetAuth(Seams& seams, const Quorinrc& rc);
// Stores `auth` as the current login.
Error SetAuth(const Seams& seams, Quorinrc& rc, const Auth& auth);
// Removes the login current in `rc`; none is current afterwards.
Error DeleteAuth(const Seams& seams, Quorinrc& rc);

// The current login, or the authentication message and exit 1.
Auth GetAuthOrDie(Seams& seams);
// The current login and true, or the anonymous production login and false.
std::pair<Auth, bool> GetAuthOrAnon(Seams& seams);
// Stores `auth` as the current login; a missing or damaged store is replaced.
Error SetAuth(Seams& seams, const Auth& auth);

Auth AnonymousAuth(const Environ& environ);

}  // namespace quorin::login
