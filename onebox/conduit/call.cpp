#include "onebox/conduit/call.h"

#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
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

template <typename Value>
void Insert(Json* root, const std::vector<std::string>& path, Value&& value,
            MemberIndex& index) {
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
  *node = std::forward<Value>(value);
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

// Builds the "params" JSON in the order it was written (methods answer in
// the order clients sent, e.g. change records) while finding a repeated
// member through a hash index: ordered_json's own parser looks members up
// linearly, n^2 for an object of n members. Refuses nesting deeper than
// kMaxJsonDepth; never recursive.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(number_integer_t value) { return Add(value); }
  bool number_unsigned(number_unsigned_t value) { return Add(value); }
  bool number_float(number_float_t value, const string_t&) {
    return Add(value);
  }
  bool string(string_t& value) { return Add(std::move(value)); }
  bool binary(binary_t& value) { return Add(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(string_t& name) {
    frames_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) {
    return false;
  }

  Json& root() { return root_; }

 private:
  struct Frame {
    Json* node;
    std::unordered_map<std::string, size_t> positions;
    std::string key;
  };

  // Places `value` in the open container (or as the root) and returns it.
  Json* Place(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.node->is_array()) {
      auto& items = frame.node->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = frame.node->get_ref<Json::object_t&>();
    auto [found, added] =
        frame.positions.try_emplace(frame.key, members.size());
    if (added) {
      members.emplace_back(frame.key, std::move(value));
      return &members.back().second;
    }
    Json* slot =
        &(members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
    *slot = std::move(value);
    return slot;
  }

  template <typename T>
  bool Add(T&& value) {
    Place(Json(std::forward<T>(value)));
    return true;
  }

  // The parent of an open container is not touched until it closes, so
  // the pointers on the stack stay valid.
  bool Open(Json container) {
    if (frames_.size() >= kMaxJsonDepth) return false;
    Json* node = Place(std::move(container));
    frames_.push_back(Frame{node, {}, {}});
    return true;
  }

  bool Close() {
    frames_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Frame> frames_;
};

std::optional<Json> ParseJsonParams(const std::string& text) {
  OrderedBuilder builder;
  if (!Json::sax_parse(text, &builder)) return std::nullopt;
  return std::move(builder.root());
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

namespace {

// `Fields` is FormFields, const to copy its values or not to move them.
template <typename Fields>
bool BuildFormParams(Fields& fields, ConduitCall* call) {
  MemberIndex index;
  call->params = Json::object();
  for (auto& [name, value] : fields) {
    if (name.empty() || name == kTokenField || name == kOutputField ||
        name == kMetadataKey) {
      continue;
    }
    std::vector<std::string> path = SplitKey(name);
    if (path.size() > kMaxKeyDepth + 1) return false;
    if constexpr (std::is_const_v<Fields>) {
      Insert(&call->params, path, value, index);
    } else {
      Insert(&call->params, path, std::move(value), index);
    }
  }
  // The top level stays the parameter object even when its names are digits.
  for (auto& [name, value] : call->params.items()) ListsFromIndexedMaps(value);
  call->params_from_fields = false;
  return true;
}

}  // namespace

bool ReadFormParams(const FormFields& fields, ConduitCall* call) {
  return BuildFormParams(fields, call);
}

bool ReadFormParams(FormFields&& fields, ConduitCall* call) {
  return BuildFormParams(fields, call);
}

}  // namespace onebox::conduit
