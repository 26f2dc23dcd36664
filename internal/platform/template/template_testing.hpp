// Helpers shared by the template engine's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/template/template.hpp"

namespace pellomar::platform::tmpl::testing {

inline constexpr Sentinel ErrBoom{"boom"};

// The functions the tests install: a stand-in translation `t` (printf of
// its arguments), `dict`, `fail` (always an error), `html_of` and `url_of`
// (trusted kinds) and `count` (counts its calls, to see short-circuits).
inline FuncMap test_funcs(int* calls = nullptr) {
  FuncMap f;
  f.add("t", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(std::string_view fmt, string_arg(a, 0));
    if (a.size() == 1) return Value::external(fmt);
    return Value(sprintf_values(fmt, a.subspan(1)));
  });
  f.add("dict", [](std::span<const Value> a) -> Result<Value> {
    std::vector<MapEntry> e;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
      if (a[i].is_string()) e.emplace_back(a[i].as_string(), a[i + 1]);
    }
    return Value::map(std::move(e));
  });
  f.add("fail", [](std::span<const Value>) -> Result<Value> { return base::errorf("wrapped: %w", Error(ErrBoom)); });
  f.add("html_of", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(std::string_view s, string_arg(a, 0));
    return Value::html(s);
  });
  f.add("url_of", [](std::span<const Value> a) -> Result<Value> {
    PLM_ASSIGN_OR_RETURN(std::string_view s, string_arg(a, 0));
    return Value::url(s);
  });
  f.add("count", [calls](std::span<const Value>) -> Result<Value> {
    if (calls != nullptr) ++*calls;
    return Value(true);
  });
  return f;
}

// Parses `files` (name, text pairs; the first is executed) and renders the
// first with `data`. Errors come back as "ERR: " followed by the message.
inline std::string render_files(const std::vector<std::pair<std::string, std::string>>& files, const Value& data,
                                FuncMap funcs = test_funcs()) {
  Set set(std::move(funcs));
  std::vector<Source> src;
  for (const auto& [name, text] : files) src.push_back(Source{name, text});
  if (Status st = set.parse_files(src); !st.ok()) return "ERR: " + st.error().message();
  std::string out;
  if (Status st = set.execute(out, files.front().first, data); !st.ok()) {
    return "ERR: " + st.error().message();
  }
  return out;
}

inline std::string render(std::string_view text, const Value& data = Value()) {
  return render_files({{"x.html", std::string(text)}}, data);
}

}  // namespace pellomar::platform::tmpl::testing
