// IP addresses and networks in one 16-byte form, for the rules that decide
// by address: trusted proxies, sign-in allowlists, the outbound guard.
//
// Pure values and functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar::platform::net {

// An IP address in 16 bytes (IPv4 in its IPv4-mapped IPv6 form).
struct ipAddr {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
  friend bool operator==(const ipAddr&, const ipAddr&) = default;
};
std::optional<ipAddr> parseIP(std::string_view text);
// Dotted decimal for IPv4 (also when it came IPv4-mapped), compressed IPv6.
std::string ipString(const ipAddr& a);

// A network: its address with the host bits cleared and the prefix length
// over the 128-bit form.
struct ipNet {
  ipAddr addr;
  int bits = 128;
  bool contains(const ipAddr& a) const;
};
// Whether any of `nets` contains `a`.
bool anyContains(const std::vector<ipNet>& nets, const ipAddr& a);
// "10.0.0.0/8", "fe80::/10": an address, "/" and a prefix length (at most
// 32 for IPv4, 128 for IPv6); host bits are cleared. Nothing else parses.
std::optional<ipNet> parseCIDR(std::string_view text);
// The one-address network of `a` (/32 for IPv4, /128 for IPv6).
ipNet hostNet(const ipAddr& a);

}  // namespace pellomar::platform::net
