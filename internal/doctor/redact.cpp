#include "internal/doctor/redact.hpp"

#include <array>

#include "internal/platform/text/utf8.hpp"

namespace pellomar::doctor {

namespace text = platform::text;

namespace {

constexpr std::array<std::string_view, 12> kSecretNames = {
    "DATABASE_URL", "JWT_SECRET", "SESSION_SECRET", "API_KEY",        "API_SECRET",     "SMTP_PASSWORD",
    "SMTP_PASS",    "SECRET_KEY", "PRIVATE_KEY",    "ENCRYPTION_KEY", "WEBHOOK_SECRET", "OIDC_CLIENT_SECRET"};
constexpr std::array<std::string_view, 6> kSecretSuffixes = {"_SECRET", "_PASSWORD", "_PASS",
                                                             "_TOKEN",  "_KEY",      "_CREDENTIAL"};
constexpr std::array<std::string_view, 7> kInlineSuffixes = {"_SECRET", "_PASSWORD",   "_PASS", "_TOKEN",
                                                             "_KEY",    "_CREDENTIAL", "_URL"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Replaces every NAME=value whose NAME ends in one of the inline suffixes
// (the longest such name that ends at the "="), as the log scanner does.
std::string redact_inline(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (!name_start(line[i])) {
      out.push_back(line[i++]);
      continue;
    }
    size_t j = i;
    while (j < line.size() && name_char(line[j])) ++j;
    const std::string_view name = line.substr(i, j - i);
    bool suffix = false;
    for (auto s : kInlineSuffixes) suffix = suffix || (ends_with(name, s) && name.size() > s.size() - 1);
    if (suffix && j < line.size() && line[j] == '=' && j + 1 < line.size() && !is_blank(line[j + 1])) {
      size_t k = j + 1;
      while (k < line.size() && !is_blank(line[k])) ++k;
      const std::string_view value = line.substr(j + 1, k - j - 1);
      if (isSecretKey(name)) {
        out.append(name).append("=").append(redactDSN(value));
      } else {
        out.append(line.substr(i, k - i));
      }
      i = k;
      continue;
    }
    out.append(name);
    i = j;
  }
  return out;
}

}  // namespace

std::string redactDSN(std::string_view value) {
  const auto scheme = value.find("://");
  if (scheme == std::string_view::npos) return "[REDACTED]";
  const auto at = value.find('@', scheme + 3);
  if (at == std::string_view::npos) return "[REDACTED]";
  const auto colon = value.substr(scheme + 3, at - scheme - 3).find(':');
  if (colon == std::string_view::npos) return std::string(value);
  std::string out(value.substr(0, scheme + 3 + colon + 1));
  out.append("[REDACTED]");
  out.append(value.substr(at));
  return out;
}

bool isSecretKey(std::string_view key) {
  const std::string k = text::ascii_upper(text::trim_space(key));
  for (auto n : kSecretNames) {
    if (k == n) return true;
  }
  for (auto s : kSecretSuffixes) {
    if (ends_with(k, s)) return true;
  }
  return false;
}

std::string redactLogLine(std::string_view line) {
  const std::string_view trimmed = text::trim_space(line);
  if (trimmed.empty() || trimmed.front() == '#') return std::string(line);
  const auto eq = trimmed.find('=');
  if (eq != std::string_view::npos && eq > 0) {
    const std::string_view key = text::trim_space(trimmed.substr(0, eq));
    if (key.find(' ') == std::string_view::npos && key.find('\t') == std::string_view::npos && isSecretKey(key)) {
      return std::string(key) + "=" + redactDSN(trimmed.substr(eq + 1));
    }
  }
  return redact_inline(line);
}

std::string RedactString(std::string_view input) {
  std::string out;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t nl = input.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? input.size() : nl;
    std::string_view line = input.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 65536) break;
    out.append(redactLogLine(line)).push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace pellomar::doctor
