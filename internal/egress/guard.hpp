// Guard: the one gate every outbound connection of the console passes.
//
// Two rules. In air-gap mode (`enabled`) a target is allowed only when it
// matches an entry of the allowlist: a host name, a domain suffix, an
// address or an address range, each with an optional port. Names are
// matched as written and never resolved for matching. In every mode, the
// address a connection actually goes to after name resolution is checked:
// link-local addresses (169.254.0.0/16, fe80::/10) and the cloud metadata
// address fd00:ec2::254 are refused unless that address or range is itself
// an entry of the exemption list (the air-gap allowlist in air-gap mode,
// else the egress allowlist), so a name that resolves to the metadata
// service cannot reach it by accident or by design of whoever controls DNS.
//
// Loopback and private ranges stay reachable outside air-gap mode: the
// operator's collectors, object stores and key servers live there.
//
// An "absent" guard is a null pointer: code that runs before the console
// serves (the setup tool, doctor) has none, and then nothing is checked.
// Every refusal calls `onBlocked` once (when set) before the error returns;
// the error carries ErrBlocked and a BlockedError detail with the target.
//
// A Guard is immutable after New and may be used by any number of threads;
// onBlocked runs on the thread that made the refused call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/net/ip.hpp"

namespace pellomar::egress {

namespace http = platform::http;
namespace net = platform::net;

inline constexpr Sentinel ErrBlocked{"egress: outbound connection blocked", platform::base::Code::PermissionDenied};

// The refused target exactly as passed to the check.
struct BlockedError final : platform::base::ErrorDetail {
  std::string Target;
};

struct allowEntry {
  std::string host;  // lower case; a suffix without "*." or "."; an address in text form
  bool suffix = false;
  std::optional<net::ipNet> cidr;  // address and range entries match addresses only
  std::string port;                // "" for any port
};

struct allowlist {
  std::vector<allowEntry> entries;
  // The first matching entry allows; a name never matches an address entry.
  bool matches(std::string_view host, std::string_view port) const;
};

// "host:port", "1.2.3.4:port", "[v6]:port" -> (host, port); anything else
// (a bare IPv6 address among them) is the host with "[" and "]" stripped
// from both ends, and no port.
std::pair<std::string, std::string> splitHostPort(std::string_view target);
// One entry; none for an empty host.
std::optional<allowEntry> parseAllowEntry(std::string_view part);
// Every text split at ",", parts trimmed, empty parts skipped.
allowlist parseAllowlist(const std::vector<std::string>& texts);

// A connected socket, closed by the destructor.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class Guard : public std::enable_shared_from_this<Guard> {
 public:
  using BlockedHook = std::function<void(const Context& ctx, std::string_view target)>;

  // `allow`: the air-gap allowlist texts. `exempt`: the entries under which
  // a link-local address may still be reached (empty: none).
  static std::shared_ptr<const Guard> New(bool enabled, const std::vector<std::string>& allow, BlockedHook onBlocked,
                                          const std::vector<std::string>& exempt = {});

  bool Enabled() const { return enabled_; }
  // True when disabled; otherwise the target (host, "host:port" or
  // "[v6]:port") must match the allowlist.
  bool Allow(std::string_view target) const;
  // Allow, else onBlocked and the air-gap refusal.
  Status Check(const Context& ctx, std::string_view target) const;
  // The address a connection to `target` is about to use.
  Status CheckAddress(const Context& ctx, std::string_view target, std::string_view address) const;
  // Check, then resolve, then CheckAddress for each address tried, then
  // connect ("tcp" or "udp") within 15 s and the context; TCP connections
  // send keep-alives every 30 s.
  Result<Conn> DialContext(const Context& ctx, std::string_view network, std::string_view address) const;
  // The check the HTTP client runs: the target before the request, the
  // address at every new connection (TLS ones included).
  http::OutboundGuard Transport() const;

 private:
  Guard() = default;
  friend Result<Conn> Dial(const Guard* g, const Context& ctx, std::string_view network, std::string_view address);

  // `g` null checks nothing.
  static Result<Conn> dial(const Guard* g, const Context& ctx, std::string_view network, std::string_view address);
  // Whether the link-local rule refuses `address` for `target`.
  bool addressRefused(std::string_view target, std::string_view address) const;
  // onBlocked, then `err`.
  Error refuse(const Context& ctx, Error err, std::string_view target) const;

  bool enabled_ = false;
  allowlist allow_;
  BlockedHook onBlocked_;
  allowlist exempt_;
};

// The HTTP client option set of a guard that may be absent: empty (the
// default transport) for none.
http::OutboundGuard TransportOf(const Guard* g);
// DialContext of a guard that may be absent: a plain dial with the same
// timeouts for none.
Result<Conn> Dial(const Guard* g, const Context& ctx, std::string_view network, std::string_view address);

// The refusal texts.
Error airGapBlocked(std::string_view target);
Error linkLocalBlocked(std::string_view target, std::string_view address);
// Whether the address falls in the link-local and metadata ranges.
bool isLinkLocal(const net::ipAddr& a);

}  // namespace pellomar::egress
