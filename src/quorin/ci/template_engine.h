#pragma once

// A small Django-syntax template engine for the installer's embedded
// templates. Supported: {{ a.b.c }}, {% if x %}, {% if not x %},
// {% if x == "text" %}, {% if x != "text" %}, {% elif ... %}, {% else %},
// {% endif %}, {% for item in list %} ... {% endfor %} with forloop.First,
// forloop.Last and forloop.Counter, and {# comments #}. A tag alone on its
// line takes the whole line with it.
//
// Every {{ }} value is escaped for the format the template writes, so a
// value is always data in that format, never structure: in YAML a
// double-quoted scalar (braces, "%" and "#" escaped too, since Salt renders
// pillar files with Jinja first), in JSON a JSON string, in XML character
// data. Numbers and booleans are written as such. A value that the format
// cannot carry (invalid UTF-8; control characters in XML) is an error.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "quorin/util/error.h"

namespace quorin::ci {

enum class TemplateFormat { kText, kYaml, kJson, kXml };

class Template {
 public:
  // Parses `source`; an error names the problem and its line.
  static Result<std::shared_ptr<const Template>> Parse(
      const std::string& name, const std::string& source,
      TemplateFormat format);
  virtual ~Template() = default;
  virtual Result<std::string> Render(const nlohmann::json& context) const = 0;
};

// The escapers, exposed for their own tests.
Result<std::string> EscapeYaml(const nlohmann::json& value);
Result<std::string> EscapeJson(const nlohmann::json& value);
Result<std::string> EscapeXml(const nlohmann::json& value);

}  // namespace quorin::ci
