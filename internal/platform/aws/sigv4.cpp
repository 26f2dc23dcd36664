#include "internal/platform/aws/sigv4.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/platform/base/time.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Trimmed, with inner runs of blanks collapsed to one blank.
std::string canonical_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (char c : v) {
    if (is_blank(c) || c == '\r' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Percent-decoding only ("+" is a literal plus, as the signer of the
// service reads it).
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = text::hex_digit_value(s[i + 1]), lo = text::hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string scope_text(std::string_view date, const Scope& scope) {
  return std::string(date) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

std::string hex(std::string_view raw) { return text::hex_encode(raw); }

}  // namespace

Credentials credentials_from_env(const EnvLookup& env) {
  Credentials c;
  c.access_key = env("AWS_ACCESS_KEY_ID").value_or("");
  c.secret_key = env("AWS_SECRET_ACCESS_KEY").value_or("");
  c.session_token = env("AWS_SESSION_TOKEN").value_or("");
  return c;
}

std::string region_from_env(const EnvLookup& env) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string v = canonical_value(env(name).value_or(""));
    if (!v.empty()) return v;
  }
  return "";
}

std::string derive_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                               std::string_view service) {
  std::string k = hmac_sha256("AWS4" + std::string(secret), date);
  k = hmac_sha256(k, region);
  k = hmac_sha256(k, service);
  return hmac_sha256(k, "aws4_request");
}

std::string aws_escape(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string canonical_query(std::string_view raw) {
  if (raw.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view item = raw.substr(pos, amp - pos);
    pos = amp + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    auto k = unescape(item.substr(0, eq));
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (!k || !v) return "";
    pairs.emplace_back(aws_escape(*k), aws_escape(*v));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string amz_date(TimePoint t) { return base::format_at_offset(t, {}, "%Y%m%dT%H%M%SZ"); }

UrlParts split_url(std::string_view url) {
  UrlParts p;
  std::string_view rest = url;
  if (const size_t s = rest.find("://"); s != std::string_view::npos) {
    p.scheme = text::ascii_lower(rest.substr(0, s));
    rest.remove_prefix(s + 3);
  }
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t auth_end = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view auth = rest.substr(0, auth_end);
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  p.authority = std::string(auth);
  rest.remove_prefix(auth_end);
  const size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

Signature sign_request(http::ClientRequest& req, const Credentials& creds, const Scope& scope,
                       std::string_view payload_hash) {
  const UrlParts url = split_url(req.url);
  const std::string when = amz_date(scope.time);
  const std::string date = when.substr(0, 8);
  req.headers.set("Host", url.authority);
  req.headers.set("X-Amz-Date", when);
  if (!creds.session_token.empty()) {
    req.headers.set("X-Amz-Security-Token", creds.session_token);
  } else {
    req.headers.del("X-Amz-Security-Token");
  }
  req.headers.del("Authorization");

  // name -> values, in the order the request holds them.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : req.headers.fields()) {
    std::string n = text::ascii_lower(name);
    if (n == "user-agent" || n == "expect" || n == "authorization") continue;
    std::string v = canonical_value(value);
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == n; });
    if (it == fields.end()) {
      fields.emplace_back(std::move(n), std::move(v));
    } else {
      it->second += ",";
      it->second += v;
    }
  }
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Signature sig;
  std::string canonical_headers;
  for (const auto& [n, v] : fields) {
    canonical_headers += n + ":" + v + "\n";
    if (!sig.signed_headers.empty()) sig.signed_headers += ';';
    sig.signed_headers += n;
  }
  sig.canonical_request = req.method + "\n" + (url.path.empty() ? std::string("/") : url.path) + "\n" +
                          canonical_query(url.query) + "\n" + canonical_headers + "\n" + sig.signed_headers + "\n" +
                          std::string(payload_hash);
  const std::string scope_str = scope_text(date, scope);
  sig.string_to_sign =
      std::string(kAlgorithm) + "\n" + when + "\n" + scope_str + "\n" + sha256_hex(sig.canonical_request);
  const std::string key = derive_signing_key(creds.secret_key, date, scope.region, scope.service);
  sig.signature = hex(hmac_sha256(key, sig.string_to_sign));
  sig.authorization = std::string(kAlgorithm) + " Credential=" + creds.access_key + "/" + scope_str +
                      ", SignedHeaders=" + sig.signed_headers + ", Signature=" + sig.signature;
  req.headers.set("Authorization", sig.authorization);
  return sig;
}

std::string presign_url(std::string_view method, std::string_view url_text, const Credentials& creds,
                        const Scope& scope, Duration expires, Signature* out) {
  return presign_url_with_headers(method, url_text, creds, scope, expires, http::Headers(), out);
}

std::string presign_url_with_headers(std::string_view method, std::string_view url_text, const Credentials& creds,
                                     const Scope& scope, Duration expires, const http::Headers& headers,
                                     Signature* out) {
  const UrlParts url = split_url(url_text);
  const std::string when = amz_date(scope.time);
  const std::string date = when.substr(0, 8);
  const std::string scope_str = scope_text(date, scope);
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(expires).count();
  secs = std::clamp<int64_t>(secs, 1, 7 * 24 * 3600);

  // Canonical headers: host and the caller's, lower-case and sorted, values
  // trimmed with inner blanks collapsed (as the header form does).
  std::vector<std::pair<std::string, std::string>> canon{{"host", url.authority}};
  for (const auto& [name, value] : headers.fields()) {
    std::string n = text::ascii_lower(name);
    if (n == "host") continue;
    canon.emplace_back(std::move(n), canonical_value(value));
  }
  std::sort(canon.begin(), canon.end());
  std::string canon_text, signed_list;
  for (const auto& [n, v] : canon) {
    canon_text += n + ":" + v + "\n";
    if (!signed_list.empty()) signed_list += ";";
    signed_list += n;
  }

  std::string added = "X-Amz-Algorithm=" + std::string(kAlgorithm) +
                      "&X-Amz-Credential=" + aws_escape(creds.access_key + "/" + scope_str) + "&X-Amz-Date=" + when +
                      "&X-Amz-Expires=" + std::to_string(secs);
  if (!creds.session_token.empty()) added += "&X-Amz-Security-Token=" + aws_escape(creds.session_token);
  added += "&X-Amz-SignedHeaders=" + aws_escape(signed_list);
  const std::string query = url.query.empty() ? added : url.query + "&" + added;

  Signature sig;
  sig.signed_headers = signed_list;
  sig.canonical_request = std::string(method) + "\n" + (url.path.empty() ? std::string("/") : url.path) + "\n" +
                          canonical_query(query) + "\n" + canon_text + "\n" + signed_list + "\n" +
                          std::string(kUnsignedPayload);
  sig.string_to_sign =
      std::string(kAlgorithm) + "\n" + when + "\n" + scope_str + "\n" + sha256_hex(sig.canonical_request);
  const std::string key = derive_signing_key(creds.secret_key, date, scope.region, scope.service);
  sig.signature = hex(hmac_sha256(key, sig.string_to_sign));
  if (out != nullptr) *out = sig;

  std::string result = url.scheme.empty() ? std::string() : url.scheme + "://";
  result += url.authority + url.path + "?" + query + "&X-Amz-Signature=" + sig.signature;
  return result;
}

}  // namespace pellomar::platform::aws
