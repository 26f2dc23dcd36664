/*
 * Parses IP addresses and CIDR networks and tests membership. Both families are held as 16 bytes,
 * with IPv4 in its mapped form, so one bitwise prefix comparison serves both. parseCIDR builds on
 * parseIP and converts an IPv4 prefix length to the 128-bit form that contains expects.
 */
#include "internal/platform/net/ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pellomar::platform::net {

std::optional<ipAddr> parseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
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
    // For fe80::/10 the second byte has 2 bits left and the mask 0xc0: febf::1 gives 0x80 and
    // matches, fec0::1 gives 0xc0 and does not.
    const uint8_t mask = bits_left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits_left));
    if ((a.b[i] & mask) != (addr.b[i] & mask)) return false;
  }
  return true;
}

std::optional<ipNet> parseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view len = text.substr(slash + 1);
  const int max = ip->v4 ? 32 : 128;
  // Three digits at most also keep the sum below from overflowing.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  ipNet n;
  n.addr = *ip;
  n.bits = ip->v4 ? v + 96 : v;
  // Store the network itself (host bits cleared).
  int bits_left = n.bits;
  for (size_t i = 0; i < 16; ++i, bits_left -= 8) {
    if (bits_left >= 8) continue;
    n.addr.b[i] = bits_left <= 0 ? 0 : static_cast<uint8_t>(n.addr.b[i] & (0xff << (8 - bits_left)));
  }
  return n;
}

ipNet hostNet(const ipAddr& a) { return ipNet{a, 128}; }

}  // namespace pellomar::platform::net
