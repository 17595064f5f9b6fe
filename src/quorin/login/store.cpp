#include "quorin/login/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "quorin/term/printer.h"
#include "quorin/util/files.h"
#include "quorin/util/settings.h"

namespace quorin::login {

std::string QuorinrcPath(const Seams& seams) {
  return seams.home + "/.velmora/quorinrc.json";
}

Result<Quorinrc> LoadQuorinrc(const Seams& seams) {
  const std::string path = QuorinrcPath(seams);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return MakeError("stat " + path + ": " + std::strerror(errno));
  }
  ::chmod(path.c_str(), 0600);  // a failure here is not worth stopping for
  Result<std::string> text = util::ReadFile(path);
  if (!text.ok()) return text.error();
  return DecodeQuorinrc(text.value(), InCluster(*seams.environ, *seams.files));
}

namespace {

// Reads the store afresh under its lock, applies `change` and writes the
// result before the lock goes, so that parallel runs each add to what the
// other wrote. A missing or damaged store starts from `fallback`. `rc` ends
// as what was written.
Error Update(const Seams& seams, const Quorinrc& fallback,
             const std::function<void(Quorinrc&)>& change, Quorinrc& rc) {
  Result<util::FileForUpdate> file = util::OpenForUpdate(
      QuorinrcPath(seams), settings::FileLockWait(*seams.environ));
  if (!file.ok()) return file.error();
  Quorinrc fresh = fallback;
  if (file->exists) {
    Result<Quorinrc> decoded =
        DecodeQuorinrc(file->text, InCluster(*seams.environ, *seams.files));
    if (decoded.ok()) fresh = std::move(decoded).value();
  }
  change(fresh);
  if (Error err =
          util::WriteFileAtomic(file->path, EncodeQuorinrc(fresh), 0600)) {
    return err;
  }
  rc = std::move(fresh);
  return nullptr;
}

}  // namespace

Error Write(const Seams& seams, const Quorinrc& rc) {
  Quorinrc written;
  return Update(
      seams, rc, [&](Quorinrc& stored) { stored = rc; }, written);
}

std::optional<Auth> GetAuth(Seams& seams, const Quorinrc& rc) {
  const Auth* current = rc.Current();
  if (!current) return std::nullopt;
  seams.env = current->Env.String();
  return *current;
}

Error SetAuth(const Seams& seams, Quorinrc& rc, const Auth& auth) {
  return Update(
      seams, rc, [&](Quorinrc& stored) { stored.Put(auth); }, rc);
}

Error DeleteAuth(const Seams& seams, Quorinrc& rc) {
  // The login that was current when `rc` was read goes, even if another
  // run has added or chosen a login since; none is current afterwards.
  const std::string gone = rc.Context;
  return Update(
      seams, rc,
      [&](Quorinrc& stored) {
        auto& auths = stored.Auths;
        if (!gone.empty()) {
          auths.erase(std::remove_if(
                          auths.begin(), auths.end(),
                          [&](const Auth& a) { return TeamAddr(a) == gone; }),
                      auths.end());
        }
        stored.Context.clear();
      },
      rc);
}

Auth GetAuthOrDie(Seams& seams) {
  Result<Quorinrc> rc = LoadQuorinrc(seams);
  if (rc.ok()) {
    if (std::optional<Auth> auth = GetAuth(seams, rc.value())) return *auth;
  }
  term::Fatalln(seams, {kAuthRequiredMessage});
}

Auth AnonymousAuth(const Environ& environ) {
  Auth auth;
  auth.Env = Environment("prod");
  auth.ApiServer = auth.Env.APIServer(environ).value();
  auth.Network.TeamUrls.Scheme = "https";
  auth.Network.TeamUrls.BaseAddr =
      settings::Get(environ, settings::Setting::PROD_PUBLIC_DOMAIN);
  return auth;
}

std::pair<Auth, bool> GetAuthOrAnon(Seams& seams) {
  Result<Quorinrc> rc = LoadQuorinrc(seams);
  if (rc.ok()) {
    if (std::optional<Auth> auth = GetAuth(seams, rc.value())) {
      return {*auth, true};
    }
  }
  return {AnonymousAuth(*seams.environ), false};
}

Error SetAuth(Seams& seams, const Auth& auth) {
  Quorinrc rc;
  return SetAuth(seams, rc, auth);
}

}  // namespace quorin::login
