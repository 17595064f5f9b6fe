#include "quorin/review/change_records.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <set>
#include <thread>
#include <unordered_map>

#include "quorin/review/binary_literal.h"
#include "quorin/review/binary_uploads.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/mime_sniff.h"
#include "quorin/term/printer.h"
#include "quorin/util/strings.h"

namespace quorin::review {
namespace {

using nlohmann::json;

constexpr const char* kFailed = "failed to generate changes";
constexpr const char* kNoChanges =
    "No changes found. (Did you specify the wrong commit range?)";
// git judges content binary by a NUL byte among its first 8000 bytes.
constexpr size_t kBinaryProbeLength = 8000;

bool IsAway(FileMode mode) {
  return mode == kFileMovedAway || mode == kFileCopiedAway ||
         mode == kFileMultiCopy;
}
bool IsHere(FileMode mode) {
  return mode == kFileMovedHere || mode == kFileCopiedHere;
}

bool LooksBinary(const std::string& content) {
  return content.find('\0', 0) < kBinaryProbeLength;
}

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF): what
// a JSON text may carry.
bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n || at(i + 1) < lo || at(i + 1) > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A copy whose source git lists after the copy: the parser synthesized a
// source record, and the source's own section (its edit) comes later. Both
// describe one file; the edit takes over the copy's role so that neither
// record is lost.
std::vector<DiffFile> MergeLateCopySources(std::vector<DiffFile> files) {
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
  std::vector<DiffFile> out;
  out.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(files[i]));
  }
  return out;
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

// `hunk` as DiffStream gives it: its lines in `Text`.
json HunkJson(const diffHunk& hunk, FileMode type, std::string corpus) {
  DefaultOffsets defaults = OffsetsFor(type);
  const int64_t modified = hunk.Text.ModifyLines;
  json h = json::object();
  h["oldOffset"] =
      hunk.OldOffset.empty() ? defaults.old_offset : hunk.OldOffset;
  h["newOffset"] =
      hunk.NewOffset.empty() ? defaults.new_offset : hunk.NewOffset;
  h["oldLength"] = std::to_string(hunk.OrigRange.Length);
  h["newLength"] = std::to_string(hunk.NewRange.Length);
  h["addLines"] = modified - hunk.Text.OrigLines;
  h["delLines"] = modified - hunk.Text.NewLines;
  h["isMissingOldNewline"] = false;
  h["isMissingNewNewline"] = false;
  h["corpus"] = std::move(corpus);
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

class RecordBuilder {
 public:
  RecordBuilder(Seams& seams, BlobReader& blobs, std::string base,
                std::string head)
      : seams_(seams),
        blobs_(blobs),
        base_(std::move(base)),
        head_(std::move(head)) {}

  // Reads, with one git process, the contents known to be needed: the
  // sources of hunks without lines and both sides of binary files.
  void PrefetchKnown(const std::vector<DiffFile>& files) {
    std::vector<BlobKey> keys;
    for (const DiffFile& file : files) {
      ChangeRecord record;
      record.type = TypeOf(file);
      if (file.Binary) {
        SetPaths(file, true, record);
        AddSides(record, keys);
      } else if (auto source = SynthesisSource(file, record.type, base_);
                 source && (file.Hunks.empty() || HasNoLines(file))) {
        keys.push_back(*source);
      }
    }
    blobs_.Prefetch(keys);
  }

  // Reads the sides of the records that turned out binary after all (a
  // second process, and only when there are such records).
  void PrefetchSides(const std::vector<ChangeRecord>& records) {
    std::vector<BlobKey> keys;
    for (const ChangeRecord& record : records) {
      if (record.fileType == "3") AddSides(record, keys);
    }
    blobs_.Prefetch(keys);
  }

  // Whether Classify reads a content for `file`: the source of a hunk
  // without lines.
  bool ReadsContent(const DiffFile& file) const {
    return !file.Binary && !file.Hunks.empty() && HasNoLines(file) &&
           SynthesisSource(file, TypeOf(file), base_);
  }

  // The record without its uploads.
  ChangeRecord Classify(DiffFile& file) {
    ChangeRecord record;
    record.type = TypeOf(file);
    bool binary = file.Binary;
    std::optional<json> hunk;
    if (!binary && !file.Hunks.empty()) {
      diffHunk& first = file.Hunks.front();
      std::string corpus = std::move(first.Text.Corpus);
      auto source = SynthesisSource(file, record.type, base_);
      if (corpus.empty() && source) {
        // Raw bytes of a binary moved or copied whole (git says nothing
        // about it then) must not become hunk text.
        binary = LooksBinary(blobs_.Read(source->first, source->second));
        if (!binary) {
          corpus = CorpusOf(blobs_, IsAway(record.type) ? "-" : " ",
                            source->first, source->second);
        }
      }
      // A JSON text carries only UTF-8; other text travels as binary.
      if (!binary && !IsValidUtf8(corpus)) binary = true;
      if (!binary) hunk = HunkJson(first, record.type, std::move(corpus));
    }
    if (hunk) record.hunks.push_back(std::move(*hunk));
    record.fileType = binary ? "3" : "1";
    SetPaths(file, binary, record);
    record.oldMode = file.OldMode;
    record.newMode = file.NewMode;
    if (IsAway(record.type)) record.awayPaths = file.Away;
    return record;
  }

  // Uploads the contents of the binary records among `records`, several at
  // a time.
  void Finish(std::vector<ChangeRecord>& records, size_t begin, size_t end) {
    std::vector<ChangeRecord*> binaries;
    for (size_t i = begin; i < end; ++i) {
      if (records[i].fileType != "3") continue;
      loadSyntheticData(records[i]);
      binaries.push_back(&records[i]);
    }
    uploadFilesForChanges(seams_, binaries);
    // Cleared with their memory: every binary record's contents together
    // would otherwise stay until the last record is done.
    for (ChangeRecord* record : binaries) {
      std::string().swap(record->originFileData);
      std::string().swap(record->currentFileData);
    }
  }

 private:
  void loadSyntheticData(ChangeRecord& record) {
    record.currentFileData =
        getFileDataAtRevision(blobs_, record.currentPath, head_);
    record.originFileData =
        getFileDataAtRevision(blobs_, OriginPath(record), base_);
  }

  // Where the old side of a binary record is read at the base. A move or a
  // copy keeps its old side on the source record (moved away, copied away,
  // several places), as Phabricator's model and arcanist have it: the
  // source is read under its own path, and the arriving record has none.
  static std::string OriginPath(const ChangeRecord& record) {
    if (IsHere(record.type)) return "";
    if (IsAway(record.type) && record.oldPath.empty()) {
      return record.currentPath;
    }
    return record.oldPath;
  }

  void AddSides(const ChangeRecord& record, std::vector<BlobKey>& keys) {
    keys.push_back({head_, record.currentPath});
    keys.push_back({base_, OriginPath(record)});
  }

  Seams& seams_;
  BlobReader& blobs_;
  std::string base_, head_;
};

// The record's key: its path, made distinct when an earlier record holds it
// (a file replaced by a symlink is one deletion and one addition of the same
// path). A path never holds an empty element, so "//" cannot clash with one.
std::string KeyFor(const json& changes, const std::string& name,
                   FileMode type) {
  if (!changes.contains(name)) return name;
  std::string key = name + "//" + std::to_string(type);
  for (int n = 2; changes.contains(key); ++n) {
    key = name + "//" + std::to_string(type) + "/" + std::to_string(n);
  }
  return key;
}

std::string RemoteOrigin(Seams& seams) {
  Result<std::string> url = runGit(seams, {"ls-remote", "--get-url", "origin"});
  if (!url.ok()) {
    term::Fatalln(seams, {"repo not found", ErrorText(url.error())});
  }
  std::string text = std::move(url).value();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

json ChangeRecord::ToJson() const {
  json out = json::object();
  out["type"] = std::to_string(type);
  out["fileType"] = fileType;
  out["currentPath"] = currentPath;
  out["oldPath"] = oldPath;
  out["awayPaths"] = awayPaths ? json(*awayPaths) : json(nullptr);
  out["commitHash"] = "";
  out["hunks"] = hunks;
  out["metadata"] = metadata;
  out["oldProperties"] = json::object();
  if (!oldMode.empty()) out["oldProperties"]["unix:filemode"] = oldMode;
  out["newProperties"] = json::object();
  if (!newMode.empty()) out["newProperties"]["unix:filemode"] = newMode;
  return out;
}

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
                           const std::vector<ChangeRecord*>& records) {
  struct Side {
    ChangeRecord* record;
    std::string prefix;
    size_t size;
    std::string type;
  };
  std::vector<Side> sides;
  std::vector<BinaryContent> contents;
  for (ChangeRecord* record : records) {
    if (record->fileType != "3") continue;
    record->metadata = json::object();
    for (auto [prefix, content] : {std::pair<const char*, const std::string*>{
                                       "old", &record->originFileData},
                                   {"new", &record->currentFileData}}) {
      if (content->empty()) continue;
      std::string type = getFileMileType(*content);
      if (type.find("image") != std::string::npos) record->fileType = "2";
      sides.push_back({record, prefix, content->size(), std::move(type)});
      contents.push_back({record->currentPath, content});
    }
  }
  const std::vector<std::string> phids = uploadBinaryContents(seams, contents);
  for (size_t i = 0; i < sides.size(); ++i) {
    json& metadata = sides[i].record->metadata;
    metadata[sides[i].prefix + ":file:size"] = sides[i].size;
    metadata[sides[i].prefix + ":file:mime-type"] = sides[i].type;
    metadata[sides[i].prefix + ":binary-phid"] = phids[i];
  }
}

DiffRecord generateChanges(Seams& seams, information& info) {
  Result<std::string> head = execLocal(seams, "git rev-parse", {info.Head()});
  if (!head.ok()) term::Fatalln(seams, {kFailed});
  const std::string head_hash = head.value();
  const std::string base = info.BaseCommit();
  // The diff is parsed while git writes it: the text is never held whole,
  // and the parse costs next to nothing beyond git's own time.
  DiffStream parser;
  bool any_output = false;
  Error run = streamLocal(
      seams,
      "git diff --no-ext-diff --no-textconv --no-color --src-prefix=a/ "
      "--dst-prefix=b/ -U32767 -M -C",
      {base, head_hash, "--"}, [&](std::string_view piece) {
        any_output = any_output || !piece.empty();
        parser.Feed(piece);
      });
  if (run) term::Fatalln(seams, {kFailed});
  Result<Diff> diff = parser.Finish();
  if (!any_output) {
    term::Warningln(seams, {kNoChanges});
    seams.exiter->Exit(0);
  }
  if (!diff.ok()) term::Fatalln(seams, {kFailed});

  DiffRecord out;
  {
    std::vector<DiffFile> files = MergeLateCopySources(std::move(diff->Files));
    BlobReader blobs(seams);
    RecordBuilder builder(seams, blobs, base, head_hash);
    std::vector<ChangeRecord> records(files.size());
    // git reads the contents that are known to be needed while the records
    // that need none are built here; only this side touches `blobs` and
    // runs processes until the two meet.
    // A fatal end there (an exiter that throws, in tests) resumes here.
    std::exception_ptr failure;
    std::thread prefetch([&] {
      try {
        builder.PrefetchKnown(files);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    for (size_t i = 0; i < files.size(); ++i) {
      if (!builder.ReadsContent(files[i])) {
        records[i] = builder.Classify(files[i]);
      }
    }
    prefetch.join();
    if (failure) std::rethrow_exception(failure);
    for (size_t i = 0; i < files.size(); ++i) {
      if (builder.ReadsContent(files[i])) {
        records[i] = builder.Classify(files[i]);
      }
    }
    builder.PrefetchSides(records);
    // Binary contents go up a window of records at a time: the window
    // bounds how many contents are held at once.
    constexpr size_t kUploadWindow = 32;
    for (size_t i = 0; i < files.size(); ++i) {
      if (i % kUploadWindow == 0) {
        builder.Finish(records, i, std::min(files.size(), i + kUploadWindow));
      }
      std::string key = KeyFor(out.changes, NameOf(files[i]), records[i].type);
      // The hunk's corpus is moved, not copied, into the record sent.
      json hunks = std::move(records[i].hunks);
      json record = records[i].ToJson();
      record["hunks"] = std::move(hunks);
      out.changes[key] = std::move(record);
    }
  }

  if (!execLocal(seams, "git rev-parse", {base}).ok()) {
    term::Fatalln(seams, {"failed to generate change"});
  }
  Result<std::string> ref = runGit(seams, {"symbolic-ref", "--quiet", "HEAD"});
  if (!ref.ok()) term::Fatalln(seams, {kFailed, ErrorText(ref.error())});
  std::string branch = DropOneNewline(ref.value());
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
  std::vector<RepoInfo> repos =
      repositoryQueryApi(seams, {{"remoteURIs[]", RemoteOrigin(seams)}});
  if (!repos.empty()) p["repositoryPHID"] = repos.front().phid;
  return out;
}

}  // namespace quorin::review
