#include "internal/doctor/redact.hpp"

#include <array>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::doctor {

namespace text = platform::text;

namespace {

constexpr std::array<std::string_view, 15> kSecretNames = {
    "DATABASE_URL",   "JWT_SECRET",         "SESSION_SECRET", "API_KEY",     "API_SECRET",
    "SMTP_PASSWORD",  "SMTP_PASS",          "SECRET_KEY",     "PRIVATE_KEY", "ENCRYPTION_KEY",
    "WEBHOOK_SECRET", "OIDC_CLIENT_SECRET", "PGPASSWORD",     "MYSQL_PWD",   "PELLOMAR_API_KEY"};
// Whole words as much as endings after "_": "PASSWORD", "APIKEY" and
// "authToken" name secrets as surely as "SMTP_PASSWORD" does.
constexpr std::array<std::string_view, 7> kSecretSuffixes = {"SECRET", "PASSWORD",   "PASS", "TOKEN",
                                                             "KEY",    "CREDENTIAL", "PWD"};
constexpr std::array<std::string_view, 7> kInlineSuffixes = {"_SECRET", "_PASSWORD",   "_PASS", "_TOKEN",
                                                             "_KEY",    "_CREDENTIAL", "_URL"};
constexpr std::string_view kRedacted = "[REDACTED]";

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool scheme_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
// Where a URL inside free text ends: white space or a quoting character.
bool url_end(char c) { return is_blank(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// Replaces every NAME=value whose NAME ends in one of the inline suffixes,
// in any letter case (the longest such name that ends at the "="), when the
// name is a secret one.
std::string redact_inline(std::string_view line) {
  // Most log lines hold no "=" at all: nothing to look at word by word.
  if (line.find('=') == std::string_view::npos) return std::string(line);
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
    const std::string upper = text::ascii_upper(name);
    // The pattern's suffixes, and every name the key rule calls secret
    // (PGPASSWORD, MYSQL_PWD, ... stand in log lines too).
    bool suffix = isSecretKey(name);
    for (auto s : kInlineSuffixes) suffix = suffix || upper.ends_with(s);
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

// "Authorization: <scheme> <credential>", "X-API-Key: <key>",
// "X-Agent-Key: <key>": the header name stays, the value goes.
std::string redact_headers(std::string_view line) {
  struct Header {
    std::string_view name;
    bool scheme;  // the value is a scheme word and a credential
  };
  static constexpr Header kHeaders[] = {{"authorization:", true}, {"x-api-key:", false}, {"x-agent-key:", false}};
  if (line.find(':') == std::string_view::npos) return std::string(line);
  const std::string lower = text::ascii_lower(line);
  // Timestamps put a ":" in nearly every line; only a header name makes
  // the scan below worth its cost.
  bool any = false;
  for (const Header& h : kHeaders) any = any || lower.find(h.name) != std::string::npos;
  if (!any) return std::string(line);
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    const Header* hit = nullptr;
    for (const Header& h : kHeaders) {
      if (lower.compare(i, h.name.size(), h.name) == 0 && (i == 0 || !name_char(line[i - 1]))) hit = &h;
    }
    if (hit == nullptr) {
      out.push_back(line[i++]);
      continue;
    }
    size_t k = i + hit->name.size();
    out.append(line.substr(i, hit->name.size()));
    size_t v = k;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    size_t end = v;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (end == v) {  // no value
      i = k;
      continue;
    }
    if (hit->scheme) {
      // A scheme word is followed by its credential.
      size_t c = end;
      while (c < line.size() && (line[c] == ' ' || line[c] == '\t')) ++c;
      size_t cend = c;
      while (cend < line.size() && !is_blank(line[cend])) ++cend;
      if (cend > c) end = cend;
    }
    out.append(" ").append(kRedacted);
    i = end;
  }
  return out;
}

// The console's own token shapes, wherever they stand: the prefix stays.
std::string redact_tokens(std::string_view line) {
  struct Shape {
    std::string_view prefix;
    size_t min_hex;
  };
  static constexpr Shape kShapes[] = {{"plm-api-", 1}, {"plm-install-", 1}, {"plm-agent-", 1}, {"scim_", 48}};
  if (line.find("plm-") == std::string_view::npos && line.find("scim_") == std::string_view::npos) {
    return std::string(line);
  }
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    bool replaced = false;
    for (const Shape& s : kShapes) {
      if (line.compare(i, s.prefix.size(), s.prefix) != 0) continue;
      size_t k = i + s.prefix.size();
      while (k < line.size() && is_hex(line[k])) ++k;
      // A hex run that goes on as a word is no token ("plm-api-docs").
      if (k - i - s.prefix.size() < s.min_hex || (k < line.size() && name_char(line[k]))) continue;
      out.append(s.prefix).append(kRedacted);
      i = k;
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(line[i++]);
  }
  return out;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23 ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// A path segment that reads as a credential: webhook URLs (chat services,
// hooks of every kind) carry their secret as a segment of the path. At
// least 16 of the characters tokens are written in, letters mixed with
// digits, or (from 20 on) upper with lower case; UUIDs are the console's
// own identifiers and stay. A word or a file name stays too.
bool token_segment(std::string_view s) {
  if (s.size() < 16 || is_uuid(s)) return false;
  bool upper = false, lower = false, digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c != '-' && c != '_' && c != ':') {
      return false;
    }
  }
  return ((upper || lower) && digit) || (upper && lower && s.size() >= 20);
}

std::string redact_path(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (true) {
    const size_t slash = path.find('/', i);
    const std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    out.append(token_segment(seg) ? kRedacted : seg);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    i = slash + 1;
  }
  return out;
}

// Every URL: its password, the path segments that read as tokens and its
// query become "[REDACTED]"; a URL with none of them stays as it is.
std::string redact_urls(std::string_view line) {
  std::string out;
  size_t done = 0;
  size_t pos = 0;
  while ((pos = line.find("://", pos)) != std::string_view::npos) {
    size_t start = pos;
    while (start > done && scheme_char(line[start - 1])) --start;
    // A scheme begins with a letter ("1https://" holds "https://").
    while (start < pos && !((line[start] >= 'A' && line[start] <= 'Z') || (line[start] >= 'a' && line[start] <= 'z'))) {
      ++start;
    }
    if (start == pos) {
      pos += 3;
      continue;
    }
    size_t end = pos + 3;
    while (end < line.size() && !url_end(line[end])) ++end;
    const std::string_view url = line.substr(start, end - start);
    const size_t auth = pos + 3 - start;
    // The user part ends at the first "/" only: a password may hold "?" or
    // "#", and cutting there would leave part of it.
    const size_t auth_end = std::min(url.find('/', auth), url.size());
    std::string u(url);
    const size_t at = url.substr(0, auth_end).rfind('@');
    size_t shift = 0;
    if (at != std::string_view::npos && at > auth) {
      const size_t colon = url.substr(auth, at - auth).find(':');
      if (colon != std::string_view::npos) {
        u = std::string(url.substr(0, auth + colon + 1)) + std::string(kRedacted) + std::string(url.substr(at));
        shift = auth + colon + 1 + kRedacted.size();
      }
    }
    const size_t path = u.find('/', shift > 0 ? shift : auth);
    if (path != std::string::npos) {
      const size_t path_end = std::min(u.find_first_of("?#", path), u.size());
      u = u.substr(0, path) + redact_path(std::string_view(u).substr(path, path_end - path)) + u.substr(path_end);
    }
    const size_t q = u.find('?', shift);
    if (q != std::string::npos) u = u.substr(0, q + 1) + std::string(kRedacted);
    out.append(line.substr(done, start - done)).append(u);
    done = end;
    pos = end;
  }
  out.append(line.substr(done));
  return out;
}

}  // namespace

std::string redactDSN(std::string_view value) {
  const auto scheme = value.find("://");
  if (scheme == std::string_view::npos) return std::string(kRedacted);
  const auto at = value.find('@', scheme + 3);
  if (at == std::string_view::npos) return std::string(kRedacted);
  const auto colon = value.substr(scheme + 3, at - scheme - 3).find(':');
  if (colon == std::string_view::npos) return std::string(value);
  std::string out(value.substr(0, scheme + 3 + colon + 1));
  out.append(kRedacted);
  out.append(value.substr(at));
  return out;
}

std::string redactURLs(std::string_view text) { return redact_urls(text); }

bool isSecretKey(std::string_view key) {
  const std::string k = text::ascii_upper(text::trim_space(key));
  for (auto n : kSecretNames) {
    if (k == n) return true;
  }
  for (auto s : kSecretSuffixes) {
    if (k.ends_with(s)) return true;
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
  return redact_urls(redact_tokens(redact_headers(redact_inline(line))));
}

Status lineRedactor::endLine() {
  uint64_t omitted = 0;
  if (skipping_) {
    omitted = skipped_ - (lastCR_ ? 1 : 0);
  } else {
    std::string_view l = line_;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() < kMaxLineBytes) {
      std::string r = redactLogLine(l);
      r.push_back('\n');
      line_.clear();
      return out_(r);
    }
    omitted = l.size();
  }
  skipping_ = false;
  skipped_ = 0;
  lastCR_ = false;
  line_.clear();
  return out_(strf("[line of %d bytes omitted]\n", omitted));
}

Status lineRedactor::write(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view part = chunk.substr(0, nl);
    // One byte of room beyond the limit for a CR that the line end drops;
    // past that the line is long for certain and is only counted.
    if (!skipping_ && line_.size() + part.size() > kMaxLineBytes + 1) {
      skipping_ = true;
      skipped_ = line_.size();
      line_.clear();
    }
    if (skipping_) {
      skipped_ += part.size();
      if (!part.empty()) lastCR_ = part.back() == '\r';
    } else {
      line_.append(part);
    }
    if (nl == std::string_view::npos) return Status();
    PLM_TRY(endLine());
    chunk.remove_prefix(nl + 1);
  }
  return Status();
}

Status lineRedactor::finish() {
  if (!skipping_ && line_.empty()) return Status();
  return endLine();
}

std::string RedactString(std::string_view input) {
  std::string out;
  lineRedactor r([&](std::string_view s) {
    out.append(s);
    return Status();
  });
  (void)r.write(input);
  (void)r.finish();
  return out;
}

}  // namespace pellomar::doctor
