// The template language: each construct, its scoping and error rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/platform/template/template_testing.hpp"

namespace pellomar::platform::tmpl {
namespace {

using ::testing::HasSubstr;
using testing::render;
using testing::render_files;
using ::testing::StartsWith;

// Gives every Grammar and Errors row the same data. The values are picked for their edges: Name
// holds markup characters, U is the largest uint64_t and so does not fit an int64_t, Zero, Empty,
// None and Nil are the falsy values, and M lists its keys out of order. M and Sub differ on
// purpose: an absent key of a map renders as nothing, while an absent field of a record is an
// error. Changing an entry can alter the expected text of rows far apart.
Value sample() {
  return Value::record({
      {"Title", "System"},
      {"Name", "db <1>"},
      {"N", 3},
      {"Zero", 0},
      {"F", 33.3},
      {"U", uint64_t{18446744073709551615ull}},
      {"On", true},
      {"Empty", ""},
      {"L", Value::list({1, 2, 3, 4})},
      {"Words", Value::list({"a", "b"})},
      {"None", Value::list({})},
      {"M", Value::map({{"b", 2}, {"a", 1}, {"c", 3}})},
      {"Sub", Value::record({{"Inner", "deep"}, {"Items", Value::list({"x"})}})},
      {"Nil", nullptr},
  });
}

struct Case {
  const char* name;
  const char* tmpl;
  const char* want;
};

class Grammar : public ::testing::TestWithParam<Case> {};

// One body serves all the rows. render returns either the output or a text starting with "ERR: ",
// so a template that fails to parse or execute shows up as an ordinary mismatch. Cases are
// numbered by their position, so the streamed template text is what identifies a failing row.
TEST_P(Grammar, Renders) {
  const Case& c = GetParam();
  EXPECT_EQ(render(c.tmpl, sample()), c.want) << c.tmpl;
}

// Some rows need tracing. shadow_in_if prints 2 from the inner := and then 1, because the outer $x
// was never touched; assign_outer_from_range uses = and keeps the last element, 4. In
// break_nested_only_inner the inner loop prints 1 and breaks at 2, after which the outer loop
// still prints its word, giving 1a1b. and_decides and or_decides place (fail) after the deciding
// value, so evaluating it would turn the row into an error. In printf_values, 2.25 is an exact tie
// that rounds to the even digit, 2.2, and is padded to width five.
INSTANTIATE_TEST_SUITE_P(
    Constructs, Grammar,
    ::testing::Values(
        Case{"field", "{{.Title}}", "System"}, Case{"nested_field", "{{.Sub.Inner}}", "deep"},
        Case{"dot", "{{with .Title}}{{.}}{{end}}", "System"},
        Case{"dollar", "{{with .Sub}}{{$.Title}}/{{.Inner}}{{end}}", "System/deep"},
        Case{"text_escaped", "{{.Name}}", "db &lt;1&gt;"}, Case{"declare", "{{$x := .N}}{{$x}}", "3"},
        Case{"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
        Case{"shadow_in_if", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
        Case{"assign_outer_from_range", "{{$s := 0}}{{range .L}}{{$s = .}}{{end}}{{$s}}", "4"},
        Case{"var_field", "{{$r := .Sub}}{{$r.Inner}}", "deep"},
        Case{"paren_field", "{{(index .Sub.Items 0)}}{{(.Sub).Inner}}", "xdeep"},
        Case{"range_list", "{{range .L}}{{.}},{{end}}", "1,2,3,4,"},
        Case{"range_index_elem", "{{range $i, $e := .Words}}{{$i}}={{$e}} {{end}}", "0=a 1=b "},
        Case{"range_one_var", "{{range $e := .Words}}{{$e}}{{end}}", "ab"},
        Case{"range_map_sorted", "{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a1b2c3"},
        Case{"range_map_values", "{{range .M}}{{.}}{{end}}", "123"},
        Case{"range_else_empty", "{{range .None}}x{{else}}none{{end}}", "none"},
        Case{"range_else_nil", "{{range .Nil}}x{{else}}nil{{end}}", "nil"},
        Case{"range_else_missing_key", "{{range .M.zz}}x{{else}}missing{{end}}", "missing"},
        Case{"range_int", "{{range 3}}{{.}}{{end}}", "012"},
        Case{"break", "{{range .L}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "12"},
        Case{"continue", "{{range .L}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "134"},
        Case{"break_nested_only_inner",
             "{{range .Words}}{{range $.L}}{{if gt . 1}}{{break}}{{end}}{{.}}{{end}}{{.}}{{end}}", "1a1b"},
        Case{"if_else", "{{if .Zero}}a{{else}}b{{end}}", "b"},
        Case{"else_if", "{{if .Zero}}a{{else if .Empty}}b{{else if .On}}c{{else}}d{{end}}", "c"},
        Case{"if_decl_visible_in_else", "{{if $x := .Zero}}a{{else}}{{$x}}{{end}}", "0"},
        Case{"with_else", "{{with .Empty}}a{{else}}b{{end}}", "b"},
        Case{"else_with", "{{with .Empty}}a{{else with .Sub}}{{.Inner}}{{else}}c{{end}}", "deep"},
        Case{"truthiness",
             "{{if .None}}1{{end}}{{if .M}}2{{end}}{{if .Sub}}3{{end}}{{if .F}}4{{end}}{{if .Nil}}5{{end}}", "234"},
        Case{"trim_both", "a  \n {{- .N -}} \n  b", "a3b"}, Case{"trim_left_only", "a  {{- .N }}  b", "a3  b"},
        Case{"trim_not_negative_number", "{{-3}}", "-3"}, Case{"comment", "a{{/* note */}}b", "ab"},
        Case{"comment_trimmed", "a  {{- /* note */ -}}  b", "ab"},
        Case{"pipeline", "{{.Title | printf \"<%s>\"}}", "&lt;System&gt;"},
        Case{"pipeline_last_arg", "{{\"a\" | printf \"%s%s\" \"b\"}}", "ba"},
        Case{"pipeline_chain", "{{.N | printf \"%d\" | len}}", "1"},
        Case{"paren", "{{printf \"%d-%d\" (len .L) (len .Words)}}", "4-2"},
        Case{"string_escapes", "{{\"a\\u00e9\\x41\\101\\\\\"}}",
             "a\xC3\xA9"
             "AA\\"},
        Case{"raw_string", "{{`a\\nb`}}", "a\\nb"}, Case{"char", "{{'a'}}", "97"},
        Case{"numbers", "{{0x1F}} {{0o17}} {{0b11}} {{1_000}} {{1.5}} {{1e6}} {{-2.5e-5}}",
             "31 15 3 1000 1.5 1e+06 -2.5e-05"},
        Case{"uint_and_float", "{{.U}} {{.F}}", "18446744073709551615 33.3"},
        Case{"bool_nil", "{{true}}{{false}}{{.Nil}}", "truefalse"},
        Case{"and_decides", "{{and 1 0 2}}|{{and 1 2}}|{{and .Empty (fail)}}", "0|2|"},
        Case{"or_decides", "{{or 0 \"\" \"x\" (fail)}}|{{or 0 \"\"}}", "x|"}, Case{"and_piped", "{{1 | and 2}}", "1"},
        Case{"not", "{{not .Zero}}{{not .On}}", "truefalse"},
        Case{"eq_many", "{{eq .Title \"a\" \"System\"}}{{eq .N 1 2}}", "truefalse"},
        Case{"eq_int_uint_float", "{{eq 3 .N}}{{eq .N 3.0}}{{eq .U 18446744073709551615}}", "truetruetrue"},
        Case{"eq_missing_key", "{{eq .M.zz \"x\"}}{{eq .M.zz nil}}", "falsetrue"},
        Case{"ne", "{{ne .N 3}}{{ne .Title \"x\"}}", "falsetrue"},
        Case{"order", "{{lt 1 2}}{{le 2 2}}{{gt 2.5 2}}{{ge \"b\" \"a\"}}{{lt -1 .U}}", "truetruetruetruetrue"},
        Case{"len", "{{len .L}} {{len .M}} {{len .Title}}", "4 3 6"},
        Case{"index", "{{index .L 1}} {{index .M \"c\"}} {{index .Sub.Items 0}} [{{index .M \"zz\"}}]", "2 3 x []"},
        Case{"index_nested", "{{index (dict \"a\" .L) \"a\" 2}}", "3"},
        Case{"slice", "{{slice .L 1 3}} {{slice .Title 1 3}} {{slice .L 2}}", "[2 3] ys [3 4]"},
        Case{"print", "{{print 1 2 \"a\" 3}}|{{println \"a\" 1}}", "1 2a3|a 1\n"},
        Case{"printf_values", "{{printf \"%v %q %5.1f %t\" .L .Title 2.25 .On}}",
             "[1 2 3 4] &#34;System&#34;   2.2 true"},
        Case{"escapers_as_functions", "{{urlquery \"a b&c\"}} {{js \"it's\"}}", "a%20b%26c it\\u0027s"},
        Case{"missing_map_key_empty", "[{{.M.zz}}][{{.M.zz.deeper}}]", "[][]"},
        Case{"translation_args", "{{t \"Sofort-Backup für %s anfordern?\" .Name}}",
             "Sofort-Backup für db &lt;1&gt; anfordern?"}));

TEST(Templates, DefineAndTemplateWithData) {
  const std::string page =
      R"({{define "page.html"}}[{{template "pill" .Pill}}][{{template "pill" (dict "Label" "x")}}][{{template "bare"}}]{{end}})";
  const std::string partials =
      R"({{define "pill"}}<span class="pill pill-{{.Tone}}">{{.Label}}</span>{{end}}{{define "bare"}}b{{.}}{{end}})";
  // The three calls differ in their dot. .Pill is a record holding both fields; the dict has no
  // Tone, which as a missing map key leaves "pill-" with nothing after it; "bare" gets no data at
  // all, so its {{.}} prints nothing. A record without Tone would fail instead.
  const Value data = Value::record({{"Pill", Value::record({{"Tone", "success"}, {"Label", "owner"}})}});
  EXPECT_EQ(render_files({{"page.html", page}, {"partials.html", partials}}, data),
            R"([<span class="pill pill-success">owner</span>][<span class="pill pill-">x</span>][b])");
}

TEST(Templates, BlockDefaultAndOverride) {
  // {{block}} both defines "content" and calls it on the spot with the given dot, so the base page
  // also renders alone.
  const std::string base = R"(<b>{{block "content" .}}default {{.}}{{end}}</b>)";
  EXPECT_EQ(render_files({{"base.html", base}}, Value("d")), "<b>default d</b>");
  // A {{define}} elsewhere replaces the block's default, in either order.
  const std::string over = R"({{define "content"}}over {{.}}{{end}})";
  EXPECT_EQ(render_files({{"base.html", base}, {"over.html", over}}, Value("d")), "<b>over d</b>");
  // Only the overriding file's name changes here: "over.html" sorts after "base.html" and "a.html"
  // before it, and the result has to be the same.
  EXPECT_EQ(render_files({{"base.html", base}, {"a.html", over}}, Value("d")), "<b>over d</b>");
}

TEST(Templates, PageFileDefiningItsOwnName) {
  // A page file holds only {{define "<file name>"}}: the blank top level
  // does not replace the definition.
  const std::string page = "\n{{define \"about.html\"}}About{{end}}\n";
  // The newlines around the {{define}} are top-level text of the file, and the expected output
  // contains neither of them.
  EXPECT_EQ(render_files({{"about.html", page}}, Value()), "About");
}

TEST(Templates, EmbeddedRecordFieldsArePromoted) {
  const Value chrome = Value::record({{"PageTitle", "Jobs"}, {"Lang", "de"}});
  // Lang exists in both records. The page's own value has to win even though the embedded record
  // is listed first, so precedence must not depend on the order of the fields.
  const Value page = Value::record({Field::embed(chrome), {"Lang", "own"}, {"Count", 2}});
  EXPECT_EQ(render("{{.PageTitle}} {{.Lang}} {{.Count}}", page), "Jobs own 2");
}

// "tree" calls itself with each kid as the new dot. The recursion ends at a record whose Kids list
// is empty, since an empty list is falsy and the {{if}} then skips the nested <ul>. With root a
// and the same leaf b used twice, that gives one <li> holding a list of two.
TEST(Templates, RecursiveTemplate) {
  const std::string t =
      R"({{define "tree"}}<li>{{.Name}}{{if .Kids}}<ul>{{range .Kids}}{{template "tree" .}}{{end}}</ul>{{end}}</li>{{end}}<ul>{{template "tree" .}}</ul>)";
  const Value leaf = Value::record({{"Name", "b"}, {"Kids", Value::list({})}});
  const Value root = Value::record({{"Name", "a"}, {"Kids", Value::list({leaf, leaf})}});
  EXPECT_EQ(render(t, root), "<ul><li>a<ul><li>b</li><li>b</li></ul></li></ul>");
}

// Here the expected text is only part of the message, so a row can pin the wording that matters
// and leave out the position in front of it.
struct ErrCase {
  const char* name;
  const char* tmpl;
  const char* want;  // substring of the error
};

class Errors : public ::testing::TestWithParam<ErrCase> {};

// Parse errors and execution errors go through the same check: both must begin with the template's
// name, after the "ERR: " that render adds. Successful output would fail the prefix check, so a
// row cannot pass by rendering the expected words.
TEST_P(Errors, Reported) {
  const ErrCase& c = GetParam();
  const std::string got = render(c.tmpl, sample());
  EXPECT_THAT(got, StartsWith("ERR: template: x.html:")) << c.tmpl;
  EXPECT_THAT(got, HasSubstr(c.want)) << c.tmpl;
}

INSTANTIATE_TEST_SUITE_P(
    ParseAndExecution, Errors,
    ::testing::Values(ErrCase{"unknown_function", "a\n{{nope 1}}", "x.html:2: function \"nope\" not defined"},
                      ErrCase{"undefined_variable", "{{$y}}", "undefined variable \"$y\""},
                      ErrCase{"range_var_out_of_scope", "{{range $e := .L}}{{end}}{{$e}}", "undefined variable \"$e\""},
                      ErrCase{"unclosed_action", "{{.X", "unclosed action"},
                      ErrCase{"missing_end", "{{if .X}}a", "unexpected EOF"},
                      ErrCase{"stray_end", "a{{end}}", "unexpected {{end}}"},
                      ErrCase{"stray_else", "{{else}}", "unexpected {{else}}"},
                      ErrCase{"two_elses", "{{if 1}}a{{else}}b{{else}}c{{end}}", "expected end; found {{else}}"},
                      ErrCase{"empty_pipe_stage", "{{.Title | }}", "missing value for command"},
                      ErrCase{"empty_if", "{{if}}x{{end}}", "x.html:1: missing value for if"},
                      ErrCase{"error_line_in_multiline_text", "a\nb\n\n{{.Sub.Nope}}", "x.html:4:"},
                      ErrCase{"bad_operand", "{{printf \"%d\" , 1}}", "unexpected \",\" in operand"},
                      ErrCase{"unexpected_right_paren", "{{printf \"x\")}}", "unexpected right paren"},
                      ErrCase{"unclosed_paren", "{{(printf \"x\"}}", "unclosed left paren"},
                      ErrCase{"unterminated_string", "{{\"abc}}", "unterminated quoted string"},
                      ErrCase{"bad_number", "{{12ab}}", "bad number syntax"},
                      ErrCase{"break_outside_range", "{{if 1}}{{break}}{{end}}", "{{break}} outside {{range}}"},
                      ErrCase{"argument_to_non_function", "{{.Title 1}}", "can't give argument to non-function .Title"},
                      ErrCase{"pipe_into_field", "{{1 | .Title}}", "non executable command in pipeline stage 2"},
                      ErrCase{"unclosed_comment", "{{/* x }}", "unclosed comment"},
                      ErrCase{"nested_define", "{{if 1}}{{define \"a\"}}{{end}}{{end}}", "only at the top level"},
                      ErrCase{"missing_field", "ok\n{{.Sub.Nope}}",
                              "x.html:2: executing \"x.html\" at <.Sub.Nope>: can't evaluate field Nope"},
                      ErrCase{"field_of_int", "{{.N.X}}", "can't evaluate field X in type int"},
                      ErrCase{"compare_incompatible", "{{lt 1 \"a\"}}", "incompatible types for comparison"},
                      ErrCase{"compare_bool_order", "{{lt true false}}", "invalid type for comparison"},
                      ErrCase{"eq_list", "{{eq .L .L}}", "non-comparable type list"},
                      ErrCase{"eq_one_arg", "{{eq 1}}", "wrong number of args for eq"},
                      ErrCase{"index_out_of_range", "{{index .L 9}}", "index out of range: 9"},
                      ErrCase{"index_nil", "{{index .Nil 1}}", "index of untyped nil"},
                      ErrCase{"len_of_int", "{{len .N}}", "len of type int"},
                      ErrCase{"range_over_string", "{{range .Title}}{{end}}", "range can't iterate over string"},
                      ErrCase{"no_such_template", "{{template \"ghost\" .}}", "no such template \"ghost\""},
                      ErrCase{"function_error", "{{fail}}", "error calling fail: wrapped: boom"}));

TEST(Templates, VariablesOutliveTheTemporariesTheyCameFrom) {
  // Values reached through a function's result live only as long as that
  // result; a variable of the enclosing scope must own what it keeps.
  const std::string big = "a value well beyond the inline size";
  // Both strings have to stay longer than the inline size. Short ones could be stored inside the
  // Value itself and would no longer test whether a variable owns its text.
  const Value data = Value::record({{"Long", Value::list({big, big + "!"})}});
  EXPECT_EQ(
      render(R"({{$k := ""}}{{range $key, $v := (dict "a key beyond the inline size" 1)}}{{$k = $key}}{{end}}{{$k}})",
             data),
      "a key beyond the inline size");
  // The dict exists only for the {{with}}, while $x is printed after its {{end}}.
  EXPECT_EQ(render(R"({{$x := ""}}{{with (dict "k" (index .Long 0))}}{{$x = .k}}{{end}}{{$x}})", data), big);
  // slice builds a new list that lasts as long as the loop. The last assignment wins, so the
  // second string is expected.
  EXPECT_EQ(render(R"({{$e := ""}}{{range (slice .Long 0)}}{{$e = .}}{{end}}{{$e}})", data), big + "!");
  // The right-hand side reads $d.k out of the very value that the assignment replaces, so the new
  // dict must be complete before the old one is released.
  EXPECT_EQ(render(R"({{$d := (dict "k" (index .Long 1))}}{{$d = (dict "k" $d.k)}}{{$d.k}})", data), big + "!");
  EXPECT_EQ(render(R"({{define "t"}}{{$v := .k}}{{$v}}{{end}}{{template "t" (dict "k" (index .Long 0))}})", data), big);
}

// The names overlap on purpose: the embedded record has F0 to F19 and the outer one adds its own
// F10 to F29. F0 to F9 must therefore come from the embedded record, and F10 to F19, present in
// both, from the outer one. For example F3 gives "inner3" and F15 gives "outer15".
TEST(Templates, LargeRecordsFindOwnAndPromotedFields) {
  std::vector<Field> inner, outer;
  for (int i = 0; i < 20; ++i) inner.emplace_back("F" + std::to_string(i), "inner" + std::to_string(i));
  outer.push_back(Field::embed(Value::record(inner)));
  for (int i = 10; i < 30; ++i) outer.emplace_back("F" + std::to_string(i), "outer" + std::to_string(i));
  const Value v = Value::record(outer);
  for (int i = 0; i < 30; ++i) {
    const Value* f = v.find("F" + std::to_string(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->as_string(), (i < 10 ? "inner" : "outer") + std::to_string(i));
  }
  // F30 is the first name past the end. find reports an absent field as a null pointer; it becomes
  // an error only when a template asks for such a field, as with F99 below.
  EXPECT_EQ(v.find("F30"), nullptr);
  EXPECT_EQ(render("{{.F3}} {{.F15}}", v), "inner3 outer15");
  EXPECT_THAT(render("{{.F99}}", v), HasSubstr("can't evaluate field F99"));
}

TEST(Templates, FunctionErrorStaysMatchable) {
  Set set(testing::test_funcs());
  ASSERT_TRUE(set.parse("x.html", "{{fail 1}}").ok());
  std::string out;
  Status st = set.execute(out, "x.html", Value());
  ASSERT_FALSE(st.ok());
  // The message grows on its way out ("error calling fail: wrapped: boom"), yet the original error
  // must still be found by identity, so each layer has to wrap it instead of building a new text.
  EXPECT_TRUE(is(st.error(), testing::ErrBoom)) << st.error().message();
}

TEST(Templates, AndOrShortCircuit) {
  int calls = 0;
  Set set(testing::test_funcs(&calls));
  // The first two actions are decided by their first argument and print 0 and 1 without calling
  // count. The third cannot be decided by 1, so it calls count and prints its result, hence one
  // call in total.
  ASSERT_TRUE(set.parse("x.html", "{{and 0 (count)}}{{or 1 (count)}}{{and 1 (count)}}").ok());
  std::string out;
  ASSERT_TRUE(set.execute(out, "x.html", Value()).ok());
  EXPECT_EQ(out, "01true");
  EXPECT_EQ(calls, 1);
}

// Two {{define}}s of one name are refused, unlike a {{define}} that replaces the default body of a
// {{block}}.
TEST(Templates, DuplicateDefinitionIsAnError) {
  const std::string got =
      render_files({{"a.html", "{{define \"x\"}}1{{end}}"}, {"b.html", "{{define \"x\"}}2{{end}}"}}, Value());
  EXPECT_THAT(got, HasSubstr("multiple definition of template \"x\""));
}

TEST(Templates, FailedParseLeavesTheSetAsItWas) {
  Set set(testing::test_funcs());
  ASSERT_TRUE(set.parse("a.html", "A{{.}}").ok());
  // An unknown function is already rejected while parsing. The name b.html must not be registered
  // afterwards, and a.html, parsed earlier, must still execute.
  EXPECT_FALSE(set.parse("b.html", "{{nope}}").ok());
  EXPECT_FALSE(set.has("b.html"));
  std::string out;
  ASSERT_TRUE(set.execute(out, "a.html", Value(1)).ok());
  EXPECT_EQ(out, "A1");
  // Executing a name the set does not hold yields an error Status.
  EXPECT_FALSE(set.execute(out, "zzz", Value()).ok());
}

TEST(Templates, ParseFromEmbeddedTree) {
  static const embed::File files[] = {
      {"templates/a.html", "{{define \"a.html\"}}A{{template \"p\" .}}{{end}}"},
      {"templates/notes.txt", "{{broken"},
      {"templates/partials.html", "{{define \"p\"}}[{{.}}]{{end}}"},
  };
  const embed::FS fs(files);
  Set set(testing::test_funcs());
  // The pattern has to leave out notes.txt, whose "{{broken" is an unclosed action and would fail
  // the parse. The matching files share one set, which lets a.html call the "p" defined in
  // partials.html.
  ASSERT_TRUE(set.parse_files(fs, "templates/*.html").ok());
  std::string out;
  ASSERT_TRUE(set.execute(out, "a.html", Value("v")).ok());
  EXPECT_EQ(out, "A[v]");
  // A pattern without matches is an error, so a mistyped path is noticed at loading and not at the
  // first page.
  EXPECT_THAT(set.parse_files(fs, "templates/*.tmpl").error().message(), HasSubstr("matches no files"));
}

TEST(Templates, ExecuteIntoWriterWritesNothingOnError) {
  Set set(testing::test_funcs());
  // The literal "start " comes before the failing action. An executor that streamed directly into
  // the writer would already have sent it, so the output must be held back until execution has
  // succeeded.
  ASSERT_TRUE(set.parse("x.html", "start {{.Missing}}").ok());
  io::StringWriter w;
  EXPECT_FALSE(set.execute(w, "x.html", Value::record({{"A", 1}})).ok());
  EXPECT_EQ(w.str(), "");
}

TEST(Templates, ConcurrentExecutionSharesOneSetAndOneDataTree) {
  Set set(testing::test_funcs());
  ASSERT_TRUE(
      set.parse(
             "x.html",
             R"({{range $i, $e := .Rows}}<tr data-i="{{$i}}"><td>{{$e.Name}}</td><td>{{t "Zeile %d" $i}}</td></tr>{{end}})")
          .ok());
  std::vector<Value> rows;
  // The names exceed the inline size, so the threads read text that is shared through the data
  // tree and not just small values.
  for (int i = 0; i < 20; ++i)
    rows.push_back(Value::record({{"Name", "a long name beyond inline size " + std::to_string(i)}}));
  const Value data = Value::record({{"Rows", Value::list(rows)}});
  // A single-threaded run supplies the reference that all 1600 concurrent runs (8 threads, 200
  // each) are compared with.
  std::string want;
  ASSERT_TRUE(set.execute(want, "x.html", data).ok());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The set and the data are captured by reference and only executed and read, while each thread
    // has its own output string. bad is written by several threads and is therefore atomic; the
    // main thread checks it once at the end.
    threads.emplace_back([&] {
      std::string out;
      for (int k = 0; k < 200; ++k) {
        out.clear();
        if (!set.execute(out, "x.html", data).ok() || out != want) ++bad;
      }
    });
  }
  // Joining comes before reading bad, so that the count is final, and before the vector is
  // destroyed, because destroying a joinable std::thread terminates the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace pellomar::platform::tmpl
