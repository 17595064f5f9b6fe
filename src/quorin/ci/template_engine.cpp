/*
 * Parses text templates with Jinja-like values, conditions, loops and comments, and renders them
 * against a JSON context. Parser first cuts the source into tokens, then builds a tree of Node by
 * recursive descent; ParsedTemplate keeps that tree and walks it on each Render with a stack of
 * loop variables. Each inserted value passes through the escaping for the template's format, while
 * literal text is copied unchanged. Syntax errors therefore surface in Template::Parse with a line
 * number, and errors that depend on the data surface in Render.
 */
#include "quorin/ci/template_engine.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

namespace quorin::ci {
namespace {

using nlohmann::json;

// ------------------------------------------------------------------ UTF-8

// Decodes `s` into code points; false on malformed UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
bool DecodeUtf8(const std::string& s, std::vector<char32_t>* out) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    // The high bits of the first byte give the sequence length and the mask keeps its payload. A
    // stray continuation byte matches none of the patterns and is refused.
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    // Has to come before the loop, which reads len - 1 bytes past the first.
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3, and 3 shifted by six with 29 hex
      // added gives E9 hex.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by len, the smallest code point that needs that many bytes; entry 0 is never used.
    // C0 80 decodes to 0, which is below 0x80, and is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    out->push_back(cp);
    i += len;
  }
  return true;
}

// The inverse of DecodeUtf8, without checks of its own, so it relies on code points that
// DecodeUtf8 accepted. For example, U+20AC becomes E2 82 AC.
void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Pads with zeros to at least the given width, so '<' with four digits gives "003C". A larger
// value would not be cut, so callers pick a width the code point fits.
std::string Hex(char32_t cp, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*X", digits,
                static_cast<unsigned>(cp));
  return buffer;
}

Error NotUtf8() {
  return MakeError("a template value is not valid UTF-8 text");
}

// Numbers, booleans and null are written as such; only strings need the
// format's quoting.
std::optional<std::string> Scalar(const json& value) {
  // Null becomes empty text here, which suits XML and plain text; the YAML and JSON escapers write
  // an empty quoted string for it instead.
  if (value.is_null()) return std::string();
  if (value.is_boolean())
    return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

}  // namespace

// A string comes back with its surrounding double quotes, so the template must not add its own.
// Numbers and booleans come back bare, and arrays and objects are an error.
Result<std::string> EscapeYaml(const json& value) {
  if (!value.is_string()) {
    if (auto scalar = Scalar(value)) return value.is_null() ? "\"\"" : *scalar;
    return MakeError("a template value for YAML is not a scalar");
  }
  std::vector<char32_t> cps;
  if (!DecodeUtf8(value.get<std::string>(), &cps)) return NotUtf8();
  std::string out = "\"";
  for (char32_t cp : cps) {
    switch (cp) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves on to the next code point and skips the general
        // handling below it.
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
    // Jinja's delimiters and the YAML comment sign never appear literally;
    // line breaks YAML would fold and characters it cannot print are
    // escaped too.
    const bool jinja = cp == '{' || cp == '}' || cp == '%' || cp == '#';
    const bool unprintable =
        cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 ||
        cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
    if (jinja || (unprintable && cp < 0x100)) {
      out += "\\x" + Hex(cp, 2);
    } else if (unprintable) {
      out += "\\u" + Hex(cp, 4);
    } else {
      AppendUtf8(cp, &out);
    }
  }
  out += "\"";
  return out;
}

// Quotes strings as EscapeYaml does, but with JSON's escapes only: JSON has no \x form, so control
// characters take four digits.
Result<std::string> EscapeJson(const json& value) {
  if (!value.is_string()) {
    if (value.is_null()) return std::string("\"\"");
    if (auto scalar = Scalar(value)) return *scalar;
    return MakeError("a template value for JSON is not a scalar");
  }
  std::vector<char32_t> cps;
  if (!DecodeUtf8(value.get<std::string>(), &cps)) return NotUtf8();
  std::string out = "\"";
  for (char32_t cp : cps) {
    switch (cp) {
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
    // "<", ">" and "&" too, so the text stays inert if it is ever embedded
    // in HTML; U+2028/U+2029 because JavaScript treats them as line ends.
    if (cp < 0x20 || cp == 0x7F || cp == '<' || cp == '>' || cp == '&' ||
        cp == 0x2028 || cp == 0x2029) {
      // The characters chosen all fit in four digits, so surrogate pairs are not needed. Code
      // points above U+FFFF are written as plain UTF-8.
      out += "\\u" + Hex(cp, 4);
    } else {
      AppendUtf8(cp, &out);
    }
  }
  out += "\"";
  return out;
}

// Unlike the YAML and JSON escapers, this adds no surrounding quotes, so any quotes have to stand
// in the template.
Result<std::string> EscapeXml(const json& value) {
  if (!value.is_string()) {
    if (auto scalar = Scalar(value)) return *scalar;
    return MakeError("a template value for XML is not a scalar");
  }
  std::vector<char32_t> cps;
  if (!DecodeUtf8(value.get<std::string>(), &cps)) return NotUtf8();
  std::string out;
  for (char32_t cp : cps) {
    switch (cp) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      case '\r':
        out += "&#13;";
        continue;  // a literal CR would read as LF
      case '\n':
      case '\t':
        AppendUtf8(cp, &out);
        continue;
      default:
        break;
    }
    // XML 1.0 forbids these characters even as numeric references, so failing is the only choice.
    // Tab, line feed and carriage return were handled in the switch and do not reach this test.
    if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) {
      return MakeError(
          "a template value holds a control character that "
          "XML cannot carry");
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

// ----------------------------------------------------------------- parser

namespace {

// The literal matters only for kEq and kNe. Negation applies to the finished result, so a negated
// == behaves like !=.
struct Condition {
  bool negate = false;
  std::string path;
  enum class Op { kTruthy, kEq, kNe } op = Op::kTruthy;
  std::string literal;
};

// Declared ahead because a Node contains vectors of Node; std::vector accepts an element type that
// is completed later.
struct Node;
using Nodes = std::vector<Node>;

// One struct serves all kinds, and each kind fills only its own fields. Block builds text and
// value nodes by position, so adding or reordering fields means changing those initializers too.
struct Node {
  enum class Kind { kText, kValue, kIf, kFor } kind = Kind::kText;
  std::string text;  // kText; the path for kValue
  // kIf: one branch per if/elif, plus an else branch with no condition.
  std::vector<std::pair<std::optional<Condition>, Nodes>> branches;
  // kFor
  std::string var;
  std::string list_path;
  Nodes body;
};

// For values and tags, text is the trimmed inside without delimiters, and line is where the
// opening delimiter stands.
struct Token {
  enum class Kind { kText, kValue, kTag } kind;
  std::string text;
  int line;
};

// Strips spaces and tabs only. A line break inside a value expression stays and then fails
// ValidPath.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Splits at spaces and tabs but keeps a quoted literal as one word with its quotes: if a == "b c"
// gives four words. An unclosed quote takes the rest of the text, and ParseCondition then refuses
// it for lacking the closing quote.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) break;
    size_t j = i;
    if (s[i] == '"') {
      j = s.find('"', i + 1);
      j = j == std::string::npos ? s.size() : j + 1;
    } else {
      while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    }
    words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// The cast matters because isalnum is undefined for negative char values, which bytes above 0x7F
// can be.
bool ValidPath(const std::string& path) {
  if (path.empty() || path.front() == '.' || path.back() == '.') return false;
  for (char c : path) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}

// Good for one Run, since pos_ only moves forward. The constructor cannot return an Error, so
// Tokenize records an unterminated tag and Block reports it later.
class Parser {
 public:
  Parser(std::string name, const std::string& source) : name_(std::move(name)) {
    Tokenize(source);
  }

  Result<Nodes> Run() {
    Nodes nodes;
    std::string stop;
    // With no stop tags, an end tag at the top level is not recognised and is reported as an
    // unknown tag.
    Error err = Block(&nodes, {}, &stop);
    if (err) return err;
    if (pos_ != tokens_.size()) return Fail("unexpected end tag");
    return nodes;
  }

 private:
  Error Fail(const std::string& what) const {
    const int line = pos_ < tokens_.size()
                         ? tokens_[pos_].line
                         : (tokens_.empty() ? 1 : tokens_.back().line);
    return MakeError("template " + name_ + " line " + std::to_string(line) +
                     ": " + what);
  }

  void Tokenize(const std::string& src) {
    size_t i = 0;
    int line = 1;
    std::string text;
    auto flush = [&] {
      if (!text.empty()) tokens_.push_back({Token::Kind::kText, text, line});
      text.clear();
    };
    while (i < src.size()) {
      if (src.compare(i, 2, "{{") == 0 || src.compare(i, 2, "{%") == 0 ||
          src.compare(i, 2, "{#") == 0) {
        const char open = src[i + 1];
        const char* close = open == '{' ? "}}" : (open == '%' ? "%}" : "#}");
        const size_t end = src.find(close, i + 2);
        // The remainder is kept as text and scanning stops. Lines count from 1, so 0 in
        // unterminated_ means that every tag was closed.
        if (end == std::string::npos) {
          unterminated_ = line;
          text += src.substr(i);
          break;
        }
        const std::string inner = src.substr(i + 2, end - i - 2);
        size_t after = end + 2;
        if (open != '{') {
          // A tag or comment alone on its line takes the whole line.
          const size_t line_start = text.find_last_of('\n');
          const std::string before = line_start == std::string::npos
                                         ? text
                                         : text.substr(line_start + 1);
          // If the pending text has no line break, it begins right after the previous token. A
          // value there means the line already has output; a tag there may have swallowed its own
          // line break, so this can still be the start of a line.
          const bool at_line_start =
              before.find_first_not_of(" \t") == std::string::npos &&
              (line_start != std::string::npos || tokens_.empty() ||
               tokens_.back().kind == Token::Kind::kTag);
          if (at_line_start && (after == src.size() || src[after] == '\n')) {
            // Drops the tag's indentation and the line break after it: "a", a line holding only an
            // indented tag, then "b" renders as "a" and "b" on adjacent lines with no blank one
            // between. It must happen before flush stores the text.
            text.erase(text.size() - before.size());
            if (after < src.size()) ++after;
          }
        }
        flush();
        if (open == '{')
          tokens_.push_back({Token::Kind::kValue, Trim(inner), line});
        if (open == '%')
          tokens_.push_back({Token::Kind::kTag, Trim(inner), line});
        // Counts the line breaks inside the tag and the one swallowed after it, so later tokens
        // keep correct lines. The token above was stored first, with the line where it opens.
        for (size_t k = i; k < after; ++k) line += src[k] == '\n';
        i = after;
        continue;
      }
      if (src[i] == '\n') ++line;
      text += src[i++];
    }
    flush();
  }

  // Accepts an optional "not", a path, and optionally == or != with a quoted literal. Parsing
  // starts at from, which lets the caller skip the leading "if" or "elif".
  Result<Condition> ParseCondition(const std::vector<std::string>& w,
                                   size_t from) {
    Condition c;
    size_t i = from;
    if (i < w.size() && w[i] == "not") {
      c.negate = true;
      ++i;
    }
    if (i >= w.size() || !ValidPath(w[i])) return Fail("bad condition");
    c.path = w[i++];
    if (i == w.size()) return c;
    // Exactly two words must remain. The length test stops a lone quote from counting as both the
    // opening and the closing one.
    if (i + 2 != w.size() || (w[i] != "==" && w[i] != "!=") ||
        w[i + 1].size() < 2 || w[i + 1].front() != '"' ||
        w[i + 1].back() != '"') {
      return Fail("bad condition");
    }
    c.op = w[i] == "==" ? Condition::Op::kEq : Condition::Op::kNe;
    c.literal = w[i + 1].substr(1, w[i + 1].size() - 2);
    return c;
  }

  // Parses nodes until one of `stops` (a tag's first word) or the end;
  // `stop` receives the tag met, whose token is left unconsumed.
  Error Block(Nodes* out, const std::vector<std::string>& stops,
              std::string* stop) {
    while (pos_ < tokens_.size()) {
      const Token& t = tokens_[pos_];
      if (t.kind == Token::Kind::kText) {
        out->push_back(Node{Node::Kind::kText, t.text, {}, {}, {}, {}});
        ++pos_;
        continue;
      }
      if (t.kind == Token::Kind::kValue) {
        if (!ValidPath(t.text))
          return Fail("bad expression {{ " + t.text + " }}");
        out->push_back(Node{Node::Kind::kValue, t.text, {}, {}, {}, {}});
        ++pos_;
        continue;
      }
      const std::vector<std::string> w = Words(t.text);
      const std::string head = w.empty() ? "" : w[0];
      for (const std::string& s : stops) {
        if (head == s) {
          *stop = head;
          return nullptr;
        }
      }
      // Each body is stored with the condition read before it, once the next tag is met. An if on
      // a, elif on b and else thus give three branches: a, b, and one without a condition.
      if (head == "if") {
        Node node;
        node.kind = Node::Kind::kIf;
        Result<Condition> cond = ParseCondition(w, 1);
        if (!cond.ok()) return cond.error();
        ++pos_;
        std::optional<Condition> current = cond.value();
        bool seen_else = false;
        while (true) {
          Nodes body;
          std::string met;
          // Leaves pos_ on the tag that ended the body, so that tag's words can be checked before
          // it is consumed. An empty met means the input ran out first.
          Error err = Block(&body, {"elif", "else", "endif"}, &met);
          if (err) return err;
          if (met.empty()) return Fail("{% if %} without {% endif %}");
          node.branches.emplace_back(current, std::move(body));
          const std::vector<std::string> mw = Words(tokens_[pos_].text);
          if (met == "endif") {
            if (mw.size() != 1) return Fail("bad {% endif %}");
            ++pos_;
            break;
          }
          // Once an else was seen, only the end tag may follow, so the branch without a condition
          // is the last one.
          if (seen_else) return Fail("{% " + met + " %} after {% else %}");
          if (met == "else") {
            if (mw.size() != 1) return Fail("bad {% else %}");
            seen_else = true;
            current.reset();
          } else {
            Result<Condition> c = ParseCondition(mw, 1);
            if (!c.ok()) return c.error();
            current = c.value();
          }
          ++pos_;
        }
        out->push_back(std::move(node));
        continue;
      }
      if (head == "for") {
        // The loop variable must be a single name because Lookup compares scopes with the first
        // step of a path only.
        if (w.size() != 4 || w[2] != "in" || !ValidPath(w[1]) ||
            w[1].find('.') != std::string::npos || !ValidPath(w[3])) {
          return Fail("bad {% for %}");
        }
        Node node;
        node.kind = Node::Kind::kFor;
        node.var = w[1];
        node.list_path = w[3];
        ++pos_;
        std::string met;
        Error err = Block(&node.body, {"endfor"}, &met);
        if (err) return err;
        if (met.empty()) return Fail("{% for %} without {% endfor %}");
        if (Words(tokens_[pos_].text).size() != 1)
          return Fail("bad {% endfor %}");
        ++pos_;
        out->push_back(std::move(node));
        continue;
      }
      return Fail("unknown tag {% " + t.text + " %}");
    }
    // Reported before returning an empty stop, so an enclosing if or for passes on this error and
    // does not complain of a missing end tag.
    if (unterminated_ > 0) {
      return MakeError("template " + name_ + " line " +
                       std::to_string(unterminated_) + ": unterminated tag");
    }
    return nullptr;
  }

  std::string name_;
  std::vector<Token> tokens_;
  // Shared by the nested Block calls: an inner call moves it forward and the outer one carries on
  // from there.
  size_t pos_ = 0;
  int unterminated_ = 0;
};

// ---------------------------------------------------------------- renderer

class ParsedTemplate final : public Template {
 public:
  ParsedTemplate(std::string name, Nodes nodes, TemplateFormat format)
      : name_(std::move(name)), nodes_(std::move(nodes)), format_(format) {}

  // The scope stack is local, so rendering leaves the template unchanged and it can be used again.
  // On an error the text built so far is discarded.
  Result<std::string> Render(const json& context) const override {
    std::string out;
    std::vector<std::pair<std::string, json>> scopes;
    Error err = RenderNodes(nodes_, context, &scopes, &out);
    if (err) return err;
    return out;
  }

 private:
  using Scopes = std::vector<std::pair<std::string, json>>;

  // The value at a dotted path; null when any step is missing.
  static json Lookup(const std::string& path, const json& context,
                     const Scopes& scopes) {
    size_t dot = path.find('.');
    const std::string first = path.substr(0, dot);
    const json* current = nullptr;
    // Searches from the innermost scope outwards, so a loop variable hides an outer one or a
    // context key of the same name. Once a scope matches, the context is not tried, even if a
    // later step is missing.
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      if (it->first == first) {
        current = &it->second;
        break;
      }
    }
    if (current == nullptr) {
      if (!context.is_object() || !context.contains(first)) return nullptr;
      current = &context[first];
    }
    while (dot != std::string::npos) {
      const size_t next = path.find('.', dot + 1);
      const std::string key = path.substr(dot + 1, next - dot - 1);
      // The test must come first, because operator[] on a const json object is undefined for a
      // missing key. The returned nullptr becomes a JSON null.
      if (!current->is_object() || !current->contains(key)) return nullptr;
      current = &(*current)[key];
      dot = next;
    }
    return *current;
  }

  // Zero, null and empty strings, arrays or objects are false. Strings are judged by length alone,
  // so "false" and "0" are true.
  static bool Truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
  }

  static bool Holds(const Condition& c, const json& context,
                    const Scopes& scopes) {
    const json v = Lookup(c.path, context, scopes);
    bool result;
    if (c.op == Condition::Op::kTruthy) {
      result = Truthy(v);
    } else {
      // Only strings can equal a literal: the number 3 is not equal to "3", and a missing value is
      // not equal to an empty literal. For both, != holds.
      const bool equal = v.is_string() && v.get<std::string>() == c.literal;
      result = c.op == Condition::Op::kEq ? equal : !equal;
    }
    return c.negate ? !result : result;
  }

  Result<std::string> Escape(const json& v) const {
    switch (format_) {
      case TemplateFormat::kYaml:
        return EscapeYaml(v);
      case TemplateFormat::kJson:
        return EscapeJson(v);
      case TemplateFormat::kXml:
        return EscapeXml(v);
      case TemplateFormat::kText:
        break;
    }
    // Plain text gets strings exactly as they are, without escaping or a UTF-8 check.
    if (v.is_string()) return v.get<std::string>();
    if (auto scalar = Scalar(v)) return *scalar;
    return MakeError("a template value is not a scalar");
  }

  // Appends to out and leaves scopes at the depth it found, also when it returns an error.
  Error RenderNodes(const Nodes& nodes, const json& context, Scopes* scopes,
                    std::string* out) const {
    for (const Node& node : nodes) {
      switch (node.kind) {
        case Node::Kind::kText:
          *out += node.text;
          break;
        case Node::Kind::kValue: {
          Result<std::string> text =
              Escape(Lookup(node.text, context, *scopes));
          if (!text.ok()) {
            return MakeError("template " + name_ + ", {{ " + node.text +
                             " }}: " + ErrorText(text.error()));
          }
          *out += text.value();
          break;
        }
        case Node::Kind::kIf:
          for (const auto& [cond, body] : node.branches) {
            if (!cond.has_value() || Holds(*cond, context, *scopes)) {
              Error err = RenderNodes(body, context, scopes, out);
              if (err) return err;
              // Ends the branch loop, so only the first branch that holds is rendered.
              break;
            }
          }
          break;
        case Node::Kind::kFor: {
          const json list = Lookup(node.list_path, context, *scopes);
          // A missing or null list renders nothing, like an empty one; any other value that is not
          // an array is an error.
          if (list.is_null()) break;
          if (!list.is_array()) {
            return MakeError("template " + name_ + ": " + node.list_path +
                             " is not a list");
          }
          // Each pass pushes two scopes and pops both before checking the error. For three items,
          // Counter runs from 1 to 3, First is true only at 1 and Last only at 3. In nested loops
          // the inner forloop hides the outer one.
          for (size_t i = 0; i < list.size(); ++i) {
            scopes->emplace_back(node.var, list[i]);
            scopes->emplace_back("forloop", json{{"First", i == 0},
                                                 {"Last", i + 1 == list.size()},
                                                 {"Counter", i + 1}});
            Error err = RenderNodes(node.body, context, scopes, out);
            scopes->pop_back();
            scopes->pop_back();
            if (err) return err;
          }
          break;
        }
      }
    }
    return nullptr;
  }

  std::string name_;
  Nodes nodes_;
  TemplateFormat format_;
};

}  // namespace

// The parser is discarded afterwards; the node tree moves into the shared, read-only template,
// which keeps the name for its error messages.
Result<std::shared_ptr<const Template>> Template::Parse(
    const std::string& name, const std::string& source, TemplateFormat format) {
  Parser parser(name, source);
  Result<Nodes> nodes = parser.Run();
  if (!nodes.ok()) return nodes.error();
  return std::shared_ptr<const Template>(
      std::make_shared<ParsedTemplate>(name, std::move(nodes).value(), format));
}

}  // namespace quorin::ci
