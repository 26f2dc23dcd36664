// Contextual escaping: hostile values in every context the pages use, trusted
// values in and out of their own context, and templates the escaper refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/template/escapers.hpp"
#include "internal/platform/template/template_testing.hpp"

namespace pellomar::platform::tmpl {
namespace {

using ::testing::HasSubstr;
using testing::render;
using testing::render_files;

// Closes a double-quoted attribute and its tag, then opens a script element. The rows use it in
// text, in a quoted attribute and in an HTML comment: in the first two its quote and angle
// brackets must come out as references, in the third the value must vanish along with the comment.
constexpr const char* kBreakout = "\"><script>alert(1)</script>";

// One row of the tables below: a template, the value it is rendered with and the page that must
// come out. The kind of the value matters as much as its text, because the kind decides which
// escapes are applied.
struct EscapeCase {
  const char* name;
  const char* tmpl;  // {{.V}} is the value
  // Literals, numbers and nullptr convert to plain values. A row that needs another kind builds it
  // with Value::html, Value::url and the like.
  Value value;
  // The whole output, literal template text included, compared byte for byte. Blanks count: "var v
  // = {{.V}};" with 42 gives two blanks before the number, one from the template and one from the
  // padding in js_value.
  const char* want;
};

// Both the Hostile and the Trusted table run through this fixture, so a new context needs a new
// row and no new test body.
class Contexts : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Contexts, EscapesForTheContext) {
  const EscapeCase& c = GetParam();
  // The value is wrapped in a record with the single field V, which is why the templates in the
  // rows say {{.V}} and not {{.}}. The template is printed on a mismatch so that the failing row
  // can be found.
  EXPECT_EQ(render(c.tmpl, Value::record({{"V", c.value}})), c.want) << c.tmpl;
}

// Plain values, which get the full escaping of their place. A refused value becomes ZgotmplZ
// rather than an error. Where contexts nest, escapes stack up: in onclick="go({{.V}})" the value
// first becomes a JSON string, then its quotes become &#34; and &#39; for the attribute. A URL is
// treated by position: at the start "/a b" passes the scheme check and turns into "/a%20b", while
// after "?q=" the text "a&b=c" turns into "a%26b%3Dc" so that it stays one parameter.
INSTANTIATE_TEST_SUITE_P(
    Hostile, Contexts,
    ::testing::Values(
        EscapeCase{"text", "<p>{{.V}}</p>", kBreakout, "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        EscapeCase{"text_nul", "{{.V}}", Value(std::string_view("a\0b", 3)),
                   "a\xEF\xBF\xBD"
                   "b"},
        EscapeCase{"quoted_attr", "<p title=\"{{.V}}\">", kBreakout,
                   "<p title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
        EscapeCase{"single_quoted_attr", "<p title='{{.V}}'>", "' onmouseover='x",
                   "<p title='&#39; onmouseover=&#39;x'>"},
        EscapeCase{"unquoted_attr", "<p title={{.V}}>", "x onclick=alert(1)", "<p title=x&#32;onclick&#61;alert(1)>"},
        EscapeCase{"unquoted_attr_empty", "<p title={{.V}} id=a>", "", "<p title=ZgotmplZ id=a>"},
        EscapeCase{"url_javascript", "<a href=\"{{.V}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
        EscapeCase{"url_javascript_disguised", "<a href=\"{{.V}}\">", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
        EscapeCase{"url_vbscript", "<a href='{{.V}}'>", "vbscript:msgbox", "<a href='#ZgotmplZ'>"},
        EscapeCase{"url_data_from_data", "<img src=\"{{.V}}\">",
                   "data:text/html;base64,PHNjcmlwdD4=", "<img src=\"#ZgotmplZ\">"},
        EscapeCase{"url_allowed_schemes", "<a href=\"{{.V}}\">", "https://x.example/a?b=c",
                   "<a href=\"https://x.example/a?b=c\">"},
        EscapeCase{"url_mailto", "<a href=\"{{.V}}\">", "mailto:ops@example.org",
                   "<a href=\"mailto:ops@example.org\">"},
        EscapeCase{"url_colon_after_slash", "<a href=\"{{.V}}\">", "/admin/jobs?at=12:30",
                   "<a href=\"/admin/jobs?at=12:30\">"},
        EscapeCase{"url_start_normalised", "<a href=\"{{.V}}\">", "/a b\"<c>'()",
                   "<a href=\"/a%20b%22%3Cc%3E%27%28%29\">"},
        EscapeCase{"url_path_part", "<a href=\"/admin/databases/{{.V}}\">", "../x y?z",
                   "<a href=\"/admin/databases/../x%20y?z\">"},
        EscapeCase{"url_query_part", "<a href=\"/s?q={{.V}}&amp;p=1\">", "a&b=c d\"<#",
                   "<a href=\"/s?q=a%26b%3Dc%20d%22%3C%23&amp;p=1\">"},
        EscapeCase{"url_unquoted", "<a href={{.V}}>x</a>", "/a b>", "<a href=/a%20b%3E>x</a>"},
        EscapeCase{"url_data_attribute", "<div data-href=\"{{.V}}\">", "javascript:x", "<div data-href=\"#ZgotmplZ\">"},
        EscapeCase{"url_form_action", "<form action=\"{{.V}}\" method=\"post\">", "javascript:x",
                   "<form action=\"#ZgotmplZ\" method=\"post\">"},
        EscapeCase{"script_string", "<script>var s = \"{{.V}}\";</script>", "</script><script>alert(1)//",
                   "<script>var s = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\/\\/\";</script>"},
        EscapeCase{"script_string_quotes_backslash", "<script>var s = '{{.V}}';</script>", "a'b\"c\\d",
                   "<script>var s = 'a\\u0027b\\u0022c\\\\d';</script>"},
        EscapeCase{"script_string_line_separators", "<script>var s = \"{{.V}}\";</script>",
                   "a\xE2\x80\xA8"
                   "b\xE2\x80\xA9"
                   "c\nd",
                   "<script>var s = \"a\\u2028b\\u2029c\\nd\";</script>"},
        EscapeCase{"script_value_string", "<script>var v = {{.V}};</script>", "</script><!--",
                   "<script>var v = \"\\u003c/script\\u003e\\u003c!--\";</script>"},
        EscapeCase{"script_value_number", "<script>var v = {{.V}};</script>", 42, "<script>var v =  42 ;</script>"},
        EscapeCase{"script_value_nil", "<script>var v = {{.V}};</script>", nullptr, "<script>var v =  null ;</script>"},
        EscapeCase{"script_value_record", "<script>var v = {{.V}};</script>",
                   Value::record({{"Name", "</script>"}, {"Vals", Value::list({1, 2.5, true})}}),
                   "<script>var v = {\"Name\":\"\\u003c/script\\u003e\",\"Vals\":[1,2.5,true]};</script>"},
        EscapeCase{"script_value_after_division", "<script>var v = a / {{.V}} / 2;</script>", 3,
                   "<script>var v = a /  3  / 2;</script>"},
        EscapeCase{"script_regexp", "<script>var r = /{{.V}}/;</script>", ".*(x)",
                   "<script>var r = /\\.\\*\\(x\\)/;</script>"},
        EscapeCase{"script_comment_elided", "<script>// {{.V}}\nvar x = 1;</script>", "\nalert(1)",
                   "<script>// \nvar x = 1;</script>"},
        EscapeCase{"event_handler_value", "<button onclick=\"go({{.V}})\">", "'); alert(1); ('",
                   "<button onclick=\"go(&#34;&#39;); alert(1); (&#39;&#34;)\">"},
        EscapeCase{"event_handler_string", "<a onclick=\"alert('{{.V}}')\">", "');x('",
                   "<a onclick=\"alert('\\u0027);x(\\u0027')\">"},
        EscapeCase{"event_handler_entity_quote", "<a onclick=\"alert(&#39;{{.V}}&#39;)\">", "x",
                   "<a onclick=\"alert(&#39;x&#39;)\">"},
        EscapeCase{"style_block_safe", "<style>p { color: {{.V}} }</style>", "#0b7a4b",
                   "<style>p { color: #0b7a4b }</style>"},
        EscapeCase{"style_block_url", "<style>p { color: {{.V}} }</style>", "red; background: url(javascript:x)",
                   "<style>p { color: ZgotmplZ }</style>"},
        EscapeCase{"style_block_expression", "<style>p { width: {{.V}} }</style>", "expression(alert(1))",
                   "<style>p { width: ZgotmplZ }</style>"},
        EscapeCase{"style_block_breakout", "<style>p { color: {{.V}} }</style>", "</style><script>",
                   "<style>p { color: ZgotmplZ }</style>"},
        EscapeCase{"style_attr_number", "<div style=\"height: {{.V}}%\">", 33.3, "<div style=\"height: 33.3%\">"},
        EscapeCase{"style_attr_hostile", "<div style=\"height: {{.V}}%\">", "1;x:expression(1)",
                   "<div style=\"height: ZgotmplZ%\">"},
        EscapeCase{"style_attr_comment_trick", "<div style=\"color: {{.V}}\">", "red/**/",
                   "<div style=\"color: ZgotmplZ\">"},
        EscapeCase{"style_string", "<style>p::after { content: \"{{.V}}\" }</style>", "\"</style>",
                   "<style>p::after { content: \"\\22\\3c\\2fstyle\\3e\" }</style>"},
        EscapeCase{"style_url", "<style>p { background: url({{.V}}) }</style>", "javascript:alert(1)",
                   "<style>p { background: url(#ZgotmplZ) }</style>"},
        EscapeCase{"style_url_normalised", "<style>p { background: url('{{.V}}') }</style>", "/i?a=(b)'",
                   "<style>p { background: url('/i?a=%28b%29%27') }</style>"},
        EscapeCase{"textarea", "<textarea>{{.V}}</textarea>", "</textarea><script>",
                   "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
        EscapeCase{"title", "<title>{{.V}} — Pellomar</title>", "</title><script>",
                   "<title>&lt;/title&gt;&lt;script&gt; — Pellomar</title>"},
        EscapeCase{"html_comment_stripped", "a<!-- {{.V}} -->b", kBreakout, "ab"},
        EscapeCase{"attr_name_plain", "<input {{.V}}>", "checked", "<input checked>"},
        EscapeCase{"attr_name_event", "<input {{.V}}>", "onclick", "<input ZgotmplZ>"},
        EscapeCase{"attr_name_hostile", "<input {{.V}}>", "x=1 onclick=alert(1)", "<input ZgotmplZ>"},
        EscapeCase{"attr_name_url_attr", "<a {{.V}}=\"javascript:x\">", "href", "<a ZgotmplZ=\"javascript:x\">"},
        EscapeCase{"srcset", "<img srcset=\"{{.V}}\">", "javascript:x 1x", "<img srcset=\"#ZgotmplZ\">"}));

INSTANTIATE_TEST_SUITE_P(
    Trusted, Contexts,
    ::testing::Values(EscapeCase{"html_in_text", "<div>{{.V}}</div>", Value::html("<svg class=\"ring\"></svg>"),
                                 "<div><svg class=\"ring\"></svg></div>"},
                      EscapeCase{"html_in_attr", "<div title=\"{{.V}}\">", Value::html("<b>x</b>"),
                                 "<div title=\"&lt;b&gt;x&lt;/b&gt;\">"},
                      EscapeCase{"html_in_textarea", "<textarea>{{.V}}</textarea>", Value::html("<b>x</b>"),
                                 "<textarea>&lt;b&gt;x&lt;/b&gt;</textarea>"},
                      EscapeCase{"html_in_script", "<script>var s = {{.V}};</script>", Value::html("<b>"),
                                 "<script>var s = \"\\u003cb\\u003e\";</script>"},
                      EscapeCase{"url_in_src", "<img src=\"{{.V}}\">",
                                 Value::url("data:image/png;base64,iVBORw0KGgo+/A=="),
                                 "<img src=\"data:image/png;base64,iVBORw0KGgo+/A==\">"},
                      EscapeCase{"url_in_text", "<p>{{.V}}</p>", Value::url("a<b"), "<p>a&lt;b</p>"},
                      EscapeCase{"url_in_query", "<a href=\"/x?u={{.V}}\">", Value::url("http://a/b?c=d&e"),
                                 "<a href=\"/x?u=http://a/b?c=d&amp;e\">"},
                      EscapeCase{"attr_in_tag", "<input {{.V}}>", Value::html_attr("checked data-x=\"1\""),
                                 "<input checked data-x=\"1\">"},
                      EscapeCase{"css_in_style", "<div style=\"{{.V}}\">",
                                 Value::css("color: red; width: calc(1px + 2%)"),
                                 "<div style=\"color: red; width: calc(1px + 2%)\">"},
                      EscapeCase{"css_in_text", "<p>{{.V}}</p>", Value::css("<x>"), "<p>&lt;x&gt;</p>"},
                      EscapeCase{"js_in_script", "<script>var f = {{.V}};</script>", Value::js("function(){return 1}"),
                                 "<script>var f =  function(){return 1} ;</script>"},
                      EscapeCase{"js_in_attr_text", "<p title=\"{{.V}}\">", Value::js("a\"b"), "<p title=\"a&#34;b\">"},
                      EscapeCase{"jsstr_in_string", "<script>var s = \"{{.V}}\";</script>", Value::js_str("a\\\"b"),
                                 "<script>var s = \"a\\u0022b\";</script>"}));

// The kind travels with a function's result. The markup from html_of stays markup, and the data:
// URL from url_of gets past the scheme check, which would turn the same text as a plain string
// into "#ZgotmplZ".
TEST(Escaping, FunctionResultsAreEscapedByTheirKind) {
  EXPECT_EQ(render("<p>{{html_of \"<b>x</b>\"}}</p><img src=\"{{url_of \"data:image/png;base64,AA==\"}}\">"),
            "<p><b>x</b></p><img src=\"data:image/png;base64,AA==\">");
  // t returns an ordinary string: escaped for its context like any other.
  EXPECT_EQ(render("<button title=\"{{t \"Sofort-Backup für %s anfordern?\" .}}\">", Value("\"x\"")),
            "<button title=\"Sofort-Backup für &#34;x&#34; anfordern?\">");
}

// One definition is called from a title attribute, from text, from a URL and from a script. No
// single escaping fits all four, so the body of "v" has to be escaped anew for the context of each
// call, and the four results differ.
TEST(Escaping, CalledTemplateIsEscapedForEachCallContext) {
  const std::string t =
      R"({{define "v"}}{{.}}{{end}}<p title="{{template "v" .}}">{{template "v" .}}</p><a href="{{template "v" .}}">x</a><script>var a = {{template "v" .}};</script>)";
  EXPECT_EQ(render(t, Value("javascript:'<")),
            "<p title=\"javascript:&#39;&lt;\">javascript:&#39;&lt;</p><a href=\"#ZgotmplZ\">x</a>"
            "<script>var a = \"javascript:'\\u003c\";</script>");
}

TEST(Escaping, TemplateThatEndsInsideAnAttribute) {
  // A partial may open an attribute for its caller to finish; the caller's
  // actions are escaped for where the partial left off.
  const std::string t = R"({{define "open"}}<a class="btn" href="{{end}}{{template "open"}}{{.}}">go</a>)";
  // The replaced value proves that the context crossed the call: "javascript:x" holds no character
  // that HTML text escaping would change, so it would have come through intact had the action been
  // taken for text.
  EXPECT_EQ(render(t, Value("javascript:x")), "<a class=\"btn\" href=\"#ZgotmplZ\">go</a>");
  // Executed on its own it ends inside the tag, which is refused.
  EXPECT_THAT(render_files({{"open.html", "<a href=\"{{.}}"}}, Value("x")), HasSubstr("ends in a non-text context"));
}

// A branch may open and close whatever it likes, as long as the taken and the skipped path arrive
// in the same context. The cases start a branch in different places: inside a value, after a
// closing quote, after a blank in a tag and right after the element name.
TEST(Escaping, BranchesInsideAttributesAndTags) {
  // The branch starts and ends inside the double-quoted class value, so the text after {{end}}
  // reads the same with or without "active".
  EXPECT_EQ(render(R"(<a class="btn {{if .}}active{{end}}" href="/x">)", Value(true)),
            R"(<a class="btn active" href="/x">)");
  EXPECT_EQ(render(R"(<input type="checkbox"{{if .}} checked{{end}} name="a">)", Value(true)),
            R"(<input type="checkbox" checked name="a">)");
  // A false condition leaves out the body alone; the blank in front of the branch is literal text
  // and stays, hence "<input >".
  EXPECT_EQ(render(R"(<input {{if .}}checked{{end}}>)", Value(false)), R"(<input >)");
  // There is no blank between "div" and the branch. The tag name has to count as complete when the
  // branch is entered, or the attribute inside it would have no context to start in.
  EXPECT_EQ(render(R"(<div{{if .}} class="x"{{end}}>)", Value(true)), R"(<div class="x">)");
  // Conditional attributes keep the element: the content is still RCDATA.
  EXPECT_EQ(render(R"(<textarea name="n"{{if .P}} placeholder="{{.P}}"{{end}}>{{.V}}</textarea>)",
                   Value::record({{"P", "p\""}, {"V", "</textarea><b>"}})),
            R"(<textarea name="n" placeholder="p&#34;">&lt;/textarea&gt;&lt;b&gt;</textarea>)");
  // The element must be remembered across the branch as well. If it were lost, the content would
  // be escaped as HTML text and not written as a quoted JavaScript string.
  EXPECT_EQ(render(R"(<script{{if .}} nonce="n"{{end}}>var a = {{.}};</script>)", Value("</script>")),
            R"(<script nonce="n">var a = "\u003c/script\u003e";</script>)");
  // A range body runs any number of times, so it has to end in the context in which it began. Here
  // the same item stands in an attribute and in text, with a branch inside the tag between them.
  EXPECT_EQ(render(R"({{range .}}<option value="{{.}}"{{if eq . "b"}} selected{{end}}>{{.}}</option>{{end}})",
                   Value::list({"a", "b"})),
            R"(<option value="a">a</option><option value="b" selected>b</option>)");
}

// One template that must not parse, with part of the message it must give.
struct Refused {
  const char* name;
  const char* tmpl;
  // A substring of the message. Some rows include the file and line to pin the position: in
  // "attr_name_suffix" the action stands after a line break, so "x.html:2" is expected.
  const char* want;
};

// A fixture of its own, as the rows have another type and nothing is rendered.
class RefusedTemplates : public ::testing::TestWithParam<Refused> {};

// The refusal has to come from parsing alone. No value is supplied, so an unfit template is found
// when it is loaded and not when some request happens to take the bad branch.
TEST_P(RefusedTemplates, AtParseTime) {
  const Refused& c = GetParam();
  // A new set for each row keeps the templates that rows define, such as "row" and "o", from being
  // seen by the next one.
  Set set(testing::test_funcs());
  // The name given here is the one that messages start with, as in "x.html:1:".
  Status st = set.parse("x.html", c.tmpl);
  // This has to be an ASSERT: the next line reads the error, and after a successful parse there is
  // none to read.
  ASSERT_FALSE(st.ok()) << c.tmpl;
  EXPECT_THAT(st.error().message(), HasSubstr(c.want)) << c.tmpl;
}

// The rows fall into two groups. In some an action stands where no value may, such as a tag name.
// In others two paths meet and no one escaping fits both: after {{if .}}/a?{{end}} a value is
// either part of a query or the start of a URL, and after "a = b" a slash divides while after "a
// =" it opens a regular expression. The row with the define checks that the message names the
// template and counts lines from the start of the file.
INSTANTIATE_TEST_SUITE_P(
    Escaper, RefusedTemplates,
    ::testing::Values(
        Refused{"tag_name", "<{{.}}>", "x.html:1: action in a tag name: {{.}}"},
        Refused{"end_tag_name", "</{{.}}>", "action in a tag name"},
        Refused{"partial_tag_name", "<di{{.}}>", "action in a tag name"},
        Refused{"attr_name_suffix", "<a\nhref{{.}}=\"x\">", "x.html:2: action directly after an attribute name"},
        Refused{"branch_after_lt", "{{if .}}<{{end}}", "{{if}} branches end in different contexts"},
        Refused{"unclosed_quote_in_branch", "<a title=\"{{if .}}x\"{{end}}\">",
                "{{if}} branches end in different contexts"},
        Refused{"branch_changes_attr", "<a {{if .}}href{{else}}title{{end}}=\"{{.}}\">",
                "{{if}} branches end in different contexts"},
        Refused{"ambiguous_url_part", "<a href=\"{{if .}}/a?{{end}}{{.}}\">", "ambiguous part of a URL"},
        Refused{"js_template_literal", "<script>var s = `{{.}}`;</script>", "JavaScript template literal"},
        Refused{"ambiguous_slash", "<script>{{if .}}var a = b{{else}}var a = {{end}}/x/</script>",
                "'/' could start a division or a regular expression"},
        Refused{"range_changes_context", "{{range .}}<a href=\"{{end}}", "{{range}} body ends in a different context"},
        Refused{"names_the_defined_template", "{{define \"row\"}}\n<td title=\"{{if .}}x\"{{end}}\">{{end}}",
                "x.html:2: {{if}} branches end in different contexts: tag and attribute value, double-quoted (in "
                "template \"row\")"},
        Refused{"literal_lt_after_call", "{{define \"o\"}}<{{end}}{{template \"o\"}}b>", "a tag name must follow"}));

// Calls the functions directly, without a template, for inputs that the tables above do not reach.
TEST(Escaping, EscaperFunctions) {
  // Shared by the calls below. escape_text appends and does not clear, so the string has to be
  // emptied between them.
  std::string out;
  // As a query value the slash is encoded too (%2F), and "é" is encoded byte by byte: its UTF-8
  // form C3 A9 gives %C3%A9.
  escape_text(Esc::URLQuery, "a b/é", Value::Kind::String, out);
  EXPECT_EQ(out, "a%20b%2F%C3%A9");
  out.clear();
  escape_text(Esc::JSStr, std::string_view("\x01\xff", 2), Value::Kind::String, out);
  EXPECT_EQ(out, "\\u0001\\ufffd");
  out.clear();
  // An empty value between two slashes would leave "//", which starts a comment; the empty group
  // keeps the literal a regular expression.
  escape_text(Esc::JSRegexp, "", Value::Kind::String, out);
  EXPECT_EQ(out, "(?:)");
  // Covers named, decimal and hexadecimal references in one string. The unknown name stays as
  // written, and code point 0 becomes U+FFFD.
  EXPECT_EQ(html_unescape("&quot;a&amp;&#39;&#x3C;&lt;&unknown;&#0;"), "\"a&'<<&unknown;\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pellomar::platform::tmpl
