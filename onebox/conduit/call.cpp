#include "onebox/conduit/call.h"

#include <string_view>
#include <unordered_map>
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

// ordered_json finds a member by a linear search, which made a form of n
// fields cost n^2. Members are found through this index instead, keyed by
// the address of the member storage (stable while its node moves) and
// appended straight to that storage.
class MemberIndex {
 public:
  Json* Member(Json* node, const std::string& name) {
    if (!node->is_object()) {
      *node = Json::object();
      // A fresh map may reuse the address of one freed earlier.
      positions_.erase(&node->get_ref<Json::object_t&>());
    }
    Json::object_t& members = node->get_ref<Json::object_t&>();
    auto [found, added] =
        positions_[&members].try_emplace(name, members.size());
    if (added) members.emplace_back(name, nullptr);
    return &(members.begin() + static_cast<std::ptrdiff_t>(found->second))
                ->second;
  }

 private:
  std::unordered_map<const Json::object_t*,
                     std::unordered_map<std::string, size_t>>
      positions_;
};

void Insert(Json* root, const std::vector<std::string>& path,
            const std::string& value, MemberIndex& index) {
  Json* node = root;
  for (const std::string& segment : path) {
    if (segment.empty()) {
      if (!node->is_array()) *node = Json::array();
      node->push_back(nullptr);
      node = &node->back();
    } else {
      node = index.Member(node, segment);
    }
  }
  *node = value;
}

// Maps keyed "0".."n-1" in that order are lists, as PHP encodes them. The
// depth is bounded by kMaxKeyDepth.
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

// nlohmann's sorted json finds members in log n, the ordered one in n; the
// parameters are parsed sorted, then moved member by member (depth bounded
// by kMaxJsonDepth).
Json ToOrdered(nlohmann::json&& value) {
  if (value.is_object()) {
    Json object = Json::object();
    auto& members = object.get_ref<Json::object_t&>();
    members.reserve(value.size());
    for (auto& [key, item] : value.items()) {
      members.emplace_back(key, ToOrdered(std::move(item)));
    }
    return object;
  }
  if (value.is_array()) {
    Json array = Json::array();
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(value.size());
    for (auto& item : value) items.push_back(ToOrdered(std::move(item)));
    return array;
  }
  return Json(std::move(value));
}

std::optional<Json> ParseJsonParams(const std::string& text) {
  bool too_deep = false;
  nlohmann::json parsed = nlohmann::json::parse(
      text,
      [&too_deep](int depth, nlohmann::json::parse_event_t event,
                  nlohmann::json&) {
        if (static_cast<size_t>(depth) > kMaxJsonDepth) too_deep = true;
        // Nothing deeper than the bound is kept in memory.
        return !too_deep || event == nlohmann::json::parse_event_t::key;
      },
      /*allow_exceptions=*/false);
  if (too_deep || parsed.is_discarded()) return std::nullopt;
  return ToOrdered(std::move(parsed));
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
  if (json_params == nullptr) {
    call.params_from_fields = true;
    return call;
  }

  std::optional<Json> params = ParseJsonParams(*json_params);
  if (!params.has_value()) return std::nullopt;
  // PHP encodes an empty map as [].
  if (params->is_array() && params->empty()) *params = Json::object();
  if (!params->is_object()) return std::nullopt;
  auto metadata = params->find(kMetadataKey);
  if (metadata != params->end()) {
    if (metadata->is_object()) {
      auto token = metadata->find("token");
      if (token != metadata->end() && token->is_string()) {
        call.token = token->get<std::string>();
      }
    }
    params->erase(metadata);
  }
  call.params = std::move(*params);
  return call;
}

bool ReadFormParams(const FormFields& fields, ConduitCall* call) {
  MemberIndex index;
  call->params = Json::object();
  for (const auto& [name, value] : fields) {
    if (name.empty() || name == kTokenField || name == kOutputField ||
        name == kMetadataKey) {
      continue;
    }
    std::vector<std::string> path = SplitKey(name);
    if (path.size() > kMaxKeyDepth + 1) return false;
    Insert(&call->params, path, value, index);
  }
  // The top level stays the parameter object even when its names are digits.
  for (auto& [name, value] : call->params.items()) ListsFromIndexedMaps(value);
  call->params_from_fields = false;
  return true;
}

}  // namespace onebox::conduit
