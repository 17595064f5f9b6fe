#include "quorin/review/patch_text.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "quorin/review/diff_parser.h"
#include "quorin/review/hunk_splitter.h"
#include "quorin/term/printer.h"

namespace quorin::review {
namespace {

constexpr const char* kAdded = "1";
constexpr const char* kChanged = "2";
constexpr const char* kDeleted = "3";
constexpr const char* kMovedAway = "4";
constexpr const char* kCopiedAway = "5";
constexpr const char* kMovedHere = "6";
constexpr const char* kCopiedHere = "7";
constexpr const char* kMultiCopy = "8";

bool IsBinary(const Change& change) {
  return change.FileType == "2" || change.FileType == "3";
}

// A mode given as "" says as little as no mode at all; git needs one.
std::string ModeOrDefault(const std::optional<std::string>& mode) {
  return mode && !mode->empty() ? *mode : "100644";
}

bool IsSource(const Change& change) {
  return change.Type == kMovedAway || change.Type == kCopiedAway ||
         change.Type == kMultiCopy;
}

bool HasSide(const Change& change, const char* inline_key,
             const char* phid_key) {
  return !MetadataText(change, inline_key).value_or("").empty() ||
         !MetadataText(change, phid_key).value_or("").empty();
}

bool HasOldSide(const Change& change) {
  return HasSide(change, "originFileData", "old:binary-phid");
}

// A binary file moved or copied keeps its old side (the old content's PHID,
// size and type) on its source record, as Phabricator's model and arcanist
// have it; the arriving record carries the new side. Each arriving binary
// record without an old side of its own takes its source's, before the
// sources are dropped.
void OldSidesFromSources(std::vector<Change>& changes) {
  std::map<std::string, std::size_t> sources;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (IsSource(changes[i])) sources.emplace(changes[i].CurrentPath, i);
  }
  for (Change& change : changes) {
    if ((change.Type != kMovedHere && change.Type != kCopiedHere) ||
        !IsBinary(change) || HasOldSide(change)) {
      continue;
    }
    auto source = sources.find(change.OldPath);
    if (source == sources.end()) continue;
    const Change& from = changes[source->second];
    if (!from.Metadata) continue;
    if (!change.Metadata) change.Metadata.emplace();
    for (const auto& [key, value] : *from.Metadata) {
      if (key.rfind("old:", 0) == 0 || key == "originFileData") {
        (*change.Metadata)[key] = value;
      }
    }
  }
}

// The old side of a binary change that has one but was sent none: read
// from the diff's base commit (see kBaseSidePrefix). Runs after
// OldSidesFromSources.
void OldSidesFromBase(std::vector<Change>& changes) {
  for (Change& change : changes) {
    const std::string& type = change.Type;
    const bool has_old_file = type == kChanged || type == kDeleted ||
                              type == kMovedHere || type == kCopiedHere;
    if (!has_old_file || !IsBinary(change) || HasOldSide(change) ||
        !change.Metadata) {
      continue;
    }
    const std::string path =
        change.OldPath.empty() ? change.CurrentPath : change.OldPath;
    (*change.Metadata)["old:binary-phid"] =
        nlohmann::json(kBaseSidePrefix + path).dump();
  }
}

// A multicopy (a source moved and copied away) becomes one of its copies
// turned into the move, and is then dropped. Fails when it has no copy.
bool DecomposeMulticopies(std::vector<Change>& changes) {
  std::vector<bool> drop(changes.size(), false);
  for (std::size_t m = 0; m < changes.size(); ++m) {
    if (changes[m].Type != kMultiCopy) continue;
    auto copy = std::find_if(changes.begin(), changes.end(), [&](auto& c) {
      return c.Type == kCopiedHere && c.OldPath == changes[m].CurrentPath;
    });
    if (copy == changes.end()) return false;
    copy->Type = kMovedHere;
    drop[m] = true;
  }
  std::vector<Change> kept;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(changes[i]));
  }
  changes = std::move(kept);
  return true;
}

std::string DeletedPath(const Change& change) {
  return change.OldPath.empty() ? change.CurrentPath : change.OldPath;
}

bool CreatesPath(const Change& change, const std::string& path) {
  return (change.Type == kAdded || change.Type == kMovedHere ||
          change.Type == kCopiedHere) &&
         change.CurrentPath == path;
}

// git apply refuses to create a path that a later section deletes (a file
// replaced by a symlink is one deletion and one addition of the same path),
// so such a deletion moves up to just before the first creation.
void DeletionsBeforeCreations(std::vector<Change>& changes) {
  for (std::size_t d = 0; d < changes.size(); ++d) {
    if (changes[d].Type != kDeleted) continue;
    const std::string path = DeletedPath(changes[d]);
    for (std::size_t a = 0; a < d; ++a) {
      if (CreatesPath(changes[a], path)) {
        std::rotate(changes.begin() + a, changes.begin() + d,
                    changes.begin() + d + 1);
        break;
      }
    }
  }
}

// The old and current paths git is told about. A file that exists on both
// sides under one name (a change, the source of a copy) takes the name it
// has; an added file has no old path and a deleted one no current path.
struct Paths {
  std::string old_path, cur_path;
};

Paths PathsOf(const Change& change) {
  Paths p{change.OldPath, change.CurrentPath};
  const std::string& type = change.Type;
  if (type == kAdded) {
    if (p.cur_path.empty()) p.cur_path = p.old_path;
    p.old_path.clear();
  } else if (type == kDeleted || type == kMultiCopy) {
    if (p.old_path.empty()) p.old_path = p.cur_path;
    p.cur_path.clear();
  } else if (type == kChanged || type == kCopiedAway) {
    if (p.old_path.empty()) p.old_path = p.cur_path;
    if (p.cur_path.empty()) p.cur_path = p.old_path;
  }
  return p;
}

// The server lists the whole content of a copy's source as removed lines
// (for a binary file: as new content from nothing). That describes the
// source; it is not a change to it, and the source stays as it is.
bool OnlyDescribesSource(const Change& change) {
  if (IsBinary(change)) {
    // The source carries its old side for its copies; only a new side that
    // differs from it is an edit of the source.
    if (!HasOldSide(change) ||
        !HasSide(change, "currentFileData", "new:binary-phid")) {
      return true;
    }
    const auto old_phid = MetadataText(change, "old:binary-phid");
    const auto new_phid = MetadataText(change, "new:binary-phid");
    const auto old_data = MetadataText(change, "originFileData");
    const auto new_data = MetadataText(change, "currentFileData");
    return (old_phid && !old_phid->empty() && old_phid == new_phid) ||
           (old_data && !old_data->empty() && old_data == new_data);
  }
  for (const Hunk& hunk : change.Hunks) {
    for (const std::string& line : phutil_split_lines(hunk.Corpus)) {
      if (line[0] == ' ' || line[0] == '+') return false;
    }
  }
  return true;
}

// One file's part of the patch, or "" when there is nothing git could apply
// (a bare "diff --git" line makes git apply fail).
std::string Section(Seams& seams, const Change& change,
                    const BlobFetcher& fetch) {
  const std::string& type = change.Type;
  if (type == kMovedAway) return "";  // the move is told by its "6" change
  const std::string old_mode = ModeOrDefault(change.OldFileMode);
  const std::string new_mode = ModeOrDefault(change.NewFileMode);
  const bool binary = IsBinary(change);

  std::string body;
  if (type == kCopiedAway && OnlyDescribesSource(change)) {
    body = "";
  } else if (binary) {
    body = buildBinaryChange(seams, change, fetch);
  } else {
    auto text = buildHunkChanges(change.Hunks);
    if (!text.ok()) term::Fatalln(seams, {"Patch failed"});
    body = std::move(text).value();
  }

  const Paths p = PathsOf(change);
  // Names are quoted as git writes them, or git apply misreads a path with
  // a tab, a quote or bytes outside ASCII.
  const std::string old_index =
      QuoteGitPath("a/" + (p.old_path.empty() ? p.cur_path : p.old_path));
  const std::string old_target =
      p.old_path.empty() ? "/dev/null" : QuoteGitPath("a/" + p.old_path);
  const std::string cur_index =
      QuoteGitPath("b/" + (p.cur_path.empty() ? p.old_path : p.cur_path));
  const std::string cur_target =
      p.cur_path.empty() ? "/dev/null" : QuoteGitPath("b/" + p.cur_path);

  std::string lines;
  if (type == kAdded) lines += "new file mode " + new_mode + "\n";
  if ((type == kCopiedHere || type == kMovedHere || type == kCopiedAway ||
       type == kChanged) &&
      old_mode != new_mode) {
    lines += "old mode " + old_mode + "\n";
    lines += "new mode " + new_mode + "\n";
  }
  if (type == kCopiedHere) {
    lines += "copy from " + QuoteGitPath(p.old_path) + "\n";
    lines += "copy to " + QuoteGitPath(p.cur_path) + "\n";
  } else if (type == kMovedHere) {
    lines += "rename from " + QuoteGitPath(p.old_path) + "\n";
    lines += "rename to " + QuoteGitPath(p.cur_path) + "\n";
  } else if (type == kDeleted || type == kMultiCopy) {
    // Always written: without it (and without hunks) an empty file's
    // deletion would be a bare header and be lost.
    lines += "deleted file mode " + old_mode + "\n";
  }
  if (!body.empty()) {
    if (!binary) {
      lines += "--- " + old_target + "\n";
      lines += "+++ " + cur_target + "\n";
    }
    lines += body;
  }
  if (lines.empty()) return "";
  return "diff --git " + old_index + " " + cur_index + "\n" + lines;
}

}  // namespace

std::string BuildPatch(Seams& seams, std::vector<Change> changes,
                       const BlobFetcher& fetch) {
  OldSidesFromSources(changes);
  OldSidesFromBase(changes);
  if (!DecomposeMulticopies(changes)) {
    term::Fatalln(
        seams,
        {"Failed to decompose multicopy changeset in order to generate diff."});
  }
  DeletionsBeforeCreations(changes);
  std::string patch;
  for (const Change& change : changes) patch += Section(seams, change, fetch);
  return patch;
}

}  // namespace quorin::review
