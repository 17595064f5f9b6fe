/*
 * Runs small template sources through Parse and Render and calls the three escapers directly,
 * comparing exact output text. A local helper joins the two engine steps, so most cases are just a
 * source and its expected result; tests of failures call the engine themselves because they need
 * the error. Control flow is checked as plain text and escaping on single values, with one XML
 * render joining the two.
 */
#include "quorin/ci/template_engine.h"

#include <gtest/gtest.h>

namespace quorin::ci {
namespace {

using nlohmann::json;

// A failed step is recorded by EXPECT_TRUE and yields "", so a table loop carries on with its next
// case. The early return keeps value() from being called on a failed parse.
std::string Render(const std::string& source, const json& context,
                   TemplateFormat format = TemplateFormat::kText) {
  auto t = Template::Parse("t", source, format);
  EXPECT_TRUE(t.ok()) << ErrorText(t.error());
  if (!t.ok()) return "";
  auto text = t.value()->Render(context);
  EXPECT_TRUE(text.ok()) << ErrorText(text.error());
  return text.ok() ? text.value() : "";
}

TEST(TemplateEngineTest, ControlFlow) {
  // The name "missing" is left out on purpose: the cases below expect it to count as false and to
  // loop zero times. The empty array and 0 count as false too.
  const json ctx = {{"role", "b"},
                    {"items", {"x", "y", "z"}},
                    {"empty", json::array()},
                    {"rec", {{"inner", {{"v", "deep"}}}}},
                    {"n", 0}};
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"{% if role == \"a\" %}A{% elif role == \"b\" %}B{% else %}C{% endif %}",
       "B"},
      {"{% if role != \"b\" %}no{% else %}yes{% endif %}", "yes"},
      {"{% if missing %}1{% elif not missing %}2{% endif %}", "2"},
      {"{% if empty %}full{% else %}none{% endif %}", "none"},
      {"{% if n %}one{% endif %}", ""},
      {"{% for i in items %}{{ i }}{% if not forloop.Last %},{% endif %}"
       "{% endfor %}",
       "x,y,z"},
      {"{% for i in items %}{% if forloop.First %}[{% endif %}"
       "{{ forloop.Counter }}{% endfor %}",
       "[123"},
      {"{% for i in empty %}never{% endfor %}", ""},
      {"{% for i in missing %}never{% endfor %}", ""},
      {"{{ rec.inner.v }}|{{ rec.nothing.v }}|{{ nothing }}", "deep||"},
      {"{# a comment #}kept", "kept"},
      // A tag alone on its line takes the line with it; inline tags do not.
      {"a\n  {% if role %}\nb\n{% endif %}\nc\n", "a\nb\nc\n"},
      {"x {% if role %}y{% endif %}\n", "x y\n"},
      // Nested loops see the inner forloop and the outer variable.
      {"{% for a in items %}{% for b in items %}{% if forloop.Last %}{{ a }}"
       "{% endif %}{% endfor %}{% endfor %}",
       "xyz"},
  };
  // In the nested case the inner loop writes `a` only on its own last pass, once per outer item,
  // giving "xyz"; if forloop still meant the outer loop, the result would be "zzz".
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.source, ctx), c.expected) << c.source;
  }
}

TEST(TemplateEngineTest, ParseErrorsNameTheLine) {
  const struct {
    const char* source;
    const char* fragment;
  } cases[] = {
      {"{% if a %}", "without {% endif %}"},
      {"{% for x in a %}", "without {% endfor %}"},
      {"\n\n{% endif %}", "line 3"},
      {"{% include \"x\" %}", "unknown tag"},
      {"{% if a %}{% else %}{% elif b %}{% endif %}", "after {% else %}"},
      {"{{ a | safe }}", "bad expression"},
      {"{{ a", "unterminated"},
      {"{% for x.y in a %}{% endfor %}", "bad {% for %}"},
      {"{% if a == b %}{% endif %}", "bad condition"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.source, TemplateFormat::kText);
    ASSERT_FALSE(t.ok()) << c.source;
    EXPECT_NE(ErrorText(t.error()).find(c.fragment), std::string::npos)
        << c.source << " -> " << ErrorText(t.error());
  }
}

TEST(TemplateEngineTest, ValuesAreNeverParsedAsTemplateText) {
  // Output is not scanned again. Were the value parsed, its unclosed if would be an error.
  EXPECT_EQ(Render("{{ v }}", {{"v", "{{ secret }}{% if x %}"}}),
            "{{ secret }}{% if x %}");
}

TEST(EscapeTest, Yaml) {
  const struct {
    json value;
    const char* expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"it's \"q\" \\", "\"it's \\\"q\\\" \\\\\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {"{{ x }} {% y %} # z",
       "\"\\x7B\\x7B x \\x7D\\x7D \\x7B\\x25 y \\x25\\x7D "
       "\\x23 z\""},
      {"\x01\x7f", "\"\\x01\\x7F\""},
      {"\xc2\x85|\xe2\x80\xa8|\xc3\xa9", "\"\\x85|\\u2028|\xc3\xa9\""},
      {22, "22"},
      {true, "true"},
      {nullptr, "\"\""},
  };
  // Braces, "%" and "#" become \x escapes, so Jinja finds no tag and the YAML reader restores
  // them. The line breaks U+0085 and U+2028 are escaped as well, while a letter such as U+00E9
  // passes through, and null becomes an empty quoted scalar.
  for (const auto& c : cases) {
    auto out = EscapeYaml(c.value);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value(), c.expected) << c.value.dump();
  }
}

TEST(EscapeTest, JsonAndXml) {
  EXPECT_EQ(EscapeJson("a\"<&>\\\n\x01").value(),
            "\"a\\\"\\u003C\\u0026\\u003E\\\\\\n\\u0001\"");
  // The carriage return is written as a reference because XML parsers turn a raw CR LF into LF.
  // The bell character below has no legal form in XML 1.0, so it must fail.
  EXPECT_EQ(EscapeXml("<a href='x'>&\"\r\n").value(),
            "&lt;a href=&apos;x&apos;&gt;&amp;&quot;&#13;\n");
  EXPECT_FALSE(EscapeXml("bell\x07").ok());
}

TEST(EscapeTest, InvalidUtf8IsRefusedByEveryFormat) {
  // In order: a byte that UTF-8 never uses, a lead byte without its continuation, an overlong "/",
  // the surrogate U+D800, and U+110000, one past the last code point.
  for (const char* bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(EscapeYaml(bad).ok());
    EXPECT_FALSE(EscapeJson(bad).ok());
    EXPECT_FALSE(EscapeXml(bad).ok());
  }
}

TEST(EscapeTest, RenderReportsTheFailingValue) {
  auto t = Template::Parse("x.xml", "<a>{{ v }}</a>", TemplateFormat::kXml);
  ASSERT_TRUE(t.ok());
  // The template itself is valid, so the failure comes only at render time, from an escape
  // character that XML cannot hold; the error must quote the placeholder.
  auto out = t.value()->Render({{"v", "\x1b[31m"}});
  ASSERT_FALSE(out.ok());
  EXPECT_NE(ErrorText(out.error()).find("{{ v }}"), std::string::npos);
}

}  // namespace
}  // namespace quorin::ci
