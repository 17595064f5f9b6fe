#include "quorin/util/yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace quorin::util {
namespace {

constexpr int kMaxDepth = 100;
constexpr std::size_t kMostImplicitKey = 1000;  // YAML allows 1024

bool IsOneOf(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Text no plain scalar can hold as it stands: C0 control characters other
// than tab, DEL, or blanks at either end (the reader gives such text for
// bytes it does not take, such as NUL).
bool CannotBePlain(const std::string& s) {
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' ||
      s.back() == '\t') {
    return true;
  }
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Whether `text`, written as it stands, reads back as this very plain
// scalar. The reader takes some bytes it should refuse and then gives text
// such as "a: b" that would be a mapping when written back.
bool ReadsBackPlain(const std::string& text) {
  try {
    const YAML::Node node = YAML::Load(text);
    return node.IsScalar() && node.Tag() == "?" && node.Scalar() == text;
  } catch (const YAML::Exception&) {
    return false;
  }
}

// [-+]?[0-9]+
bool IsDecimalInt(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimalFloat(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  std::size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

nlohmann::json PlainScalar(const std::string& s) {
  if (s.empty() || IsOneOf(s, {"~", "null", "Null", "NULL"})) return nullptr;
  if (IsOneOf(s, {"true", "True", "TRUE"})) return true;
  if (IsOneOf(s, {"false", "False", "FALSE"})) return false;
  if (IsDecimalInt(s)) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') return static_cast<std::int64_t>(v);
  }
  if (IsDecimalFloat(s)) return std::strtod(s.c_str(), nullptr);
  return s;
}

// A bytes value of this subtype carries a scalar's text as the file wrote
// it; JSON read from anywhere else never holds bytes.
constexpr std::uint8_t kYamlTextSubtype = 0x59;

// Limits on what a document read may cost: nesting (the reader recurses)
// and nodes built, which aliases could otherwise multiply far
// beyond the size of the text.
constexpr std::size_t kNodesPerByte = 16;
constexpr std::size_t kFewestNodesAllowed = 10000;

std::string TagPrefix(const std::string& tag) {
  static const std::string kCore = "tag:yaml.org,2002:";
  if (tag.compare(0, kCore.size(), kCore) == 0) {
    return "!!" + tag.substr(kCore.size());
  }
  if (!tag.empty() && tag[0] == '!') return tag;
  return "!<" + tag + ">";
}

std::string DoubleQuoted(const std::string& s);
std::string Scalar(const nlohmann::json& value);

class Converter {
 public:
  Converter(const YamlReadOptions& options, std::size_t text_size)
      : options_(options),
        budget_(std::max(kFewestNodesAllowed, kNodesPerByte * text_size)) {}

  Result<nlohmann::json> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return MakeError("YAML nested too deeply");
    if (++nodes_ > budget_) {
      return MakeError("YAML aliases expand to too many nodes");
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nlohmann::json(nullptr);
      case YAML::NodeType::Scalar:
        return ConvertScalar(node);
      case YAML::NodeType::Sequence: {
        nlohmann::json array = nlohmann::json::array();
        for (const YAML::Node& item : node) {
          Result<nlohmann::json> value = Convert(item, depth + 1);
          if (!value.ok()) return value;
          array.push_back(std::move(value).value());
        }
        return array;
      }
      case YAML::NodeType::Map: {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) {
            return MakeError("YAML mapping key is not a scalar");
          }
          Result<nlohmann::json> value = Convert(entry.second, depth + 1);
          if (!value.ok()) return value;
          object[entry.first.Scalar()] = std::move(value).value();
        }
        return object;
      }
    }
    return MakeError("unknown YAML node");
  }

 private:
  nlohmann::json ConvertScalar(const YAML::Node& node) const {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "?") {
      nlohmann::json value = PlainScalar(text);
      // A plain scalar that spans lines has no one-line plain form; its
      // value is a string in every YAML version and is written quoted.
      // Nor has text that YAML does not allow unescaped, though the reader
      // lets it through.
      if (!options_.keep_scalar_text || text.empty() ||
          text.find('\n') != std::string::npos || CannotBePlain(text) ||
          !ReadsBackPlain(text) || Scalar(value) == text) {
        return value;
      }
      return MakeYamlText(text);
    }
    if (tag == "!" || !options_.keep_scalar_text) {
      return nlohmann::json(text);
    }
    return MakeYamlText(TagPrefix(tag) + " " + DoubleQuoted(text));
  }

  const YamlReadOptions& options_;
  const std::size_t budget_;
  std::size_t nodes_ = 0;
};

// Whether `s` must be quoted to read back as this very string.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  // YAML 1.1's merge key and value key.
  if (s == "<<" || s == "=") return true;
  if (std::strchr("-?:,[]{}#&*!|>'\"%@`", s.front()) != nullptr) return true;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) {
    return true;
  }
  // YAML 1.1 and 1.2 booleans, nulls and numbers, dates and times.
  if (IsOneOf(s, {"y",     "Y",     "yes",  "Yes",  "YES",  "n",    "N",
                  "no",    "No",    "NO",   "true", "True", "TRUE", "false",
                  "False", "FALSE", "on",   "On",   "ON",   "off",  "Off",
                  "OFF",   "~",     "null", "Null", "NULL"})) {
    return true;
  }
  const char first = s.front();
  const char second = s.size() > 1 ? s[1] : '\0';
  if (IsDigit(first)) return true;
  if ((first == '+' || first == '.') && (IsDigit(second) || second == '.')) {
    return true;
  }
  if (first == '.') {
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(std::tolower(c)));
    if (lower == ".inf" || lower == ".nan") return true;
  }
  return false;
}

// `s` double-quoted: quotes, backslashes and control characters escaped,
// every other byte (UTF-8 text, and bytes that are not UTF-8) as it is, so
// the text reads back byte for byte.
std::string DoubleQuoted(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      continue;
    }
    // C1 controls (U+0080..U+009F) are not printable in YAML.
    if (c == 0xc2 && i + 1 < s.size()) {
      const unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out += "\\x";
        out += kHex[next >> 4];
        out += kHex[next & 0xf];
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string Scalar(const nlohmann::json& value) {
  if (IsYamlText(value)) return YamlText(value);
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (!NeedsQuotes(s)) return s;
    return DoubleQuoted(s);
  }
  if (value.is_null()) return "null";
  if (value.is_array()) return "[]";
  if (value.is_object()) return "{}";
  return value.dump();
}

bool IsBlock(const nlohmann::json& value) {
  return (value.is_array() || value.is_object()) && !value.empty();
}

// Writes block YAML with a stack of its own rather than by recursion: a
// cluster object may nest tens of thousands of levels, beyond what the
// thread's stack holds for a recursive writer.
class BlockWriter {
 public:
  explicit BlockWriter(std::string& out) : out_(out) {}

  void Write(const nlohmann::json& root) {
    Push(root, 0);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.at == top.node->end()) {
        stack_.pop_back();
        continue;
      }
      // The frame may move once a child is pushed: take what it holds.
      const nlohmann::json& child = *top.at;
      const bool in_list = top.node->is_array();
      const std::string key = in_list ? std::string() : top.at.key();
      const std::size_t indent = top.indent;
      ++top.at;
      if (in_list) {
        WriteItem(child, indent);
      } else {
        WriteEntry(key, child, indent);
      }
    }
  }

 private:
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator at;
    std::size_t indent;
  };

  void Push(const nlohmann::json& node, std::size_t indent) {
    stack_.push_back({&node, node.begin(), indent});
  }

  // The indentation of a new line. A list item's dash takes the place of
  // the first indentation of the item's first line, so "- - a" and
  // "- key: v" stay on one line as kubectl writes them.
  void StartLine(std::size_t indent) {
    if (dashes_.empty()) {
      out_.append(indent, ' ');
      return;
    }
    out_ += dashes_;
    out_.append(indent - dashes_.size(), ' ');
    dashes_.clear();
  }

  // A list item: a scalar on the dash line; a block item's first line
  // starts there.
  void WriteItem(const nlohmann::json& item, std::size_t indent) {
    if (!IsBlock(item)) {
      StartLine(indent);
      out_ += "- " + Scalar(item) + "\n";
      return;
    }
    dashes_.append(indent - dashes_.size(), ' ');
    dashes_ += "- ";
    Push(item, indent + 2);
  }

  void WriteEntry(const std::string& key, const nlohmann::json& child,
                  std::size_t indent) {
    const std::string name = Scalar(nlohmann::json(key));
    StartLine(indent);
    if (name.size() > kMostImplicitKey) {
      // An implicit key is limited to 1024 characters: the explicit form.
      out_ += "? " + name + "\n";
      StartLine(indent);
      if (!IsBlock(child)) {
        out_ += ": " + Scalar(child) + "\n";
      } else {
        out_ += ":\n";
        Push(child, indent + 2);
      }
    } else if (!IsBlock(child)) {
      out_ += name + ": " + Scalar(child) + "\n";
    } else {
      // A list's items stand level with its key.
      out_ += name + ":\n";
      Push(child, child.is_array() ? indent : indent + 2);
    }
  }

  std::string& out_;
  std::vector<Frame> stack_;
  // Dashes (and the indentation between them) waiting for the next line.
  std::string dashes_;
};

}  // namespace

Result<nlohmann::json> YamlToJson(const std::string& text,
                                  const YamlReadOptions& options) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return MakeError(e.what());
  }
  try {
    Result<nlohmann::json> value =
        Converter(options, text.size()).Convert(root, 0);
    if (value.ok() && value.value().is_null()) {
      return nlohmann::json::object();
    }
    return value;
  } catch (const YAML::Exception& e) {
    return MakeError(e.what());
  }
}

nlohmann::json MakeYamlText(const std::string& text) {
  return nlohmann::json::binary(
      std::vector<std::uint8_t>(text.begin(), text.end()), kYamlTextSubtype);
}

bool IsYamlText(const nlohmann::json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kYamlTextSubtype;
}

std::string YamlText(const nlohmann::json& value) {
  if (!IsYamlText(value)) return "";
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

bool IsYamlTrue(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return IsOneOf(YamlText(value), {"y", "Y", "yes", "Yes", "YES", "on", "On",
                                   "ON", "true", "True", "TRUE"});
}

std::string JsonToYaml(const nlohmann::json& value) {
  if (!IsBlock(value)) return Scalar(value) + "\n";
  std::string out;
  BlockWriter(out).Write(value);
  return out;
}

}  // namespace quorin::util
