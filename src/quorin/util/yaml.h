#pragma once

// YAML as the program reads and writes settings files: read into JSON
// values, written from JSON values in block style with every mapping's keys
// sorted and list items level with their key (kubectl's own layout).

#include <nlohmann/json.hpp>
#include <string>

#include "quorin/util/error.h"

namespace quorin::util {

// One YAML document as JSON. Quoted scalars stay strings; plain ones become
// null, true/false, integers or floats when they read as such. An empty
// document gives an empty object.
Result<nlohmann::json> YamlToJson(const std::string& text);

// `value` as a YAML document ending in a newline. Strings that would read
// back as anything else (numbers, booleans, null, indicators) are written
// double-quoted; empty lists and maps as [] and {}.
std::string JsonToYaml(const nlohmann::json& value);

}  // namespace quorin::util
