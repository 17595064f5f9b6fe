#pragma once

// YAML as the program reads and writes settings files: read into JSON
// values, written from JSON values in block style with every mapping's keys
// sorted and list items level with their key (kubectl's own layout).

#include <nlohmann/json.hpp>
#include <string>

#include "quorin/util/error.h"

namespace quorin::util {

struct YamlReadOptions {
  // Scalars whose JSON value would not be written back as the same text
  // ("yes", "010", "1e3", ".inf", tagged ones) are kept as YamlText, so a
  // file that is read and written again keeps their text, and with it the
  // meaning every YAML reader (1.1 or 1.2) gives them.
  bool keep_scalar_text = false;
};

// One YAML document as JSON. Quoted scalars stay strings; plain ones become
// null, true/false, integers or floats when they read as such. An empty
// document gives an empty object. A document nested deeper than 100 levels,
// or whose aliases expand to far more nodes than its text holds, is an error.
Result<nlohmann::json> YamlToJson(const std::string& text,
                                  const YamlReadOptions& options = {});

// `value` as a YAML document ending in a newline. Strings that would read
// back as anything else (numbers, booleans, null, indicators, merge keys)
// are written double-quoted, bytes beyond ASCII as they are; empty lists
// and maps as [] and {}; YamlText as its text; a key too long for the
// implicit form in the explicit "? key" form.
std::string JsonToYaml(const nlohmann::json& value);

// A scalar kept with the text the file gave it (see YamlReadOptions).
nlohmann::json MakeYamlText(const std::string& text);
bool IsYamlText(const nlohmann::json& value);
std::string YamlText(const nlohmann::json& value);

// True for JSON true and for the YAML 1.1 spellings of true (yes, on, y...)
// kept as YamlText, as kubectl reads them.
bool IsYamlTrue(const nlohmann::json& value);

}  // namespace quorin::util
