// Every class a page template writes has a rule in the style sheet, so no
// widget is drawn without a style: an unstyled dot measures 0 × 0 and an
// unstyled danger colour is plain text. Classes that only scripts and
// tests read are named below, each with its reader.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "web/static.hpp"
#include "web/templates.hpp"

namespace pellomar::web {
namespace {

// Hooks: classes that select elements for a script or a test, not for a style.
const std::set<std::string> kHooks = {
    "db-bulk-checkbox",       // app.js: the bulk selection of the databases page
    "history-filter-select",  // app.js: submits its form when changed
    "error",                  // page tests: the banner of a failed save
    "success",                // page tests: the banner of a saved form
};

// Classes composed in a template from a prefix and a value: the values that
// must be styled. A prefix not listed here is a fault of the table.
const std::map<std::string, std::vector<std::string>> kComposed = {
    {"pill-", {"success", "danger", "warning", "info", "neutral"}},
    {"btn-", {"primary", "secondary", "danger", "ghost"}},
    {"toast-", {"success", "danger"}},
    {"env-badge--", {"produktion", "staging", "test", "demo"}},
    {"dot-", {"red", "yellow", "green"}},
    {"spark-", {"success", "failed", "none"}},
    {"history-chart--", {"90"}},      // only the longest range changes the chart
    {"row-", {"danger", "warning"}},  // the tones that tint a row
};

// The non-empty runs of `s` between any of the characters in `seps`.
std::vector<std::string> split(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::set<std::string> cssClasses(std::string css) {
  css = std::regex_replace(css, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  std::set<std::string> out;
  static const std::regex cls(R"(\.(-?[A-Za-z_][-_A-Za-z0-9]*))");
  for (auto it = std::sregex_iterator(css.begin(), css.end(), cls); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

struct ClassUse {
  std::set<std::string> plain;     // written as they stand
  std::set<std::string> prefixes;  // completed by a template action
};

// The class attributes of a template, read past the actions inside them
// (an action may hold quotes of its own).
ClassUse classesOf(std::string_view text) {
  ClassUse use;
  size_t pos = 0;
  while ((pos = text.find("class=\"", pos)) != std::string_view::npos) {
    pos += 7;
    // Actions become a NUL, so a class joined to one shows where it is.
    std::string value;
    while (pos < text.size() && text[pos] != '"') {
      if (text.compare(pos, 2, "{{") == 0) {
        const size_t end = text.find("}}", pos);
        if (end == std::string_view::npos) break;
        value.push_back('\0');
        pos = end + 2;
      } else {
        value.push_back(text[pos++]);
      }
    }
    for (const std::string& token : split(value, " \t\n")) {
      const std::vector<std::string> pieces = split(token, std::string_view("\0", 1));
      if (pieces.empty()) continue;
      const bool composed = token.front() != '\0' && token.find('\0') != std::string::npos && !pieces.front().empty() &&
                            pieces.front().back() == '-';
      if (!composed) {
        for (const auto& p : pieces) use.plain.insert(p);
        continue;
      }
      use.prefixes.insert(pieces.front());
      // Literal alternatives after the prefix complete it ("btn-" "primary").
      for (size_t i = 1; i < pieces.size(); ++i) use.plain.insert(pieces.front() + pieces[i]);
    }
  }
  return use;
}

TEST(StyleSheet, StylesEveryClassThePagesWrite) {
  auto css = StaticFS().read("tokens.css");
  ASSERT_TRUE(css.has_value());
  const std::set<std::string> styled = cssClasses(std::string(*css));
  std::map<std::string, std::set<std::string>> unstyled;  // class -> templates
  for (const auto& f : TemplatesFS().files()) {
    const ClassUse use = classesOf(f.data);
    for (const auto& c : use.plain) {
      if (!styled.count(c) && !kHooks.count(c)) unstyled[c].insert(std::string(f.name));
    }
    for (const auto& p : use.prefixes) {
      auto it = kComposed.find(p);
      if (it == kComposed.end()) {
        ADD_FAILURE() << f.name << ": class prefix \"" << p << "\" is composed but not listed with its values";
        continue;
      }
      for (const auto& v : it->second) {
        if (!styled.count(p + v)) unstyled[p + v].insert(std::string(f.name));
      }
    }
  }
  for (const auto& [c, files] : unstyled) {
    std::string where;
    for (const auto& f : files) where += " " + f;
    ADD_FAILURE() << "class \"" << c << "\" has no rule in tokens.css (used in" << where << ")";
  }
}

// The scanner itself, on the shapes the templates use.
TEST(StyleSheet, ClassScannerReadsPastActions) {
  const ClassUse use = classesOf(
      R"(<a class="nav-link{{if eq .ActiveNav "cockpit"}} active{{end}}">)"
      R"(<span class="pill pill-{{.Tone}}"></span><a class="btn btn-{{if .Variant}}{{.Variant}}{{else}}primary{{end}}">)"
      R"(<div class="banner {{if eq .Tone "success"}}banner--ok{{else}}banner--danger{{end}}">)");
  EXPECT_EQ(use.plain, (std::set<std::string>{"nav-link", "active", "pill", "btn", "btn-primary", "banner",
                                              "banner--ok", "banner--danger"}));
  EXPECT_EQ(use.prefixes, (std::set<std::string>{"pill-", "btn-"}));
}

}  // namespace
}  // namespace pellomar::web
