/*
 * Keeps an ACME account on disk under a root folder, as an RSA key file and a JSON record of the
 * registration. NewAccount checks the e-mail address before it becomes part of a path, then loads
 * or makes the key, then loads the record if there is one. Without a record the account comes back
 * unregistered, and SaveAccount can store it once a registration has been filled in. Failures in
 * NewAccount end the process, while SaveAccount returns them.
 */
#include "quorin/ci/acme_account.h"

#include <sys/stat.h>

#include <cctype>

#include "quorin/term/printer.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"
#include "quorin/util/utf8.h"

namespace quorin::ci {
namespace {

using json = nlohmann::json;

// Any stat failure counts as absent, a link to a missing file included.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string EmailProblem(const std::string& email) {
  if (email.empty()) return "it is empty";
  if (!util::ValidUtf8(email)) return "it is not UTF-8 text";
  if (email.size() > 254) return "it is longer than 254 bytes";
  // unsigned char matters: as a negative plain char, a UTF-8 byte such as 0xC3 would satisfy c <=
  // 0x20 and be refused as a blank.
  for (unsigned char c : email) {
    // It names folders of the account store: one path component.
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '\\') {
      return "it holds a blank, a control character, / or \\";
    }
  }
  const size_t at = email.rfind('@');
  // The last and the first @ must be the same one, so a@b@c is refused: rfind gives 3, find gives
  // 1.
  if (at == std::string::npos || at == 0 || email.find('@') != at) {
    return "it is not of the form name@domain";
  }
  if (email.front() == '.') return "it starts with a dot";
  const std::string domain = email.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.front() == '-' ||
      domain.back() == '.' || domain.find("..") != std::string::npos) {
    return "its domain is not a host name";
  }
  for (unsigned char c : domain) {
    if (!(std::isalnum(c) || c == '.' || c == '-')) {
      return "its domain is not a host name";
    }
  }
  return "";
}

std::string LEAccountKeyFile(const Environ& environ, const InitParams& p,
                             const std::string& email) {
  return LEAccountKeysPath(environ, p, email) + "/" + email + ".key";
}

std::string LEAccountRecordFile(const Environ& environ, const InitParams& p,
                                const std::string& email) {
  return LEAccountPath(environ, p, email) + "/account.json";
}

std::string EncodeAccountRecord(const std::string& email,
                                const acme::Account& registration) {
  nlohmann::ordered_json record;
  record["Email"] = email;
  record["Registration"] = {{"body", registration.body},
                            {"uri", registration.url}};
  return record.dump(1, '\t') + "\n";
}

LEAccount NewAccount(Seams& seams, const std::string& root,
                     const InitParams& p) {
  const Environ& environ = *seams.environ;
  const std::string email = p.Certificate.Email;
  const std::string problem = EmailProblem(email);
  if (!problem.empty()) {
    // The refused text may hold control characters, so it is escaped here; later messages print
    // the address as it is, since it has passed the check.
    term::Fatalln(seams, {"\"" + util::EscapeForTerminal(email) +
                          "\" is not an e-mail address: " + problem + "."});
  }
  const std::string keys_dir = root + LEAccountKeysPath(environ, p, email);
  Error err = util::MakeDirs(keys_dir, 0700);
  if (err) {
    term::Fatalln(seams, {"Could not check/create directory for account " +
                          email + ": " + ErrorText(err)});
  }
  const std::string key_file = root + LEAccountKeyFile(environ, p, email);
  std::optional<acme::RsaKey> key;
  // stored keeps whether the key was there before this call, and travels with the account.
  bool stored = Exists(key_file);
  if (!stored) {
    term::Printf(seams, "No key found for account " + email +
                            ". Generating a rsa2048 key.\n");
    Result<acme::RsaKey> made = acme::RsaKey::Generate(2048);
    term::ExitOnError(seams, made.error());
    term::ExitOnError(seams,
                      util::WriteFileAtomic(key_file, made->Pkcs1Pem(), 0600));
    key = made.value();
  } else {
    Result<std::string> pem = util::ReadFile(key_file);
    term::ExitOnError(seams, pem.error());
    // A key file that does not parse ends the process instead of being replaced, since a
    // registration belongs to its key and a new key could not use it.
    Result<acme::RsaKey> loaded = acme::RsaKey::FromPkcs1Pem(pem.value());
    term::ExitOnError(seams, loaded.error());
    key = loaded.value();
  }
  LEAccount account{email, std::nullopt, *key, stored};

  const std::string record_file = root + LEAccountRecordFile(environ, p, email);
  if (!Exists(record_file)) return account;
  Result<std::string> text = util::ReadFile(record_file);
  term::ExitOnError(seams, text.error());
  // With exceptions off, broken JSON gives a discarded value, which is no object and so is caught
  // by the next test.
  json record = json::parse(text.value(), nullptr, false);
  if (!record.is_object()) {
    term::ExitOnError(seams, MakeError(record_file + " is not a JSON object"));
  }
  const json registration = record.value("Registration", json());
  if (!registration.is_object() || !registration.contains("uri") ||
      !registration["uri"].is_string()) {
    term::Fatalln(seams, {"Could not load account for " + email +
                          ". Registration is nil."});
  }
  account.Registration = acme::Account{registration["uri"].get<std::string>(),
                                       registration.value("body", json())};
  return account;
}

Error SaveAccount(const Environ& environ, const std::string& root,
                  const InitParams& p, const LEAccount& account) {
  // Checked before the dereference below; an account that NewAccount returned without a record has
  // no registration yet.
  if (!account.Registration) return MakeError("the account is not registered");
  const std::string file =
      root + LEAccountRecordFile(environ, p, account.Email);
  return util::WriteFileAtomic(
      file, EncodeAccountRecord(account.Email, *account.Registration), 0600);
}

}  // namespace quorin::ci
