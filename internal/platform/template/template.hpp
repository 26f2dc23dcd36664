// HTML templates with contextual auto-escaping.
//
// The template language is the action language the console's pages are
// written in: {{.Field}}, {{.A.B}}, {{.}}, {{$}}, variables ({{$x := .A}},
// {{$x = 1}}), pipelines ({{.X | printf "%s"}}), function calls with
// arguments ({{t "Abmelden"}}), parenthesised sub-pipelines, literals
// ("…" with escapes, `raw`, 'c', integers, floats, true, false, nil),
// {{if}}/{{else if}}/{{else}}/{{end}}, {{range}} over lists, maps (in key
// order) and integers with {{else}}, {{break}} and {{continue}},
// {{with}}/{{else with}}, {{define "name"}}, {{template "name" pipeline}},
// {{block "name" pipeline}}, comments {{/* */}} and trimming {{- and -}}.
// The built-in functions are listed in funcs.hpp.
//
// Escaping is decided once, when the set is parsed: the engine reads the
// HTML around each action and fixes the escaping for the context the action
// stands in (HTML text, quoted or unquoted attribute value, URL attribute at
// the start or in the query, script value or string, event handler, style
// element or attribute, textarea and title, HTML comment). Values of the
// trusted kinds (Value::html, ::url, …) pass unchanged only in their own
// context and are escaped like text elsewhere. A URL from data that starts
// with a scheme other than http, https or mailto becomes "#ZgotmplZ"; a CSS
// value that could run code becomes "ZgotmplZ". HTML comments are left out
// of the output. A template called with {{template}} is compiled for each
// context it is called in. An action that cannot be escaped safely (in a tag
// name, directly after an attribute name, inside a JavaScript template
// literal, after branches that leave a quote open in one of them) is a parse
// error naming file and line:
//
//   template: cockpit.html:12: {{if}} branches end in different contexts: …
//
// Data: a missing map key reads as nil (printed as nothing); a field that a
// record lacks is an execution error naming file, line and the field.
//
// Usage:
//
//   tmpl::FuncMap funcs;
//   funcs.add("t", translate_de);
//   tmpl::Set set(std::move(funcs));
//   PLM_TRY(set.parse_files(embedded::web(), "templates/*.html"));
//   std::string page;
//   PLM_TRY(set.execute(page, "cockpit.html", data));
//
// Thread safety: parsing must finish before the set is used and must not
// run concurrently with anything else on the set. After that a Set is
// read-only: any number of threads may execute it at once, without locks.
// The namespace is `tmpl` because `template` is a C++ keyword.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/embed/embed.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/template/funcs.hpp"
#include "internal/platform/template/value.hpp"

namespace pellomar::platform::tmpl {

struct CTemplate;

// One file to parse: its name (the name of its top-level template) and its
// text, which need only live until parse() returns.
struct Source {
  std::string name;
  std::string_view text;
};

class Set;

// A template of a set, found once by name. Valid as long as its Set is and
// no further parse() ran.
class Template {
 public:
  Template() = default;
  explicit operator bool() const { return t_ != nullptr; }
  const std::string& name() const;

  // Appends the rendering of the template with `data` to `out`. On error
  // `out` holds a partial page that the caller discards.
  Status execute(std::string& out, const Value& data) const;

 private:
  friend class Set;
  explicit Template(const CTemplate* t) : t_(t) {}
  const CTemplate* t_ = nullptr;
};

class Set {
 public:
  Set();
  // The functions are fixed for the life of the set: the parser resolves
  // every name against them and reports unknown ones.
  explicit Set(FuncMap funcs);
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Parses the files and compiles the whole set again with their templates
  // added. A name defined with content twice is an error, except that a
  // {{define}} replaces the default body of a {{block}}, and a definition
  // with only blanks and comments never replaces one with content. On error
  // the set stays as it was.
  Status parse_files(std::span<const Source> files);
  // Every file of `fs` that matches `pattern` ("templates/*.html": a
  // directory, then a name with * and ? wildcards), named by its base name.
  // A pattern that matches no file is an error.
  Status parse_files(const embed::FS& fs, std::string_view pattern);
  // One file.
  Status parse(std::string_view name, std::string_view text);

  Template lookup(std::string_view name) const;
  bool has(std::string_view name) const { return static_cast<bool>(lookup(name)); }
  // Names of all templates, sorted.
  std::vector<std::string> names() const;

  // Renders template `name` with `data`, appending to `out`.
  Status execute(std::string& out, std::string_view name, const Value& data) const;
  // Renders into a buffer first, then writes it in one piece: nothing is
  // written when execution fails.
  Status execute(io::Writer& w, std::string_view name, const Value& data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellomar::platform::tmpl
