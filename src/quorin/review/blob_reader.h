#pragma once

// File contents at a revision, read for many files with one git process:
// `git cat-file --batch` answers every "<rev>:<path>" line with the bytes
// git stores. Building change records needs both sides of many files, and
// two or three processes per file would cost more than the diff itself.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorin/review/change_records_text_file.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// A file at a revision: (revision, repository-relative path).
using BlobKey = std::pair<std::string, std::string>;

// git judges content binary by a NUL byte among its first 8000 bytes.
inline constexpr size_t kBinaryProbeLength = 8000;
bool LooksBinary(std::string_view content);

// What stays in memory of a content set aside: what its upload is named by
// and described with, without reading it back.
struct AsideFacts {
  size_t size = 0;
  std::string sha1;  // as shaHash gives it
  std::string head;  // its first bytes, enough to tell its type
};
inline constexpr size_t kAsideHeadLength = 512;

class BlobReader {
 public:
  explicit BlobReader(Seams& seams) : seams_(seams) {}

  // Reads all `keys` not read yet with one git process; later `Read`s of
  // them are answered from memory. A path holding a newline cannot travel on
  // a batch line and is read on its own when asked for.
  void Prefetch(const std::vector<BlobKey>& keys);
  // Prefetch without the fatal end: the error instead. Only one thread at a
  // time may use the reader.
  Error Fetch(const std::vector<BlobKey>& keys);

  // Tells the reader the object id of `key`, as `git diff --raw` names it:
  // the key is then read by id, which spares git the walk down the trees.
  // May be called while another thread reads.
  void Know(const BlobKey& key, std::string id);

  // From now on, a content read that looks binary waits in `file` instead
  // of in memory: such contents only go up whole, many of them at the end,
  // and together they can be far larger than the diff. One that cannot be
  // written there stays in memory.
  void SetBinariesAside(SpillFile file) { aside_file_ = std::move(file); }

  // Whether `key` has been read.
  bool Has(const BlobKey& key) const { return cache_.count(key) != 0; }
  // What was read for `key` when it is in memory; null when it has not been
  // read, or waits in the file.
  const std::string* Find(const BlobKey& key) const {
    auto it = cache_.find(key);
    return it == cache_.end() || it->second.aside ? nullptr : &it->second.bytes;
  }
  // Whether what was read for `key` waits in the file.
  bool Aside(const BlobKey& key) const { return AsideFactsOf(key) != nullptr; }
  // What is known of `key` when it waits in the file; null otherwise.
  const AsideFacts* AsideFactsOf(const BlobKey& key) const {
    auto it = cache_.find(key);
    return it == cache_.end() || !it->second.aside ? nullptr
                                                   : &it->second.facts;
  }
  // What was read for `key`, wherever it is; nothing when it has not been
  // read, or cannot be read back. Several threads may load at once while
  // none changes the reader.
  std::optional<std::string> Load(const BlobKey& key) const;
  // Drops what was read for `key`; a later Read reads it again.
  void Forget(const BlobKey& key) { cache_.erase(key); }
  // Drops what was read for every key `drop` is true for.
  void ForgetIf(const std::function<bool(const BlobKey&)>& drop);

  // The content of `path` at `rev`, byte for byte; "" when the path is not a
  // file there (missing, a directory or a submodule), or is empty. A git
  // failure is a fatal end "Failed to load data". A content set aside is
  // brought back into memory.
  const std::string& Read(const std::string& rev, const std::string& path);
  // Whether the content of `path` at `rev` looks binary, reading it as Read
  // does, but leaving it where it is.
  bool LooksBinaryAt(const std::string& rev, const std::string& path);

  // How many git processes have read contents so far.
  int processes() const { return processes_; }

 private:
  std::string ReadOne(const std::string& rev, const std::string& path);

  // The line that asks `git cat-file --batch` for `key`; "" when none can.
  std::string BatchLine(const BlobKey& key);

  // A content read: in memory, or waiting in the file.
  struct Blob {
    std::string bytes;
    bool aside = false;
    uint64_t offset = 0;  // where it waits, when aside
    AsideFacts facts;     // when aside
  };

  // Reads `key` when it has not been read.
  Blob& Get(const BlobKey& key);
  // Sets `blob` aside when it looks binary and the file takes it.
  void MaybeSetAside(Blob& blob);

  Seams& seams_;
  std::map<BlobKey, Blob> cache_;
  std::optional<SpillFile> aside_file_;
  std::mutex ids_mutex_;
  // Object ids by revision, then path: one copy of each revision's name.
  std::map<std::string, std::map<std::string, std::string>> ids_;
  int processes_ = 0;
};

// The contents a line of `git diff --raw --no-abbrev` (between `base` and
// `head`) names: each side that exists, as its path at its revision, with
// its object id. Nothing for a line of another form.
std::vector<std::pair<BlobKey, std::string>> ObjectsOfRawLine(
    std::string_view line, const std::string& base, const std::string& head);

// The content of `path` at `rev`, or "" when it is not a file there; an
// empty path gives "" without running git.
std::string getFileDataAtRevision(BlobReader& reader, const std::string& path,
                                  const std::string& rev);

// The content of `path` at `rev` as hunk lines: with one trailing newline
// removed, split at newlines, each piece preceded by `prefix` and followed
// by a newline (so empty content gives one line of the prefix alone).
std::string CorpusOf(BlobReader& reader, const std::string& prefix,
                     const std::string& rev, const std::string& path);

}  // namespace quorin::review
