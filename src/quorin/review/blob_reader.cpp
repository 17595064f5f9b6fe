/*
 * Asks git for file contents and keeps them in one cache keyed by revision and path. Fetch turns
 * uncached keys into input lines for a single git process, and BatchAnswers cuts the output back
 * into answers, matched to keys purely by their order. Contents that cannot be asked for that way
 * go through ReadOne, which runs up to two processes. A whole binary may move to the side file,
 * leaving facts and an offset in its cache entry; Read undoes this, while Load returns a copy and
 * leaves the entry alone. Know has to precede the fetch that should use its id.
 */
#include "quorin/review/blob_reader.h"

#include <sys/uio.h>

#include <algorithm>
#include <string_view>

#include "quorin/review/binary_literal.h"
#include "quorin/review/diff_parser.h"
#include "quorin/review/git_exec.h"
#include "quorin/term/printer.h"
#include "quorin/util/output_streaming.h"

namespace quorin::review {
namespace {

constexpr const char* kLoadFailed = "Failed to load data";

// A newline in either half would split one request into two, and the extra answer would shift
// later contents onto the wrong keys. An empty path is refused because "<rev>:" names the root
// tree.
bool Batchable(const BlobKey& key) {
  return !key.second.empty() && key.first.find('\n') == std::string::npos &&
         key.second.find('\n') == std::string::npos;
}

// Reads the answers of `git cat-file --batch` as they arrive, each into
// the content it was asked for: "<oid> <type> <size>\n<bytes>\n", or
// "<name> missing\n" (and "ambiguous"). A blob's bytes go straight to their
// place, so the output is never held whole; anything but a blob reads "".
class BatchAnswers {
 public:
  // `ended(i)` is told when the i-th content is whole.
  BatchAnswers(std::vector<std::string*> targets,
               std::function<void(size_t)> ended)
      : targets_(std::move(targets)), ended_(std::move(ended)) {}

  // Pieces may break anywhere, so progress lives in the members. Given "ab12 bl" and then "ob
  // 3\nxyz\n", the first call only parks text in header_; the second completes the header, appends
  // three bytes, and steps over the trailer. Once bad_ is set, further input is ignored.
  void Feed(std::string_view piece) {
    while (!piece.empty() && !bad_) {
      if (state_ == kHeader) {
        size_t eol = piece.find('\n');
        header_.append(piece.substr(0, eol));
        if (eol == std::string_view::npos) return;
        piece.remove_prefix(eol + 1);
        StartAnswer();
      } else if (state_ == kBody) {
        size_t take = std::min(left_, piece.size());
        if (keep_) targets_[next_]->append(piece.data(), take);
        piece.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) state_ = kTrailer;
      } else {  // the newline after a body
        piece.remove_prefix(1);
        EndAnswer();
      }
    }
  }

  // Whether every answer came whole.
  bool Complete() const {
    // A stream cut inside a header, body or trailer fails here, and so does one that ends cleanly
    // with fewer answers than targets. Surplus answers were already marked bad by StartAnswer.
    return !bad_ && state_ == kHeader && header_.empty() &&
           next_ == targets_.size();
  }

 private:
  void StartAnswer() {
    std::string header = std::move(header_);
    header_.clear();
    // The last space is used because a missing or ambiguous answer echoes the requested name,
    // which may itself contain spaces.
    size_t last = header.rfind(' ');
    if (next_ >= targets_.size() || last == std::string::npos) {
      bad_ = true;
      return;
    }
    targets_[next_]->clear();
    std::string word = header.substr(last + 1);
    if (word == "missing" || word == "ambiguous") {
      ++next_;
      return;
    }
    size_t first = header.find(' ');
    // For "<oid> blob 12" the text between the two spaces is "blob". Other types still have their
    // body counted off in left_, since skipping those bytes is what finds the next header.
    keep_ = header.compare(first + 1, last - first - 1, "blob") == 0;
    try {
      left_ = std::stoull(word);
    } catch (const std::exception&) {
      bad_ = true;
      return;
    }
    if (keep_) targets_[next_]->reserve(left_);
    state_ = left_ == 0 ? kTrailer : kBody;
  }

  void EndAnswer() {
    if (keep_) ended_(next_);
    ++next_;
    state_ = kHeader;
  }

  enum State { kHeader, kBody, kTrailer };
  std::vector<std::string*> targets_;
  std::function<void(size_t)> ended_;
  size_t next_ = 0;
  State state_ = kHeader;
  std::string header_;
  size_t left_ = 0;
  bool keep_ = false;
  bool bad_ = false;
};

}  // namespace

bool LooksBinary(std::string_view content) {
  return content.substr(0, kBinaryProbeLength).find('\0') !=
         std::string_view::npos;
}

void BlobReader::MaybeSetAside(Blob& blob) {
  if (!aside_file_ || blob.aside || !LooksBinary(blob.bytes)) return;
  iovec piece{blob.bytes.data(), blob.bytes.size()};
  const uint64_t offset = aside_file_->Append(&piece, 1);
  if (!aside_file_->ok()) return;
  blob.aside = true;
  blob.offset = offset;
  blob.facts.size = blob.bytes.size();
  blob.facts.sha1 = shaHash(blob.bytes);
  blob.facts.head = blob.bytes.substr(0, kAsideHeadLength);
  // Swapping with an empty string gives the buffer back, where clear() could keep its capacity. It
  // comes last because the size, hash and head are taken from these bytes.
  std::string().swap(blob.bytes);
}

std::optional<std::string> BlobReader::Load(const BlobKey& key) const {
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  const Blob& blob = it->second;
  if (!blob.aside) return blob.bytes;
  std::string bytes(blob.facts.size, '\0');
  if (!aside_file_->Read(blob.offset, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  return bytes;
}

void BlobReader::Know(const BlobKey& key, std::string id) {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  ids_[key.first][key.second] = std::move(id);
}

std::string BlobReader::BatchLine(const BlobKey& key) {
  {
    std::lock_guard<std::mutex> lock(ids_mutex_);
    auto rev = ids_.find(key.first);
    // A known id wins before Batchable is consulted, so Fetch can ask by id even for a path
    // holding a newline.
    if (rev != ids_.end()) {
      auto it = rev->second.find(key.second);
      if (it != rev->second.end()) return it->second + "\n";
    }
  }
  if (!Batchable(key)) return "";
  return key.first + ":" + key.second + "\n";
}

void BlobReader::Prefetch(const std::vector<BlobKey>& keys) {
  if (Fetch(keys)) term::Fatalln(seams_, {kLoadFailed});
}

Error BlobReader::Fetch(const std::vector<BlobKey>& keys) {
  std::vector<BlobKey> wanted;
  std::string input;
  for (const BlobKey& key : keys) {
    if (cache_.count(key)) continue;
    std::string line = BatchLine(key);
    if (line.empty()) continue;
    // The empty entry also makes a key repeated in `keys` count as cached the second time, so it
    // is requested once.
    cache_[key];  // reserved; filled below
    wanted.push_back(key);
    input += line;
  }
  if (wanted.empty()) return nullptr;
  std::vector<std::string> argv = {"git"};
  const auto& pinned = PinnedGitConfig();
  argv.insert(argv.end(), pinned.begin(), pinned.end());
  argv.insert(argv.end(), {"cat-file", "--batch"});
  ++processes_;
  std::vector<Blob*> blobs;
  std::vector<std::string*> targets;
  blobs.reserve(wanted.size());
  targets.reserve(wanted.size());
  for (const BlobKey& key : wanted) {
    // Pointers into the map stay valid because std::map does not move its nodes on insertion.
    // Walking `wanted` keeps the targets in the order of the input lines.
    blobs.push_back(&cache_[key]);
    targets.push_back(&blobs.back()->bytes);
  }
  // Each content goes aside as soon as it is whole, so that a batch holds
  // at most one binary in memory.
  BatchAnswers answers(std::move(targets),
                       [&](size_t i) { MaybeSetAside(*blobs[i]); });
  auto feed = [&](std::string_view piece) { answers.Feed(piece); };
  ProcessRequest request{argv, seams_.cwd, input};
  OutputStreamingRunner* streaming = AsStreaming(seams_.processes);
  ProcessResult result = streaming ? streaming->RunStreamed(request, feed)
                                   : seams_.processes->Run(request);
  answers.Feed(result.out);  // from a runner that cannot stream
  if (!result.ok() || !answers.Complete()) {
    // Nothing half read stays behind as if it were the content.
    for (const BlobKey& key : wanted) cache_.erase(key);
    return MakeError(kLoadFailed);
  }
  return nullptr;
}

void BlobReader::ForgetIf(const std::function<bool(const BlobKey&)>& drop) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    it = drop(it->first) ? cache_.erase(it) : std::next(it);
  }
}

BlobReader::Blob& BlobReader::Get(const BlobKey& key) {
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  if (Batchable(key)) {
    Prefetch({key});
    // Prefetch either filled this entry or ended fatally, so the lookup does not create a new one.
    return cache_[key];
  }
  Blob& blob = cache_[key];
  blob.bytes = ReadOne(key.first, key.second);
  MaybeSetAside(blob);
  return blob;
}

const std::string& BlobReader::Read(const std::string& rev,
                                    const std::string& path) {
  const BlobKey key{rev, path};
  Blob& blob = Get(key);
  if (blob.aside) {
    std::optional<std::string> bytes = Load(key);
    if (!bytes) term::Fatalln(seams_, {kLoadFailed});
    // Get returns a cached entry as it is, so the content now stays in memory. The returned
    // reference holds until the key is forgotten.
    blob.bytes = std::move(*bytes);
    blob.aside = false;
  }
  return blob.bytes;
}

bool BlobReader::LooksBinaryAt(const std::string& rev,
                               const std::string& path) {
  const Blob& blob = Get({rev, path});
  // The flag is tested first because a content set aside has empty `bytes`, which would not look
  // binary.
  return blob.aside || LooksBinary(blob.bytes);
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
  // A missing first space is passed on as npos, so one check below covers both. In "100644 blob
  // <oid>\t<path>" the spaces are at 6 and 11, and the type is the four characters from 7.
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

std::vector<std::pair<BlobKey, std::string>> ObjectsOfRawLine(
    std::string_view line, const std::string& base, const std::string& head) {
  // ":<old mode> <new mode> <old id> <new id> <status>\t<path>[\t<path>]";
  // a path with a tab in it is quoted, so tabs split the line.
  std::vector<std::pair<BlobKey, std::string>> out;
  if (line.empty() || line.front() != ':') return out;
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t tab = line.find('\t', at);
    parts.push_back(line.substr(at, tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  std::vector<std::string_view> words;
  // Starting at 1 skips the colon. The missing blank after the last word is clamped to the end,
  // which then pushes `at` past the size and stops the loop.
  for (size_t at = 1; at <= parts[0].size();) {
    size_t blank = std::min(parts[0].find(' ', at), parts[0].size());
    words.push_back(parts[0].substr(at, blank - at));
    at = blank + 1;
  }
  if (words.size() != 5 || parts.size() < 2 || parts.size() > 3) return out;
  // Forty digits is a full SHA-1 id; longer ones pass as well, which admits SHA-256 repositories.
  // Abbreviated ids are turned away.
  auto is_id = [](std::string_view id) {
    return id.size() >= 40 &&
           id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  // git writes an id of all zeros for a side that is absent, as with an added or deleted file.
  auto exists = [](std::string_view id) {
    return id.find_first_not_of('0') != std::string_view::npos;
  };
  const std::string_view old_id = words[2], new_id = words[3];
  if (!is_id(old_id) || !is_id(new_id)) return out;
  const std::string old_path = UnquoteGitPath(parts[1]);
  // A rename or copy has two paths and the last is the new one; with a single path, both sides
  // share it.
  const std::string new_path = UnquoteGitPath(parts.back());
  if (exists(old_id)) out.push_back({{base, old_path}, std::string(old_id)});
  if (exists(new_id)) out.push_back({{head, new_path}, std::string(new_id)});
  return out;
}

std::string getFileDataAtRevision(BlobReader& reader, const std::string& path,
                                  const std::string& rev) {
  if (path.empty()) return "";
  return reader.Read(rev, path);
}

std::string CorpusOf(BlobReader& reader, const std::string& prefix,
                     const std::string& rev, const std::string& path) {
  std::string content = path.empty() ? "" : reader.Read(rev, path);
  // `content` is a copy, so trimming it leaves the cached bytes intact. "a\n\n" becomes "a\n",
  // which with prefix "-" gives "-a\n-\n".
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
    // The exit comes after the append, so the last piece is written even when it is empty.
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return corpus;
}

}  // namespace quorin::review
