#include "onebox/conduit/call.h"

#include <vector>

namespace onebox::conduit {
namespace {

constexpr char kTokenField[] = "api.token";
constexpr char kParamsField[] = "params";
constexpr char kMetadataKey[] = "__conduit__";
constexpr char kOutputField[] = "output";

// "a[b][]" -> {"a", "b", ""}. A key whose brackets do not pair up is one
// plain name, as PHP treats it.
std::vector<std::string> SplitKey(const std::string& key) {
  size_t open = key.find('[');
  if (open == std::string::npos || open == 0) return {key};
  std::vector<std::string> path = {key.substr(0, open)};
  size_t pos = open;
  while (pos < key.size()) {
    if (key[pos] != '[') return {key};
    size_t close = key.find(']', pos);
    if (close == std::string::npos) return {key};
    path.push_back(key.substr(pos + 1, close - pos - 1));
    pos = close + 1;
  }
  return path;
}

void Insert(Json& node, const std::vector<std::string>& path, size_t depth,
            const std::string& value) {
  if (depth == path.size()) {
    node = value;
    return;
  }
  const std::string& segment = path[depth];
  if (segment.empty()) {
    if (!node.is_array()) node = Json::array();
    node.push_back(nullptr);
    Insert(node.back(), path, depth + 1, value);
    return;
  }
  if (!node.is_object()) node = Json::object();
  Insert(node[segment], path, depth + 1, value);
}

// Maps keyed "0".."n-1" in that order are lists, as PHP encodes them.
void ListsFromIndexedMaps(Json& node) {
  if (node.is_array()) {
    for (Json& item : node) ListsFromIndexedMaps(item);
    return;
  }
  if (!node.is_object()) return;
  bool indexed = !node.empty();
  size_t expected = 0;
  for (auto& [key, item] : node.items()) {
    ListsFromIndexedMaps(item);
    if (key != std::to_string(expected++)) indexed = false;
  }
  if (!indexed) return;
  Json list = Json::array();
  for (Json& item : node) list.push_back(std::move(item));
  node = std::move(list);
}

}  // namespace

std::optional<ConduitCall> ReadConduitCall(const FormFields& fields) {
  ConduitCall call;
  const std::string* json_params = nullptr;
  for (const auto& [name, value] : fields) {
    if (name == kTokenField) {
      if (!call.token.has_value()) call.token = value;
    } else if (name == kParamsField) {
      json_params = &value;
    }
  }

  if (json_params != nullptr) {
    Json params =
        Json::parse(*json_params, nullptr, /*allow_exceptions=*/false);
    // PHP encodes an empty map as [].
    if (params.is_array() && params.empty()) params = Json::object();
    if (!params.is_object()) return std::nullopt;
    auto metadata = params.find(kMetadataKey);
    if (metadata != params.end()) {
      if (metadata->is_object()) {
        auto token = metadata->find("token");
        if (token != metadata->end() && token->is_string()) {
          call.token = token->get<std::string>();
        }
      }
      params.erase(metadata);
    }
    call.params = std::move(params);
    return call;
  }

  for (const auto& [name, value] : fields) {
    if (name.empty() || name == kTokenField || name == kOutputField ||
        name == kMetadataKey) {
      continue;
    }
    Insert(call.params, SplitKey(name), 0, value);
  }
  // The top level stays the parameter object even when its names are digits.
  for (auto& [name, value] : call.params.items()) ListsFromIndexedMaps(value);
  return call;
}

}  // namespace onebox::conduit
