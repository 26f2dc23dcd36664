// A small HTML reader for the engine's tests and fuzz target: it splits a
// rendered page the way a browser's tokenizer would (tags, attributes,
// comments, raw script and style text, textarea and title content) and
// reduces scripts and style sheets to their structure, so that a rendering
// with hostile data can be compared with a rendering with benign data. Any
// difference in that shape means the data escaped its context.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/template/escapers.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::tmpl::probe {

struct Attr {
  std::string name;
  std::string value;  // character references decoded
};

struct Tag {
  std::string name;  // lower case; "/p" for an end tag
  std::vector<Attr> attrs;
  std::string raw_text;  // content of script, style, textarea, title
};

using text::ascii_lower;

inline bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

inline std::vector<Tag> tokenize(std::string_view h) {
  std::vector<Tag> tags;
  size_t i = 0;
  const size_t n = h.size();
  while (i < n) {
    if (h.compare(i, 4, "<!--") == 0) {
      const size_t e = h.find("-->", i + 4);
      i = e == std::string_view::npos ? n : e + 3;
      continue;
    }
    const bool open = h[i] == '<' && i + 1 < n && std::isalpha(static_cast<unsigned char>(h[i + 1]));
    const bool close =
        h[i] == '<' && i + 2 < n && h[i + 1] == '/' && std::isalpha(static_cast<unsigned char>(h[i + 2]));
    if (!open && !close) {
      ++i;
      continue;
    }
    size_t j = i + (close ? 2 : 1);
    size_t k = j;
    while (k < n && !html_space(h[k]) && h[k] != '/' && h[k] != '>') ++k;
    Tag t;
    t.name = (close ? "/" : "") + ascii_lower(h.substr(j, k - j));
    i = k;
    for (;;) {
      while (i < n && (html_space(h[i]) || h[i] == '/')) ++i;
      if (i >= n) break;
      if (h[i] == '>') {
        ++i;
        break;
      }
      size_t e = i + 1;
      while (e < n && !html_space(h[e]) && h[e] != '/' && h[e] != '>' && h[e] != '=') ++e;
      Attr a;
      a.name = ascii_lower(h.substr(i, e - i));
      i = e;
      while (i < n && html_space(h[i])) ++i;
      if (i < n && h[i] == '=') {
        ++i;
        while (i < n && html_space(h[i])) ++i;
        if (i < n && (h[i] == '"' || h[i] == '\'')) {
          const char q = h[i];
          const size_t end = h.find(q, i + 1);
          const size_t stop = end == std::string_view::npos ? n : end;
          a.value = html_unescape(h.substr(i + 1, stop - i - 1));
          i = stop == n ? n : stop + 1;
        } else {
          size_t end = i;
          while (end < n && !html_space(h[end]) && h[end] != '>') ++end;
          a.value = html_unescape(h.substr(i, end - i));
          i = end;
        }
      }
      t.attrs.push_back(std::move(a));
    }
    if (!close && (t.name == "script" || t.name == "style" || t.name == "textarea" || t.name == "title")) {
      size_t e = i;
      for (;;) {
        e = h.find("</", e);
        if (e == std::string_view::npos) break;
        if (ascii_lower(h.substr(e + 2, t.name.size())) == t.name) break;
        e += 2;
      }
      const size_t stop = e == std::string_view::npos ? n : e;
      t.raw_text = std::string(h.substr(i, stop - i));
      i = stop;
    }
    tags.push_back(std::move(t));
  }
  return tags;
}

// The code of a script with every string, template literal and regular
// expression literal replaced by one letter and comments and blanks dropped.
inline std::string js_shape(std::string_view s) {
  std::string out;
  char prev = '(';  // last significant byte: decides whether "/" starts a regexp
  size_t i = 0;
  const size_t n = s.size();
  auto skip_quoted = [&](char q) {
    ++i;
    while (i < n && s[i] != q) {
      if (s[i] == '\\') ++i;
      ++i;
    }
    ++i;
  };
  while (i < n) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      skip_quoted(c);
      out += c == '`' ? 'T' : 'S';
      prev = 'S';
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == '/' && std::string_view("(,=:[!&|?{};").find(prev) != std::string_view::npos) {
      bool in_class = false;
      ++i;
      while (i < n && (s[i] != '/' || in_class)) {
        if (s[i] == '\\')
          ++i;
        else if (s[i] == '[')
          in_class = true;
        else if (s[i] == ']')
          in_class = false;
        ++i;
      }
      ++i;
      out += 'R';
      prev = 'R';
    } else if (html_space(c) || c == '\v') {
      ++i;
    } else {
      out += c;
      prev = c;
      ++i;
    }
  }
  return out;
}

// The punctuation that structures a style sheet, outside strings and
// comments: what a value would have to add to start a new rule.
inline std::string css_shape(std::string_view s) {
  std::string out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      ++i;
      while (i < n && s[i] != c) {
        if (s[i] == '\\') ++i;
        ++i;
      }
      ++i;
      out += 'S';
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (ascii_lower(s.substr(i, 4)) == "url(" && i + 4 < n && s[i + 4] != '"' && s[i + 4] != '\'') {
      // An unquoted url( ... ) is one token up to ")".
      const size_t e = s.find(')', i + 4);
      i = e == std::string_view::npos ? n : e + 1;
      out += 'U';
    } else {
      if (std::string_view("{};()@<>\\").find(c) != std::string_view::npos) out += c;
      ++i;
    }
  }
  return out;
}

// True when a URL attribute value would run code: a scheme other than
// http, https and mailto, as browsers read it (blanks and controls ignored).
inline bool dangerous_url(std::string_view v) {
  std::string s;
  for (char c : v) {
    if (static_cast<unsigned char>(c) > 0x20) s.push_back(c);
  }
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  if (s.substr(0, colon).find_first_of("/?#") != std::string::npos) return false;
  const std::string scheme = ascii_lower(s.substr(0, colon));
  return scheme != "http" && scheme != "https" && scheme != "mailto";
}

// A page with data in every context the escaper knows. {{.V}} is the data;
// .L a list of further data.
inline constexpr std::string_view kAllContexts = R"PAGE(<!DOCTYPE html>
<html lang="de"><head><meta charset="utf-8"><title>{{.V}} — Pellomar</title>
<style>p { color: {{.V}}; } p::after { content: "{{.V}}"; background: url({{.V}}); } a { background: url('{{.V}}') }</style>
</head><body>
<p class="a">{{.V}}</p>
<p title="{{.V}}" data-x='{{.V}}'>{{t "Sofort-Backup für %s anfordern?" .V}}</p>
<p title={{.V}} id=b>y</p>
<a href="{{.V}}">1</a>
<a href="/path/{{.V}}?q={{.V}}#{{.V}}">2</a>
<a href={{.V}}>3</a>
<img src="{{.V}}" alt="{{.V}}" srcset="{{.V}}">
<div data-href="{{.V}}" style="width: {{.V}}; color: red">z</div>
<button onclick="go({{.V}}, '{{.V}}', &quot;{{.V}}&quot;)" onmouseover={{.V}}>b</button>
<form action="/x/{{.V}}" method="post"><input type="hidden" name="csrf" value="{{.V}}"></form>
<textarea name="t">{{.V}}</textarea>
<!-- {{.V}} -->
<script>var a = {{.V}}; var b = "{{.V}}"; var c = '{{.V}}'; var r = /{{.V}}/; // {{.V}}
var d = {{.}}; /* {{.V}} */ if (a / {{.V}} > 1) { go(); }
</script>
<ul>{{range .L}}<li data-v="{{.}}" class="{{if .}}x{{else}}y{{end}}">{{.}}</li>{{end}}</ul>
<input class="dyn" {{.V}}>
{{template "pill" (dict "Tone" .V "Label" .V)}}
</body></html>
{{define "pill"}}<span class="pill pill-{{.Tone}}" title="{{.Label}}">{{.Label}}</span>{{end}})PAGE";

inline bool url_attr(std::string_view name) {
  return name == "href" || name == "src" || name == "action" || name == "data-href" || name == "srcset";
}

// "" when `hostile` has the shape of `benign`; otherwise what differs.
inline std::string shape_difference(std::string_view benign, std::string_view hostile) {
  const std::vector<Tag> a = tokenize(benign);
  const std::vector<Tag> b = tokenize(hostile);
  if (a.size() != b.size()) {
    return "tag count " + std::to_string(a.size()) + " != " + std::to_string(b.size());
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const Tag& x = a[i];
    const Tag& y = b[i];
    const std::string where = "tag " + std::to_string(i) + " <" + x.name + ">";
    if (x.name != y.name) return where + " became <" + y.name + ">";
    if (x.attrs.size() != y.attrs.size()) return where + ": attribute count";
    const bool dynamic_names = !x.attrs.empty() && x.attrs[0].name == "class" && x.attrs[0].value == "dyn";
    for (size_t k = 0; k < x.attrs.size(); ++k) {
      const Attr& p = x.attrs[k];
      const Attr& q = y.attrs[k];
      if (!dynamic_names && p.name != q.name) return where + ": attribute " + p.name + " became " + q.name;
      if (q.name.rfind("on", 0) == 0 && js_shape(p.value) != js_shape(q.value)) {
        return where + ": handler " + q.name + " changed shape: " + q.value;
      }
      if (q.name == "style" && css_shape(p.value) != css_shape(q.value)) {
        return where + ": style changed shape: " + q.value;
      }
      if (url_attr(q.name) && dangerous_url(q.value)) return where + ": dangerous URL " + q.value;
    }
    if (x.name == "script" && js_shape(x.raw_text) != js_shape(y.raw_text)) {
      return "script changed shape: " + y.raw_text;
    }
    if (x.name == "style" && css_shape(x.raw_text) != css_shape(y.raw_text)) {
      return "style changed shape: " + y.raw_text;
    }
  }
  return "";
}

}  // namespace pellomar::platform::tmpl::probe
