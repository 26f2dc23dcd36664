// Client addresses: which address a request comes from, and which networks
// are exempt from the sign-in rate limit.
//
// Only a connection from a trusted proxy (by default the loopback addresses)
// may name the client in a header. From such a proxy, an X-Forwarded-For
// list decides: it is walked from the right, skipping the trusted proxies
// that appended to it, and the first untrusted hop is the client (a client
// can put anything at the left end of that header, so its first entry is
// never believed as such). Without such a list the connection's own
// address stands; X-Real-IP is not read, since a trusted proxy that does
// not set it passes a client's own header through. A connection from
// anywhere else is its own peer address, whatever it sends.
//
// proxyConfig is built once at start-up (initProxyConfig) and only read
// afterwards; the functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/platform/http/request.hpp"
#include "internal/platform/net/ip.hpp"

namespace pellomar::api {

namespace http = platform::http;

// The address types live in the platform; the console's rules use them
// under their short names.
using platform::net::anyContains;
using platform::net::ipAddr;
using platform::net::ipNet;
using platform::net::ipString;
using platform::net::parseIP;

// "10.0.0.0/8, ::1, 192.0.2.7": entries split at ",", trimmed, empty ones
// and ones that do not parse skipped.
std::vector<ipNet> parseIPOrCIDRList(std::string_view text);

struct proxyConfig {
  std::vector<ipNet> trustedProxies;
  std::vector<ipNet> loginAllowlist;
};

// The configuration's TrustedProxies and LoginIPAllowlist, parsed.
proxyConfig initProxyConfig(const config::Config& cfg);

// The host part of "ip:port", "[v6]:port"; without a port the text with
// surrounding brackets removed.
std::string remoteHost(std::string_view remote_addr);

struct clientAddress {
  std::string ip;
  bool viaTrustedProxy = false;
};
clientAddress clientIP(const http::Request& r, const proxyConfig& cfg);

// True only for an address seen through a trusted proxy that lies in the
// (non-empty) allowlist.
bool isAllowlisted(std::string_view ip, bool viaTrustedProxy, const proxyConfig& cfg);

}  // namespace pellomar::api
