#include "quorin/review/change_records.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "quorin/review/binary_literal.h"
#include "quorin/review/binary_uploads.h"
#include "quorin/review/conduit_parts.h"
#include "quorin/review/early_allocations.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/mime_sniff.h"
#include "quorin/term/printer.h"
#include "quorin/util/output_streaming.h"
#include "quorin/util/strings.h"

namespace quorin::review {
namespace {

using nlohmann::json;

constexpr const char* kFailed = "failed to generate changes";
constexpr const char* kNoChanges =
    "No changes found. (Did you specify the wrong commit range?)";
bool IsAway(FileMode mode) {
  return mode == kFileMovedAway || mode == kFileCopiedAway ||
         mode == kFileMultiCopy;
}
bool IsHere(FileMode mode) {
  return mode == kFileMovedHere || mode == kFileCopiedHere;
}

// Whether a whole content goes up as a file rather than as hunk text: git
// finds it binary, or it is not UTF-8, which no JSON text can carry.
bool TravelsAsFile(const std::string& content) {
  return LooksBinary(content) || !IsUtf8(content);
}

// A copy whose source git lists after the copy: the parser synthesized a
// source record, and the source's own section (its edit) comes later. Both
// describe one file; the edit takes over the copy's role so that neither
// record is lost. The indices of the files that remain, in order.
std::vector<size_t> MergeLateCopySources(std::vector<DiffFile>& files) {
  // The synthesized sources not taken over yet, by path, earliest first.
  std::unordered_map<std::string, std::deque<size_t>> open_sources;
  std::vector<bool> taken(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    DiffFile& file = files[i];
    if (file.Mode == kFileChanged && file.OrigName == file.NewName) {
      auto it = open_sources.find(file.NewName);
      if (it != open_sources.end() && !it->second.empty()) {
        DiffFile& source = files[it->second.front()];
        it->second.pop_front();
        taken[&source - files.data()] = true;
        file.Mode = source.Mode;
        file.Away = std::move(source.Away);
      }
    }
    if (file.Mode == kFileCopiedAway && file.OrigName.empty()) {
      open_sources[file.NewName].push_back(i);
    }
  }
  std::vector<size_t> kept;
  kept.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!taken[i]) kept.push_back(i);
  }
  return kept;
}

// git writes no ---/+++ lines for an added or deleted empty file; its mode
// lines tell what happened.
FileMode TypeOf(const DiffFile& file) {
  if (file.Mode == kFileChanged && file.Hunks.empty()) {
    if (file.OldMode.empty() && !file.NewMode.empty()) return kFileAdded;
    if (!file.OldMode.empty() && file.NewMode.empty()) return kFileDeleted;
  }
  return file.Mode;
}

std::string NameOf(const DiffFile& file) {
  return file.NewName.empty() ? file.OrigName : file.NewName;
}

void SetPaths(const DiffFile& file, bool binary, ChangeRecord& record) {
  const std::string name = NameOf(file);
  switch (record.type) {
    case kFileAdded:
      record.currentPath = name;
      record.oldPath = binary ? name : "";
      break;
    case kFileChanged:
    case kFileMovedHere:
    case kFileCopiedHere:
      record.currentPath = file.NewName;
      record.oldPath = file.OrigName;
      break;
    case kFileDeleted:
      record.currentPath = record.oldPath = name;
      break;
    case kFileMovedAway:
    case kFileCopiedAway:
    case kFileMultiCopy:
      record.currentPath = name;
      // A source with a section of its own (a copy's source that was also
      // edited) keeps its old path, or its edit would read as a new file.
      record.oldPath = file.OrigName;
      break;
    default:
      break;
  }
}

struct DefaultOffsets {
  const char* old_offset;
  const char* new_offset;
};

DefaultOffsets OffsetsFor(FileMode type) {
  if (type == kFileAdded || IsHere(type)) return {"0", "1"};
  if (type == kFileChanged) return {"1", "1"};
  return {"1", "0"};
}

// `hunk` as DiffStream gives it: its counts in `Text`; its corpus as a
// JSON string in `corpus_json`, or stored ahead as `stored_corpus`.
RecordHunk HunkOf(const diffHunk& hunk, FileMode type, std::string corpus_json,
                  std::optional<StoredCorpus> stored_corpus) {
  DefaultOffsets defaults = OffsetsFor(type);
  const int64_t modified = hunk.Text.ModifyLines;
  RecordHunk h;
  h.oldOffset = hunk.OldOffset.empty() ? defaults.old_offset : hunk.OldOffset;
  h.newOffset = hunk.NewOffset.empty() ? defaults.new_offset : hunk.NewOffset;
  h.oldLength = std::to_string(hunk.OrigRange.Length);
  h.newLength = std::to_string(hunk.NewRange.Length);
  h.addLines = modified - hunk.Text.OrigLines;
  h.delLines = modified - hunk.Text.NewLines;
  h.corpusJson = std::move(corpus_json);
  h.storedCorpus = stored_corpus;
  return h;
}

bool HasNoLines(const DiffFile& file) {
  return file.Hunks.empty() || file.Hunks.front().Text.ModifyLines == 0;
}

// Where a record's content comes from when its hunk holds no line: the
// source at the base for what moved or was copied away; for what arrived,
// its content at HEAD, which is byte for byte its source's at the base (git
// lists no line only when nothing changed). Reading the source serves both
// records of a move with one read.
std::optional<BlobKey> SynthesisSource(const DiffFile& file, FileMode type,
                                       const std::string& base) {
  if (IsAway(type)) return BlobKey{base, file.NewName};
  if (IsHere(type)) return BlobKey{base, file.OrigName};
  return std::nullopt;
}

// What the stream left of a file's corpus once its section ended.
struct Body {
  enum State { kEmpty, kText, kNotUtf8 };
  State state = kEmpty;
  // The corpus as a JSON string, when kText: in memory, or stored ahead
  // with the records.
  std::string json;
  std::optional<StoredCorpus> stored;
};

// Takes the corpus out of a file whose lines are final: as JSON text stored
// with the records, or the mark that it is not UTF-8 (a JSON text carries
// only UTF-8; such text travels as binary). The file keeps its counts.
Body TakeBody(DiffFile& file, ChangesText& changes) {
  Body body;
  if (file.Binary || file.Hunks.empty()) return body;
  std::string& corpus = file.Hunks.front().Text.Corpus;
  if (corpus.empty()) return body;
  bool valid = false;
  const std::string text = JsonString(corpus, &valid);
  body.state = valid ? Body::kText : Body::kNotUtf8;
  if (valid) body.stored = changes.StoreCorpus(text);
  std::string().swap(corpus);
  return body;
}

// Reads contents with `git cat-file --batch` on a thread of its own while
// git still writes the diff: keys come in as the sections that need them
// end, and go to git a batch at a time. Only reads ahead: what fails here
// is read again, and reported, when the records ask for it.
// A content to read, and the name it is uploaded under when it is a
// binary record's side ("" for none).
struct Side {
  BlobKey key;
  std::string upload_as;
};

class EarlyReads {
 public:
  // Binary sides read go to `allocations` when given.
  EarlyReads(BlobReader& blobs, EarlyAllocations* allocations)
      : blobs_(blobs), allocations_(allocations) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~EarlyReads() { Finish(); }
  EarlyReads(const EarlyReads&) = delete;
  EarlyReads& operator=(const EarlyReads&) = delete;

  // Asks for a binary record's side.
  void WantSide(Side side) { Want({std::move(side), false, {}}); }
  // Asks for `source`, which is a side only when its content travels as a
  // file, and then `if_binary` are sides too.
  void WantSource(Side source, std::vector<Side> if_binary) {
    Want({std::move(source), true, std::move(if_binary)});
  }

  // Reads what is still asked for, and ends the thread.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Keys that make a git process worth its start. Small enough that the
  // batch under way when the diff ends, and the last one, are short: they
  // are read after git has written everything.
  static constexpr size_t kBatch = 64;

  struct Wanted {
    Side side;
    bool only_if_binary = false;
    std::vector<Side> if_binary;
  };

  void Want(Wanted wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    pending_.push_back(std::move(wanted));
    if (pending_.size() >= kBatch) wake_.notify_one();
  }

  void Loop() {
    while (true) {
      std::vector<Wanted> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return closed_ || pending_.size() >= kBatch; });
        if (pending_.empty()) return;
        batch.swap(pending_);
      }
      std::vector<BlobKey> keys;
      for (const Wanted& w : batch) keys.push_back(w.side.key);
      if (blobs_.Fetch(keys)) return;
      std::vector<Wanted> more;
      for (Wanted& w : batch) {
        const std::string* content = blobs_.Find(w.side.key);
        const bool aside = blobs_.Aside(w.side.key);
        // Empty sides are never uploaded.
        if (!aside && (content == nullptr || content->empty())) continue;
        const bool binary = aside || TravelsAsFile(*content);
        if (allocations_ && !w.side.upload_as.empty() &&
            (binary || !w.only_if_binary)) {
          if (aside) {
            const AsideFacts& facts = *blobs_.AsideFactsOf(w.side.key);
            allocations_->Add(w.side.upload_as, facts.size, facts.sha1);
          } else {
            allocations_->Add(w.side.upload_as, *content);
          }
        }
        if (!binary) continue;
        for (Side& side : w.if_binary) more.push_back({std::move(side)});
      }
      std::lock_guard<std::mutex> lock(mutex_);
      for (Wanted& w : more) pending_.push_back(std::move(w));
    }
  }

  BlobReader& blobs_;
  EarlyAllocations* allocations_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Wanted> pending_;
  bool closed_ = false;
  std::thread thread_;
};

// Where the old side of a binary record is read at the base. A move or a
// copy keeps its old side on the source record (moved away, copied away,
// several places), as Phabricator's model and arcanist have it: the source
// is read under its own path, and the arriving record has none.
std::string OriginPath(const ChangeRecord& record) {
  if (IsHere(record.type)) return "";
  if (IsAway(record.type) && record.oldPath.empty()) {
    return record.currentPath;
  }
  return record.oldPath;
}

// The contents a binary record uploads: its new side at `head`, its old
// one at `base`.
void AddSides(const ChangeRecord& record, const std::string& base,
              const std::string& head, std::vector<BlobKey>& keys) {
  keys.push_back({head, record.currentPath});
  keys.push_back({base, OriginPath(record)});
}

static_assert(kAsideHeadLength >= kSniffLength,
              "a content set aside keeps enough to tell its type");

// A binary record's side on its way up: "old" or "new", and its type.
struct RecordSide {
  ChangeRecord* record;
  const char* prefix;
  std::string type;
  BinaryContent content;
};

// Uploads the sides and writes what the server needs to know of each into
// its record's metadata, which the caller made an object.
void uploadRecordSides(Seams& seams, std::vector<RecordSide>& sides,
                       EarlyAllocations* allocations) {
  std::vector<BinaryContent> contents;
  contents.reserve(sides.size());
  for (RecordSide& side : sides) {
    if (side.type.find("image") != std::string::npos) {
      side.record->fileType = "2";
    }
    contents.push_back(std::move(side.content));
  }
  const std::vector<std::string> phids =
      uploadBinaryContents(seams, contents, kUploadsInFlight, allocations);
  for (size_t i = 0; i < sides.size(); ++i) {
    const size_t size =
        contents[i].content ? contents[i].content->size() : contents[i].size;
    json& metadata = sides[i].record->metadata;
    metadata[std::string(sides[i].prefix) + ":file:size"] = size;
    metadata[std::string(sides[i].prefix) + ":file:mime-type"] = sides[i].type;
    metadata[std::string(sides[i].prefix) + ":binary-phid"] = phids[i];
  }
}

// Asks for the contents `file` will likely need, as far as its section
// tells: a later section may still change its type, and what is missed here
// is read with the rest at the end.
void AskEarly(const DiffFile& file, const std::string& base,
              const std::string& head, EarlyReads& reads) {
  ChangeRecord record;
  record.type = TypeOf(file);
  if (file.Binary) {
    SetPaths(file, true, record);
    std::vector<BlobKey> keys;
    AddSides(record, base, head, keys);
    for (BlobKey& key : keys)
      reads.WantSide({std::move(key), record.currentPath});
  } else if (IsHere(record.type)) {
    // The source at the base: the content of a move or copy without lines,
    // and of the record made up for its source (unless the source has a
    // section of its own). A binary one has both records' sides go up, each
    // under its record's path: the source's old side, the arriving file's
    // new one, and the source's new one where it still is.
    reads.WantSource({{base, file.OrigName}, file.OrigName},
                     {{{head, file.NewName}, file.NewName},
                      {{head, file.OrigName}, file.OrigName}});
  }
}

class RecordBuilder {
 public:
  RecordBuilder(Seams& seams, BlobReader& blobs, std::string base,
                std::string head, EarlyAllocations* allocations)
      : seams_(seams),
        blobs_(blobs),
        base_(std::move(base)),
        head_(std::move(head)),
        allocations_(allocations) {}

  // Reads, with one git process, the contents Classify needs that were not
  // read yet, and counts how often each is used, so that a text content
  // goes once its last record has it.
  void PrefetchContents(const std::vector<DiffFile>& files,
                        const std::vector<size_t>& order) {
    std::vector<BlobKey> keys;
    for (size_t i : order) {
      if (!ReadsContent(files[i])) continue;
      BlobKey key = *SynthesisSource(files[i], TypeOf(files[i]), base_);
      if (sources_[key]++ == 0 && !blobs_.Has(key)) keys.push_back(key);
    }
    blobs_.Prefetch(keys);
  }

  // Reads the sides of the binary records not read yet (one process, and
  // only when there are such sides). Contents no such record uses go now;
  // the others once their last record has them.
  void PrefetchSides(const std::vector<ChangeRecord>& records) {
    std::vector<BlobKey> keys;
    for (const ChangeRecord& record : records) {
      AddSides(record, base_, head_, keys);
    }
    std::set<BlobKey> sides;
    for (const BlobKey& key : keys) {
      if (!key.second.empty()) sides.insert(key);
    }
    blobs_.ForgetIf([&](const BlobKey& key) { return !sides.count(key); });
    std::vector<BlobKey> missing;
    for (const BlobKey& key : sides) {
      if (!blobs_.Has(key)) missing.push_back(key);
    }
    blobs_.Prefetch(missing);
  }

  // Whether Classify reads a content for `file`: the source of a hunk
  // without lines.
  bool ReadsContent(const DiffFile& file) const {
    return !file.Binary && !file.Hunks.empty() && HasNoLines(file) &&
           SynthesisSource(file, TypeOf(file), base_);
  }

  // The record without its uploads; `body` is what the stream left of the
  // file's corpus.
  ChangeRecord Classify(const DiffFile& file, Body body) {
    ChangeRecord record;
    record.type = TypeOf(file);
    bool binary = file.Binary;
    if (!binary && !file.Hunks.empty()) {
      const diffHunk& first = file.Hunks.front();
      auto source = SynthesisSource(file, record.type, base_);
      if (body.state == Body::kEmpty && source) {
        // Raw bytes of a binary moved or copied whole (git says nothing
        // about it then) must not become hunk text.
        binary = blobs_.LooksBinaryAt(source->first, source->second);
        if (!binary) {
          bool valid = false;
          body.json =
              JsonString(CorpusOf(blobs_, IsAway(record.type) ? "-" : " ",
                                  source->first, source->second),
                         &valid);
          body.state = valid ? Body::kText : Body::kNotUtf8;
        }
        // Binary content stays for the uploads.
        auto uses = sources_.find(*source);
        if (uses != sources_.end() && --uses->second == 0) {
          if (!binary) blobs_.Forget(*source);
          sources_.erase(uses);
        }
      }
      if (body.state == Body::kNotUtf8) binary = true;
      if (!binary) {
        if (body.state == Body::kEmpty) body.json = "\"\"";
        record.hunk =
            HunkOf(first, record.type, std::move(body.json), body.stored);
      }
    }
    record.fileType = binary ? "3" : "1";
    SetPaths(file, binary, record);
    record.oldMode = file.OldMode;
    record.newMode = file.NewMode;
    if (IsAway(record.type)) record.awayPaths = file.Away;
    return record;
  }

  // Uploads the contents of the binary `records`, several at a time. A
  // content set aside is read back only when it is sent.
  void Finish(std::vector<ChangeRecord*>& records) {
    std::vector<RecordSide> sides;
    for (ChangeRecord* record : records) {
      record->metadata = json::object();
      AddSide(*record, "old", {base_, OriginPath(*record)}, sides);
      AddSide(*record, "new", {head_, record->currentPath}, sides);
    }
    uploadRecordSides(seams_, sides, allocations_);
  }

 private:
  void AddSide(ChangeRecord& record, const char* prefix, BlobKey key,
               std::vector<RecordSide>& sides) {
    if (key.second.empty()) return;
    RecordSide side{&record, prefix, "", {}};
    side.content.name = record.currentPath;
    if (!blobs_.Aside(key)) {
      // In memory: the uploads read it there. Nothing changes the reader
      // while they run.
      const std::string& bytes = blobs_.Read(key.first, key.second);
      if (bytes.empty()) return;
      side.type = getFileMileType(bytes);
      side.content.content = &bytes;
    } else {
      const AsideFacts& facts = *blobs_.AsideFactsOf(key);
      side.type = getFileMileType(facts.head);
      side.content.size = facts.size;
      side.content.hash = facts.sha1;
      side.content.load = [this, key] { return blobs_.Load(key); };
    }
    sides.push_back(std::move(side));
  }

  Seams& seams_;
  BlobReader& blobs_;
  std::string base_, head_;
  std::map<BlobKey, int> sources_;  // records still to come, by source
  EarlyAllocations* allocations_;   // answers asked ahead, or null
};

// The record's key: its path, made distinct when an earlier record holds it
// (a file replaced by a symlink is one deletion and one addition of the same
// path). A path never holds an empty element, so "//" cannot clash with one.
std::string KeyFor(const ChangesText& changes, const std::string& name,
                   FileMode type) {
  if (!changes.contains(name)) return name;
  std::string key = name + "//" + std::to_string(type);
  for (int n = 2; changes.contains(key); ++n) {
    key = name + "//" + std::to_string(type) + "/" + std::to_string(n);
  }
  return key;
}

void AddRecord(ChangesText& changes, const std::string& key,
               ChangeRecord& record) {
  RecordFields fields;
  fields.type = record.type;
  fields.fileType = record.fileType;
  fields.currentPath = record.currentPath;
  fields.oldPath = record.oldPath;
  fields.awayPaths = record.awayPaths ? &*record.awayPaths : nullptr;
  fields.oldMode = record.oldMode;
  fields.newMode = record.newMode;
  fields.metadata = record.metadata.is_null() ? nullptr : &record.metadata;
  changes.Add(key, fields, std::move(record.hunk));
}

// The answers of the small git calls made after the records, asked while
// git writes the diff: they take no input from it, and each would
// otherwise cost a process start after it. A runner that cannot stream (a
// test's stand-in) asks them in order when they are collected.
class LaterAnswers {
 public:
  LaterAnswers(Seams& seams, std::string base)
      : seams_(seams), base_(std::move(base)) {
    if (AsStreaming(seams.processes)) thread_ = std::thread([this] { Ask(); });
  }
  ~LaterAnswers() { Collect(); }
  LaterAnswers(const LaterAnswers&) = delete;
  LaterAnswers& operator=(const LaterAnswers&) = delete;

  void Collect() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!asked_) {
      Ask();
    }
  }

  bool base_ok = false;
  Result<std::string> ref = std::string();
  Result<std::string> url = std::string();

 private:
  void Ask() {
    asked_ = true;
    base_ok = execLocal(seams_, "git rev-parse", {base_}).ok();
    ref = runGit(seams_, {"symbolic-ref", "--quiet", "HEAD"});
    url = runGit(seams_, {"ls-remote", "--get-url", "origin"});
  }

  Seams& seams_;
  std::string base_;
  bool asked_ = false;
  std::thread thread_;
};

// A commit named by its whole SHA-1 or SHA-256 id.
bool IsFullCommitName(const std::string& name) {
  return (name.size() == 40 || name.size() == 64) &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string RemoteOrigin(Seams& seams, const Result<std::string>& url) {
  if (!url.ok()) {
    term::Fatalln(seams, {"repo not found", ErrorText(url.error())});
  }
  std::string text = url.value();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string allocateFiles(Seams& seams, const std::string& name,
                          const std::string& length, const std::string& hash) {
  return fileAllocateApi(
             seams,
             {{"name", name}, {"contentLength", length}, {"contentHash", hash}})
      .filePHID;
}

std::string uploadFiles(Seams& seams, const std::string& name,
                        const std::string& base64) {
  return uploadFileApi(seams, {{"name", name}, {"data_base64", base64}});
}

void uploadFilesForChanges(Seams& seams,
                           const std::vector<ChangeRecord*>& records,
                           EarlyAllocations* allocations) {
  std::vector<RecordSide> sides;
  for (ChangeRecord* record : records) {
    if (record->fileType != "3") continue;
    record->metadata = json::object();
    for (auto [prefix, content] : {std::pair<const char*, const std::string*>{
                                       "old", &record->originFileData},
                                   {"new", &record->currentFileData}}) {
      if (content->empty()) continue;
      RecordSide side{record, prefix, getFileMileType(*content), {}};
      side.content.name = record->currentPath;
      side.content.content = content;
      sides.push_back(std::move(side));
    }
  }
  uploadRecordSides(seams, sides, allocations);
}

// What the records' one git diff run leaves: the parsed sections, each
// file's corpus as JSON text, the contents read on the way, and the small
// answers asked meanwhile.
struct DiffRun {
  DiffRun(Seams& seams, std::string base_in, std::string head_in)
      : base(std::move(base_in)),
        head(std::move(head_in)),
        blobs(seams),
        later(seams, base) {
    blobs.SetBinariesAside(SpillFile());
  }
  const std::string base, head;
  BlobReader blobs;
  LaterAnswers later;
  ChangesText changes;  // the corpora first, as their sections end
  std::vector<Body> bodies;
  bool any_output = false;
  Error run;
  Result<Diff> diff = Diff();
};

namespace {

// Runs the diff of `run`. It is parsed while git writes it: the text is
// never held whole, each file's corpus becomes JSON text as soon as its
// section ends, and the contents the records will need are read meanwhile,
// by the object ids the raw lines before the sections give.
void StreamDiff(Seams& seams, DiffRun& run, const std::atomic<bool>* stop,
                EarlyAllocations* allocations) {
  DiffStream parser;
  {
    std::optional<EarlyReads> reads;
    if (AsStreaming(seams.processes)) reads.emplace(run.blobs, allocations);
    parser.OnRawLine([&](std::string_view line) {
      for (auto& [key, id] : ObjectsOfRawLine(line, run.base, run.head)) {
        run.blobs.Know(key, std::move(id));
      }
    });
    parser.OnFileEnd([&](size_t i, DiffFile& file) {
      if (run.bodies.empty()) run.bodies.reserve(parser.ExpectedFiles());
      if (run.bodies.size() <= i) run.bodies.resize(i + 1);
      run.bodies[i] = TakeBody(file, run.changes);
      if (reads) AskEarly(file, run.base, run.head, *reads);
    });
    run.run = streamLocal(
        seams,
        "git diff --no-ext-diff --no-textconv --no-color --src-prefix=a/ "
        "--dst-prefix=b/ -U32767 -M -C --raw --no-abbrev",
        {run.base, run.head, "--"},
        [&](std::string_view piece) {
          run.any_output = run.any_output || !piece.empty();
          parser.Feed(piece);
        },
        stop);
    run.diff = parser.Finish();
  }
  run.later.Collect();
}

// The early runs still going, so that the end of the process can stop them
// before anything they use is torn down.
std::mutex& LiveRunsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<EarlyDiff*>& LiveRuns() {
  static std::set<EarlyDiff*> runs;
  return runs;
}

}  // namespace

std::unique_ptr<EarlyDiff> EarlyDiff::Start(Seams& seams, std::string base,
                                            std::string head) {
  if (!AsStreaming(seams.processes)) return nullptr;
  std::unique_ptr<EarlyDiff> early(new EarlyDiff());
  {
    std::lock_guard<std::mutex> lock(LiveRunsMutex());
    std::set<EarlyDiff*>& live = LiveRuns();
    static bool hooked = false;
    if (!hooked) {
      hooked = true;
      // Registered once the mutex and the set exist, so it runs before they
      // are destroyed.
      std::atexit([] {
        std::lock_guard<std::mutex> held(LiveRunsMutex());
        for (EarlyDiff* run : LiveRuns()) run->Stop();
      });
    }
    live.insert(early.get());
  }
  EarlyDiff* self = early.get();
  early->thread_ = std::thread([self, &seams, base = std::move(base),
                                head = std::move(head)] {
    // A commit's full name needs no process to resolve; whether it is
    // still HEAD's commit is checked when the result is taken.
    Result<std::string> hash = IsFullCommitName(head)
                                   ? Result<std::string>(head)
                                   : execLocal(seams, "git rev-parse", {head});
    if (!hash.ok() || self->stop_) return;
    auto run = std::make_unique<DiffRun>(seams, base, hash.value());
    StreamDiff(seams, *run, &self->stop_, self->allocations_.get());
    self->run_ = std::move(run);
  });
  return early;
}

EarlyDiff::~EarlyDiff() {
  std::lock_guard<std::mutex> lock(LiveRunsMutex());
  Stop();
  LiveRuns().erase(this);
}

void EarlyDiff::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  allocations_->Stop();
}

void EarlyDiff::AllowCalls(HttpTransport& http, const login::Auth& auth,
                           const Environ& environ) {
  allocations_->Allow(http, auth, environ, kUploadsInFlight);
}

std::unique_ptr<DiffRun> EarlyDiff::Take(const std::string& base,
                                         const std::string& head) {
  if (thread_.joinable()) thread_.join();
  std::unique_ptr<DiffRun> run = std::move(run_);
  // Anything but a clean run of the same range is run again, and its
  // failure told, where the records are built.
  if (!run || stop_ || run->base != base || run->head != head || run->run ||
      !run->any_output || !run->diff.ok()) {
    return nullptr;
  }
  return run;
}

EarlyDiff::EarlyDiff() : allocations_(std::make_unique<EarlyAllocations>()) {}

DiffRecord generateChanges(Seams& seams, information& info,
                           std::unique_ptr<EarlyDiff> early) {
  Result<std::string> head = execLocal(seams, "git rev-parse", {info.Head()});
  if (!head.ok()) term::Fatalln(seams, {kFailed});
  const std::string head_hash = head.value();
  const std::string base = info.BaseCommit();
  // The contents read so far may be asked about now: every question has
  // been answered. `early` stays until the end, to stop those calls.
  if (early) {
    early->AllowCalls(*seams.http, conduitAuth(seams), *seams.environ);
  }
  std::unique_ptr<DiffRun> run = early ? early->Take(base, head_hash) : nullptr;
  EarlyAllocations* allocations = run ? early->allocations() : nullptr;
  if (!run) {
    run = std::make_unique<DiffRun>(seams, base, head_hash);
    StreamDiff(seams, *run, nullptr, nullptr);
  }
  // Nothing runs beside this thread from here on.
  DiffRecord out;
  out.changes = std::move(run->changes);
  RecordBuilder builder(seams, run->blobs, base, head_hash, allocations);
  LaterAnswers& later = run->later;
  std::vector<Body>& bodies = run->bodies;
  Result<Diff>& diff = run->diff;
  if (run->run) term::Fatalln(seams, {kFailed});
  if (!run->any_output) {
    term::Warningln(seams, {kNoChanges});
    seams.exiter->Exit(0);
  }
  if (!diff.ok()) term::Fatalln(seams, {kFailed});

  {
    std::vector<DiffFile> files = std::move(diff->Files);
    const std::vector<size_t> order = MergeLateCopySources(files);
    bodies.resize(files.size());
    builder.PrefetchContents(files, order);
    // Text records are written at once; binary ones wait for their
    // uploads, which all go through one pool of calls (their contents are
    // in memory by then anyway).
    std::vector<ChangeRecord> binaries;
    std::vector<std::string> binary_keys;
    for (size_t k = 0; k < order.size(); ++k) {
      DiffFile& file = files[order[k]];
      ChangeRecord record = builder.Classify(file, std::move(bodies[order[k]]));
      std::string key = KeyFor(out.changes, NameOf(file), record.type);
      if (record.fileType == "3") {
        out.changes.Reserve(key);
        binaries.push_back(std::move(record));
        binary_keys.push_back(std::move(key));
      } else {
        AddRecord(out.changes, key, record);
      }
      // Each file holds its memory only until its record is built.
      file = DiffFile();
    }
    std::vector<DiffFile>().swap(files);
    std::vector<Body>().swap(bodies);
    builder.PrefetchSides(binaries);
    std::vector<ChangeRecord*> pending;
    for (ChangeRecord& record : binaries) pending.push_back(&record);
    builder.Finish(pending);
    for (size_t b = 0; b < binaries.size(); ++b) {
      AddRecord(out.changes, binary_keys[b], binaries[b]);
      binaries[b] = ChangeRecord();
    }
  }

  if (!later.base_ok) term::Fatalln(seams, {"failed to generate change"});
  if (!later.ref.ok()) {
    term::Fatalln(seams, {kFailed, ErrorText(later.ref.error())});
  }
  std::string branch = DropOneNewline(later.ref.value());
  branch = branch.substr(branch.rfind('/') + 1);

  Params& p = out.params;
  p["sourceMachine"] = "pc";
  p["sourcePath"] = info.workingDirectory;
  p["branch"] = branch;
  p["bookmark"] = std::nullopt;
  p["sourceControlSystem"] = info.workingCopy["vcsType"];
  p["sourceControlPath"] = std::nullopt;
  p["sourceControlBaseRevision"] = base;
  p["creationMethod"] = "quorin";
  p["lintStatus"] = "none";
  p["unitStatus"] = "none";
  std::vector<RepoInfo> repos = repositoryQueryApi(
      seams, {{"remoteURIs[]", RemoteOrigin(seams, later.url)}});
  if (!repos.empty()) p["repositoryPHID"] = repos.front().phid;
  return out;
}

}  // namespace quorin::review
