// libFuzzer target for the template engine. The first byte chooses:
//   odd:  the rest is data, placed into a page with an action in every HTML
//         context; the page must keep the shape it has with benign data (no
//         new tag, attribute, script code, style rule or code-running URL).
//   even: the rest is a template; parsing must fail cleanly or succeed, and
//         every template of a set that parsed must execute or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/template/html_probe.hpp"
#include "internal/platform/template/template_testing.hpp"

namespace tmpl = pellomar::platform::tmpl;

namespace {

tmpl::Value data(std::string_view v) {
  return tmpl::Value::record(
      {{"V", v}, {"L", tmpl::Value::list({v, "", v})}, {"M", tmpl::Value::map({{"k", v}})}, {"N", 3}});
}

// Templates that could loop for long (a range over a big number, calls that
// fan out) are parsed but not run.
bool cheap_to_run(std::string_view t) {
  size_t calls = 0;
  for (size_t p = t.find("template"); p != std::string_view::npos; p = t.find("template", p + 1)) ++calls;
  for (size_t p = t.find("block"); p != std::string_view::npos; p = t.find("block", p + 1)) ++calls;
  size_t digits = 0;
  for (char c : t) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 3) return false;
  }
  return calls <= 3 && t.size() <= 4096;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const bool data_mode = (bytes[0] & 1) != 0;
  const std::string_view in(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  if (data_mode) {
    static tmpl::Set page = [] {
      tmpl::Set s(tmpl::testing::test_funcs());
      if (!s.parse("page.html", tmpl::probe::kAllContexts).ok()) __builtin_trap();
      return s;
    }();
    static const std::string benign = [] {
      std::string out;
      if (!page.execute(out, "page.html", data("x")).ok()) __builtin_trap();
      return out;
    }();
    std::string out;
    if (!page.execute(out, "page.html", data(in)).ok()) __builtin_trap();
    if (!tmpl::probe::shape_difference(benign, out).empty()) __builtin_trap();
    return 0;
  }

  tmpl::Set set(tmpl::testing::test_funcs());
  if (!set.parse("f.html", in).ok()) return 0;
  if (!cheap_to_run(in)) return 0;
  for (const std::string& name : set.names()) {
    std::string out;
    (void)set.execute(out, name, data("<\"'&javascript:"));
  }
  return 0;
}
