/*
 * Reads the checksum manifest line by line to find a pinned version or a file's digest, and
 * normalises and checks version texts. Both lookups pass a callback to one line walker and stop at
 * the first match by returning true. Lines and fields are views into the caller's text; only the
 * results are copied into strings.
 */
#include "internal/wire/upgrade_manifest.hpp"

#include <vector>

namespace pellomar::wire {

namespace {

// A fixed ASCII set, independent of the process locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing white space leaves `i` equal to `start`, so no empty field is added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Calls `f` with every trimmed line until it returns true.
template <class F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // On a last line without "\n", `nl` is npos and substr takes all that remains.
    const std::string_view line = trim(text.substr(0, nl));
    if (f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string manifestTagVersion(std::string_view manifest) {
  std::string tag;
  eachLine(manifest, [&](std::string_view line) {
    if (line.empty() || line.front() != '#') return false;
    for (std::string_view f : splitFields(line.substr(1))) {
      // The prefix test also guards the substr(4) below, which would throw on a field shorter than
      // four characters.
      if (f.substr(0, 4) != "tag=") continue;
      const std::string_view v = trim(f.substr(4));
      if (v.empty()) continue;
      tag = std::string(v);
      return true;
    }
    return false;
  });
  return tag;
}

std::string normalizeUpgradeVersion(std::string_view v) {
  v = trim(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::optional<std::string> manifestDigestFor(std::string_view manifest, std::string_view name) {
  std::optional<std::string> digest;
  eachLine(manifest, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return false;
    const auto f = splitFields(line);
    // The size test comes first so that f[1] exists; fields after the second are ignored.
    if (f.size() < 2 || f[1] != name) return false;
    digest = std::string(f[0]);
    return true;
  });
  return digest;
}

bool isSafeUpgradeVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || !isAlnum(v.front())) return false;
  for (char c : v.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '+' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace pellomar::wire
