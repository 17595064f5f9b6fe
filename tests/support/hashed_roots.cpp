/*
 * Parses a PEM certificate only to compute its subject hash, then writes the original text
 * unchanged under that name.
 */
#include "support/hashed_roots.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace quorin::testing {

bool AddHashedRoot(const std::string& dir, const std::string& root_pem) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(
      BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size())),
      BIO_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr,
      X509_free);
  if (!cert) return false;
  char name[16];
  // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes. The suffix is fixed, so a
  // root with the same subject overwrites the earlier one.
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_subject_name_hash(cert.get()));
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out << root_pem;
  return static_cast<bool>(out.flush());
}

}  // namespace quorin::testing
