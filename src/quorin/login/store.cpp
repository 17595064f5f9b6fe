#include "quorin/login/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

Error Write(const Seams& seams, const Quorinrc& rc) {
  return util::WriteFileAtomic(QuorinrcPath(seams), EncodeQuorinrc(rc), 0600);
}

std::optional<Auth> GetAuth(Seams& seams, const Quorinrc& rc) {
  const Auth* current = rc.Current();
  if (!current) return std::nullopt;
  seams.env = current->Env.String();
  return *current;
}

Error SetAuth(const Seams& seams, Quorinrc& rc, const Auth& auth) {
  rc.Put(auth);
  return Write(seams, rc);
}

Error DeleteAuth(const Seams& seams, Quorinrc& rc) {
  rc.RemoveCurrent();
  return Write(seams, rc);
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
  Result<Quorinrc> loaded = LoadQuorinrc(seams);
  Quorinrc rc = loaded.ok() ? std::move(loaded).value() : Quorinrc{};
  return SetAuth(seams, rc, auth);
}

}  // namespace quorin::login
