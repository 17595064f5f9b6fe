#include "quorin/review/blob_reader.h"

#include "quorin/review/git_exec.h"
#include "quorin/term/printer.h"

namespace quorin::review {
namespace {

constexpr const char* kLoadFailed = "Failed to load data";

bool Batchable(const BlobKey& key) {
  return !key.second.empty() && key.first.find('\n') == std::string::npos &&
         key.second.find('\n') == std::string::npos;
}

// Reads one answer of `git cat-file --batch` at out[*at]: "<oid> <type>
// <size>\n<bytes>\n", or "<name> missing\n" (and "ambiguous"). Sets
// `content` to the bytes of a blob and to "" for anything else. False when
// the answer is cut short.
bool ReadAnswer(const std::string& out, size_t* at, std::string* content) {
  size_t eol = out.find('\n', *at);
  if (eol == std::string::npos) return false;
  std::string header = out.substr(*at, eol - *at);
  *at = eol + 1;
  content->clear();
  size_t last = header.rfind(' ');
  if (last == std::string::npos) return false;
  std::string word = header.substr(last + 1);
  if (word == "missing" || word == "ambiguous") return true;
  size_t first = header.find(' ');
  std::string type = header.substr(first + 1, last - first - 1);
  size_t size = 0;
  try {
    size = std::stoull(word);
  } catch (const std::exception&) {
    return false;
  }
  if (out.size() < *at + size + 1) return false;
  if (type == "blob") *content = out.substr(*at, size);
  *at += size + 1;
  return true;
}

}  // namespace

void BlobReader::Prefetch(const std::vector<BlobKey>& keys) {
  std::vector<BlobKey> wanted;
  std::string input;
  for (const BlobKey& key : keys) {
    if (!Batchable(key) || cache_.count(key)) continue;
    cache_[key];  // reserved; filled below
    wanted.push_back(key);
    input += key.first + ":" + key.second + "\n";
  }
  if (wanted.empty()) return;
  std::vector<std::string> argv = {"git"};
  const auto& pinned = PinnedGitConfig();
  argv.insert(argv.end(), pinned.begin(), pinned.end());
  argv.insert(argv.end(), {"cat-file", "--batch"});
  ++processes_;
  ProcessResult result = seams_.processes->Run({argv, seams_.cwd, input});
  if (!result.ok()) term::Fatalln(seams_, {kLoadFailed});
  size_t at = 0;
  for (const BlobKey& key : wanted) {
    if (!ReadAnswer(result.out, &at, &cache_[key])) {
      term::Fatalln(seams_, {kLoadFailed});
    }
  }
}

const std::string& BlobReader::Read(const std::string& rev,
                                    const std::string& path) {
  BlobKey key{rev, path};
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  if (Batchable(key)) {
    Prefetch({key});
    return cache_[key];
  }
  return cache_[key] = ReadOne(rev, path);
}

// The one-file form, for what a batch line cannot carry: the tree entry
// first, so a directory or submodule gives "" instead of an error.
std::string BlobReader::ReadOne(const std::string& rev,
                                const std::string& path) {
  if (path.empty()) return "";
  ++processes_;
  // --full-tree: the path is relative to the repository root, as git diff
  // writes it, wherever in the working tree we run.
  Result<std::string> tree =
      execLocal(seams_, "git ls-tree --full-tree", {rev, "--", path});
  if (!tree.ok()) term::Fatalln(seams_, {kLoadFailed});
  std::string line = tree.value().substr(0, tree.value().find('\n'));
  if (line.empty()) return "";
  // "<mode> <type> <oid>\t<path>"
  size_t type_at = line.find(' ');
  size_t oid_at =
      type_at == std::string::npos ? type_at : line.find(' ', type_at + 1);
  size_t tab = line.find('\t');
  if (oid_at == std::string::npos || tab == std::string::npos) {
    term::Fatalln(seams_, {"Failed to parse output"});
  }
  if (line.substr(type_at + 1, oid_at - type_at - 1) != "blob") return "";
  ++processes_;
  Result<std::string> blob = runGit(
      seams_, {"cat-file", "blob", line.substr(oid_at + 1, tab - oid_at - 1)});
  if (!blob.ok()) term::Fatalln(seams_, {"failed to load data"});
  return std::move(blob).value();
}

std::string getFileDataAtRevision(BlobReader& reader, const std::string& path,
                                  const std::string& rev) {
  if (path.empty()) return "";
  return reader.Read(rev, path);
}

std::string CorpusOf(BlobReader& reader, const std::string& prefix,
                     const std::string& rev, const std::string& path) {
  std::string content = path.empty() ? "" : reader.Read(rev, path);
  if (!content.empty() && content.back() == '\n') content.pop_back();
  std::string corpus;
  corpus.reserve(content.size() + content.size() / 16 + 2);
  size_t begin = 0;
  while (true) {
    size_t end = content.find('\n', begin);
    corpus += prefix;
    corpus.append(content, begin,
                  (end == std::string::npos ? content.size() : end) - begin);
    corpus += '\n';
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return corpus;
}

}  // namespace quorin::review
