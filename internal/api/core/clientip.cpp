#include "internal/api/core/clientip.hpp"

#include <algorithm>
#include <cstring>

#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace {

using platform::text::trim_ascii_space;

bool trusted(const ipAddr& a, const proxyConfig& cfg) { return anyContains(cfg.trustedProxies, a); }

}  // namespace

std::vector<ipNet> parseIPOrCIDRList(std::string_view text) {
  std::vector<ipNet> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view entry = trim_ascii_space(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto n = platform::net::parseCIDR(entry)) out.push_back(*n);
    } else if (auto ip = parseIP(entry)) {
      out.push_back(platform::net::hostNet(*ip));
    }
  }
  return out;
}

proxyConfig initProxyConfig(const config::Config& cfg) {
  proxyConfig c;
  c.trustedProxies = parseIPOrCIDRList(cfg.TrustedProxies);
  c.loginAllowlist = parseIPOrCIDRList(cfg.LoginIPAllowlist);
  return c;
}

std::string remoteHost(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':') {
      return std::string(remote.substr(1, close - 1));
    }
  } else {
    const auto colon = remote.rfind(':');
    // Exactly one colon: host and port. More than one without brackets is a
    // bare IPv6 address.
    if (colon != std::string_view::npos && remote.find(':') == colon) return std::string(remote.substr(0, colon));
  }
  while (!remote.empty() && (remote.front() == '[' || remote.front() == ']')) remote.remove_prefix(1);
  while (!remote.empty() && (remote.back() == '[' || remote.back() == ']')) remote.remove_suffix(1);
  return std::string(remote);
}

clientAddress clientIP(const http::Request& r, const proxyConfig& cfg) {
  const std::string host = remoteHost(r.remote_addr());
  const auto peer = parseIP(host);
  if (!peer || !trusted(*peer, cfg)) return {host, false};

  // Every X-Forwarded-For field in order, as one list; a field of blanks
  // alone adds nothing.
  std::vector<std::string_view> hops;
  for (std::string_view field : r.header_values("X-Forwarded-For")) {
    if (trim_ascii_space(field).empty()) continue;
    while (true) {
      const auto comma = field.find(',');
      hops.push_back(trim_ascii_space(field.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      field = field.substr(comma + 1);
    }
  }
  // X-Real-IP is never believed: a trusted proxy that does not set it (any
  // that appends to the list, or none at all) passes the client's own
  // header through, and the client would choose its rate-limit key and its
  // address in the audit trail.
  if (hops.empty()) return {host, true};

  // Walk the list from the right: each trusted proxy appended the address
  // it saw, so the first entry that is not a trusted proxy is the client.
  std::optional<ipAddr> chosen;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = parseIP(*it);
    if (!hop) break;  // nothing left of a malformed entry can be trusted
    chosen = hop;
    if (!trusted(*hop, cfg)) break;
  }
  if (chosen) return {ipString(*chosen), true};
  return {host, true};
}

bool isAllowlisted(std::string_view ip, bool viaTrustedProxy, const proxyConfig& cfg) {
  if (!viaTrustedProxy || cfg.loginAllowlist.empty()) return false;
  auto a = parseIP(ip);
  return a && anyContains(cfg.loginAllowlist, *a);
}

}  // namespace pellomar::api
