/*
 * Builds the part of a git patch that describes one binary file, from the index line to the last
 * literal. buildBinaryChange obtains the old and then the new bytes, from metadata or through the
 * fetcher, and both the ids and the literals are derived from those same two strings. Each side is
 * written whole, so the patch can be applied in either direction. No state is kept between calls.
 */
#include "quorin/review/binary_literal.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <new>

#include "quorin/review/git85.h"
#include "quorin/term/printer.h"

namespace quorin::review {
namespace {

std::string Hex(const unsigned char* bytes, unsigned int length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// Old content: inline when present and non-empty, else downloaded.
std::string OldData(const Change& change, const BlobFetcher& fetch) {
  std::optional<std::string> inline_data =
      MetadataText(change, "originFileData");
  if (inline_data && !inline_data->empty()) return *inline_data;
  std::string phid = MetadataText(change, "old:binary-phid").value_or("");
  // A side with neither inline text nor PHID counts as empty, which GitBlobID turns into the zero
  // id: this is how an added file gets its old side.
  if (phid.empty()) return "";
  return fetch(phid, baseName(change.OldPath));
}

// New content: inline whenever present (even empty), else downloaded.
std::string NewData(const Change& change, const BlobFetcher& fetch) {
  std::optional<std::string> inline_data =
      MetadataText(change, "currentFileData");
  if (inline_data) return *inline_data;
  std::string phid = MetadataText(change, "new:binary-phid").value_or("");
  if (phid.empty()) return "";
  return fetch(phid, baseName(change.CurrentPath));
}

}  // namespace

std::string shaHash(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // EVP_Digest sets this to the digest's size: 20 bytes for SHA-1, hence 40 hex digits.
  unsigned int length = 0;
  // Should SHA-1 be unavailable, the empty id makes git refuse the patch
  // rather than apply it wrongly.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(),
                 nullptr) != 1) {
    return "";
  }
  return Hex(digest, length);
}

std::string GitBlobID(std::string_view data) {
  if (data.empty()) return std::string(40, '0');
  std::string object = "blob " + std::to_string(data.size());
  // git hashes a header before the bytes: "hello\n" becomes "blob 6", a NUL, then the six bytes.
  // The NUL is pushed on its own because appending a C string would stop at it.
  object.push_back('\0');
  object.append(data);
  return shaHash(object);
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string emitBinaryDiffBody(std::string_view data) {
  uLongf length = compressBound(data.size());
  std::string compressed(length, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
                     reinterpret_cast<const Bytef*>(data.data()), data.size(),
                     Z_DEFAULT_COMPRESSION);
  // compressBound always suffices, so only memory exhaustion fails here.
  if (rc != Z_OK) throw std::bad_alloc();
  // compress2 has replaced the capacity in `length` by the bytes written; the unused tail would
  // otherwise be encoded as data.
  compressed.resize(length);
  return git85::Encode(compressed);
}

std::string buildBinaryChange(Seams& seams, const Change& change,
                              const BlobFetcher& fetch) {
  if (!change.Metadata) {
    term::Errorln(seams, {"no metadata found"});
    return "";
  }
  const std::string old_data = OldData(change, fetch);
  const std::string new_data = NewData(change, fetch);
  std::string body = "index " + GitBlobID(old_data) + ".." +
                     GitBlobID(new_data) + "\nGIT binary patch\n";
  // The size is that of the uncompressed bytes. The extra newline after each encoded body makes
  // the blank line that ends a literal.
  body += "literal " + std::to_string(new_data.size()) + "\n";
  body += emitBinaryDiffBody(new_data) + "\n";
  body += "literal " + std::to_string(old_data.size()) + "\n";
  body += emitBinaryDiffBody(old_data) + "\n";
  return body;
}

}  // namespace quorin::review
