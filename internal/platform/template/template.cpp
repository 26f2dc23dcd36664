/*
 * Turns template sources into a compiled program and renders from it. Each parse builds new syntax
 * trees and a fresh program beside the current one, merges the names, compiles the whole, and only
 * then swaps the result in. Lookup and rendering read the current program's entry table, so a name
 * can be found only after a successful parse.
 */
#include "internal/platform/template/template.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/template/compiled.hpp"

namespace pellomar::platform::tmpl {

namespace {

// Greedy match with one point of return: on a mismatch the latest star takes one more character
// and matching resumes behind it. "*.html" on "a.b.html" first tries ".html" at index 1, fails at
// the b, then succeeds at index 3.
bool glob_match(std::string_view pat, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Adds `t` under its name, or says why it may not be.
Status add_template(std::map<std::string, const AstTemplate*, std::less<>>& by_name, const AstTemplate* t) {
  auto it = by_name.find(t->name);
  if (it == by_name.end()) {
    by_name.emplace(t->name, t);
    return Status();
  }
  const AstTemplate* old = it->second;
  if (t->empty) return Status();  // "about.html" holding only its {{define "about.html"}}
  if (old->empty || (old->from_block && !t->from_block)) {
    it->second = t;
    return Status();
  }
  // Together with the case above, this makes the order of a block and its define irrelevant. Two
  // bodies of the same sort, both with content, reach the error.
  if (t->from_block && !old->from_block) return Status();
  return base::errorf("template: multiple definition of template %q (in %s and %s)", t->name, old->file, t->file);
}

}  // namespace

// by_name in the program points into trees that asts owns. Members are destroyed in reverse order,
// so the program goes before the trees. Trees that were replaced stay in asts too.
struct Set::Impl {
  FuncMap funcs;
  std::vector<std::unique_ptr<AstTemplate>> asts;
  std::unique_ptr<Program> program = std::make_unique<Program>();
};

Set::Set() : impl_(std::make_unique<Impl>()) {}

Set::Set(FuncMap funcs) : impl_(std::make_unique<Impl>()) { impl_->funcs = std::move(funcs); }

Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

Status Set::parse_files(std::span<const Source> files) {
  std::vector<std::unique_ptr<AstTemplate>> fresh;
  for (const Source& f : files) PLM_TRY(parse_file(f.name, f.text, impl_->funcs, fresh));
  auto program = std::make_unique<Program>();
  // Works on a copy of the name table, so a failure in a step below leaves the set's own table
  // alone.
  program->by_name = impl_->program->by_name;
  for (const auto& t : fresh) PLM_TRY(add_template(program->by_name, t.get()));
  PLM_TRY(compile(*program));
  // Moves only the owning pointers; the trees stay where they are, so the addresses in by_name
  // stay valid.
  for (auto& t : fresh) impl_->asts.push_back(std::move(t));
  impl_->program = std::move(program);
  return Status();
}

Status Set::parse(std::string_view name, std::string_view text) {
  const Source s{std::string(name), text};
  return parse_files(std::span<const Source>(&s, 1));
}

Status Set::parse_files(const embed::FS& fs, std::string_view pattern) {
  const size_t slash = pattern.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash);
  const std::string_view glob = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  std::vector<Source> sources;
  for (const embed::DirEntry& e : fs.list(dir)) {
    if (e.is_dir || !glob_match(glob, e.name)) continue;
    const std::string path = dir.empty() ? e.name : std::string(dir) + "/" + e.name;
    auto text = fs.read(path);
    if (!text) continue;
    sources.push_back(Source{e.name, *text});
  }
  if (sources.empty()) return base::errorf("template: pattern matches no files: %q", pattern);
  return parse_files(sources);
}

Template Set::lookup(std::string_view name) const {
  const auto& entry = impl_->program->entry;
  auto it = entry.find(name);
  // An unknown name gives an empty handle, which tests false and must not be asked for its name or
  // executed.
  return it == entry.end() ? Template() : Template(it->second);
}

std::vector<std::string> Set::names() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : impl_->program->entry) out.push_back(name);
  return out;
}

Status Set::execute(std::string& out, std::string_view name, const Value& data) const {
  const Template t = lookup(name);
  if (!t) return base::errorf("template: %q is undefined", name);
  return t.execute(out, data);
}

Status Set::execute(io::Writer& w, std::string_view name, const Value& data) const {
  std::string buf;
  PLM_TRY(execute(buf, name, data));
  return w.write(buf);
}

const std::string& Template::name() const { return t_->ast->name; }

Status Template::execute(std::string& out, const Value& data) const { return execute_compiled(*t_, data, out); }

}  // namespace pellomar::platform::tmpl
