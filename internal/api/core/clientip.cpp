#include "internal/api/core/clientip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace {

using platform::text::trim_ascii_space;

bool trusted(const ipAddr& a, const proxyConfig& cfg) { return anyContains(cfg.trustedProxies, a); }

}  // namespace

std::optional<ipAddr> parseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  ipAddr a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(a.b.data() + 12, &v4, 4);
    a.v4 = true;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.b.data(), &v6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    a.v4 = std::memcmp(a.b.data(), kMapped, 12) == 0;
    return a;
  }
  return std::nullopt;
}

std::string ipString(const ipAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.v4) {
    inet_ntop(AF_INET, a.b.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, a.b.data(), buf, sizeof buf);
  }
  return buf;
}

bool anyContains(const std::vector<ipNet>& nets, const ipAddr& a) {
  return std::any_of(nets.begin(), nets.end(), [&](const ipNet& n) { return n.contains(a); });
}

bool ipNet::contains(const ipAddr& a) const {
  int bits_left = bits;
  for (size_t i = 0; i < 16 && bits_left > 0; ++i, bits_left -= 8) {
    const uint8_t mask = bits_left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits_left));
    if ((a.b[i] & mask) != (addr.b[i] & mask)) return false;
  }
  return true;
}

std::vector<ipNet> parseIPOrCIDRList(std::string_view text) {
  std::vector<ipNet> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view entry = trim_ascii_space(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    auto ip = parseIP(entry.substr(0, slash));
    if (!ip) continue;
    ipNet n;
    n.addr = *ip;
    if (slash == std::string_view::npos) {
      n.bits = 128;
    } else {
      const std::string_view len = entry.substr(slash + 1);
      const int max = ip->v4 ? 32 : 128;
      if (len.empty() || len.size() > 3) continue;
      int v = 0;
      bool ok = true;
      for (char c : len) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + (c - '0');
      }
      if (!ok || v > max) continue;
      n.bits = ip->v4 ? v + 96 : v;
    }
    // Store the network itself (host bits cleared).
    int bits_left = n.bits;
    for (size_t i = 0; i < 16; ++i, bits_left -= 8) {
      if (bits_left >= 8) continue;
      n.addr.b[i] = bits_left <= 0 ? 0 : static_cast<uint8_t>(n.addr.b[i] & (0xff << (8 - bits_left)));
    }
    out.push_back(n);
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
  // A proxy that appends to the list may pass the client's own X-Real-IP
  // through untouched, so that header counts only where there is no list.
  if (hops.empty()) {
    if (auto real = parseIP(trim_ascii_space(r.header("X-Real-IP")))) return {ipString(*real), true};
    return {host, true};
  }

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
