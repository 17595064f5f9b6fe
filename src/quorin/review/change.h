#pragma once

// A Differential change record as the review server gives it back
// (differential.querydiffs): one file's paths, change type, modes, binary
// metadata and hunks. `git patch` turns a list of these into patch text.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quorin/util/error.h"

namespace quorin::review {

struct Hunk {
  std::string OldOffset, NewOffset, OldLength, NewLength, AddLines, DelLines,
      Corpus;
};

struct Change {
  std::string ID, OldPath, CurrentPath;
  std::vector<std::string> AwayPaths;
  std::string Type, FileType, AddLines, DelLines;
  // "unix:filemode" of oldProperties/newProperties; nullopt when absent
  // (properties not an object or no such member). Present-but-empty is "".
  std::optional<std::string> OldFileMode, NewFileMode;
  // "metadata" when it is a JSON object: its members as JSON text so that
  // nothing is lost; nullopt when metadata is not an object.
  std::optional<std::map<std::string, std::string>> Metadata;
  std::vector<Hunk> Hunks;
};

// Decodes one change as the server answers it. Texts are read leniently, as
// the server sends them: a JSON number where a text is expected becomes its
// decimal text and null becomes "". Anything else mismatched is an error.
Result<Change> DecodeChange(const nlohmann::json& value);

// The metadata member `key` when it is a JSON string; nullopt otherwise.
std::optional<std::string> MetadataText(const Change& change,
                                        const std::string& key);

}  // namespace quorin::review
