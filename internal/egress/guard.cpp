#include "internal/egress/guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::egress {

namespace {

using platform::base::errno_text;
using platform::text::ascii_lower;
using platform::text::trim_ascii_space;

constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr int kKeepAliveSeconds = 30;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const std::vector<net::ipNet>& linkLocalNets() {
  static const std::vector<net::ipNet> nets = {
      *net::parseCIDR("169.254.0.0/16"),
      *net::parseCIDR("fe80::/10"),
      *net::parseCIDR("fd00:ec2::254/128"),
  };
  return nets;
}

// Waits until the non-blocking connect on `fd` finishes, the context ends
// or `deadline` passes.
Status finishConnect(const Context& ctx, int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (Status st = ctx.err(); !st.ok()) return st;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return errorf("%w: connect timeout", Error(http::ErrTimeout));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::clamp<int64_t>(left, 1, 200));
    if (ctx.has_deadline()) {
      const auto ctx_left = std::chrono::ceil<std::chrono::milliseconds>(ctx.remaining()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(wait_ms, ctx_left), 1, 200));
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno != EINTR) return Error(errno_text(errno));
    if (n <= 0) continue;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return Error(errno_text(errno));
    if (soerr != 0) return Error(errno_text(soerr));
    return Status();
  }
}

Result<Conn> connectOne(const Context& ctx, const addrinfo* ai, bool tcp) {
  Conn c(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (c.fd() < 0) return Error(errno_text(errno));
  if (::connect(c.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error(errno_text(errno));
    PLM_TRY(finishConnect(ctx, c.fd(), std::chrono::steady_clock::now() + kConnectTimeout));
  }
  const int flags = ::fcntl(c.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(c.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error(errno_text(errno));
  if (tcp) {
    const int on = 1;
    const int secs = kKeepAliveSeconds;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  return c;
}

// The address without a zone: "fe80::1%eth0" must read as fe80::1 to the
// link-local rule.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::pair<std::string, std::string> splitHostPort(std::string_view target) {
  if (!target.empty() && target.front() == '[') {
    const auto close = target.find(']');
    if (close != std::string_view::npos && close + 1 < target.size() && target[close + 1] == ':' &&
        all_digits(target.substr(close + 2))) {
      return {std::string(target.substr(1, close - 1)), std::string(target.substr(close + 2))};
    }
  } else {
    const auto colon = target.rfind(':');
    // One colon only: more than one without brackets is a bare IPv6 address.
    if (colon != std::string_view::npos && target.find(':') == colon && all_digits(target.substr(colon + 1))) {
      return {std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
    }
  }
  return {std::string(strip_brackets(target)), ""};
}

std::optional<allowEntry> parseAllowEntry(std::string_view part) {
  auto [rawHost, port] = splitHostPort(part);
  std::string host = ascii_lower(trim_ascii_space(rawHost));
  if (host.empty()) return std::nullopt;
  allowEntry e;
  if (auto range = net::parseCIDR(trim_ascii_space(part))) {
    e.host = net::ipString(range->addr);
    e.cidr = *range;
    return e;
  }
  if (auto ip = net::parseIP(host)) {
    e.host = net::ipString(*ip);
    e.cidr = net::hostNet(*ip);
    e.port = port;
    return e;
  }
  if (host.rfind("*.", 0) == 0) {
    e.host = host.substr(2);
    e.suffix = true;
  } else if (host.front() == '.') {
    e.host = host.substr(1);
    e.suffix = true;
  } else {
    e.host = host;
  }
  e.port = port;
  return e;
}

allowlist parseAllowlist(const std::vector<std::string>& texts) {
  allowlist out;
  for (std::string_view text : texts) {
    while (true) {
      const auto comma = text.find(',');
      const std::string_view part = trim_ascii_space(text.substr(0, comma));
      if (!part.empty()) {
        if (auto e = parseAllowEntry(part)) out.entries.push_back(std::move(*e));
      }
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool allowlist::matches(std::string_view rawHost, std::string_view port) const {
  const std::string host = ascii_lower(trim_ascii_space(rawHost));
  const auto ip = net::parseIP(host);
  for (const allowEntry& e : entries) {
    if (!e.port.empty() && !port.empty() && e.port != port) continue;
    if (e.cidr) {
      if (ip && e.cidr->contains(*ip)) return true;
      continue;
    }
    if (e.suffix) {
      if (host == e.host || ends_with(host, "." + e.host)) return true;
      continue;
    }
    if (host == e.host) return true;
  }
  return false;
}

bool isLinkLocal(const net::ipAddr& a) { return net::anyContains(linkLocalNets(), a); }

Error airGapBlocked(std::string_view target) {
  auto detail = std::make_shared<BlockedError>();
  detail->Target = std::string(target);
  return Error::wrap(strf("air-gap: ausgehende Verbindung blockiert (PELLOMAR_AIRGAP=1): %s", target),
                     Error(http::ErrRefused), ErrBlocked)
      .with_detail(std::move(detail));
}

Error linkLocalBlocked(std::string_view target, std::string_view address) {
  auto detail = std::make_shared<BlockedError>();
  detail->Target = std::string(target);
  return Error::wrap(strf("egress: Verbindung zu %s blockiert (link-lokale Adresse %s)", target, address),
                     Error(http::ErrRefused), ErrBlocked)
      .with_detail(std::move(detail));
}

std::shared_ptr<const Guard> Guard::New(bool enabled, const std::vector<std::string>& allow, BlockedHook onBlocked,
                                        const std::vector<std::string>& exempt) {
  std::shared_ptr<Guard> g(new Guard());
  g->enabled_ = enabled;
  g->allow_ = parseAllowlist(allow);
  g->onBlocked_ = std::move(onBlocked);
  g->exempt_ = parseAllowlist(exempt);
  return g;
}

bool Guard::Allow(std::string_view target) const {
  if (!enabled_) return true;
  auto [host, port] = splitHostPort(target);
  return allow_.matches(host, port);
}

Error Guard::refuse(const Context& ctx, Error err, std::string_view target) const {
  if (onBlocked_) onBlocked_(ctx, target);
  return err;
}

Status Guard::Check(const Context& ctx, std::string_view target) const {
  if (Allow(target)) return Status();
  return refuse(ctx, airGapBlocked(target), target);
}

bool Guard::addressRefused(std::string_view target, std::string_view address) const {
  const auto ip = net::parseIP(address);
  if (!ip || !isLinkLocal(*ip)) return false;
  return !exempt_.matches(net::ipString(*ip), splitHostPort(target).second);
}

Status Guard::CheckAddress(const Context& ctx, std::string_view target, std::string_view address) const {
  if (!addressRefused(target, address)) return Status();
  return refuse(ctx, linkLocalBlocked(target, address), target);
}

// The dial behind DialContext and Dial; `g` null checks nothing.
Result<Conn> Guard::dial(const Guard* g, const Context& ctx, std::string_view network, std::string_view address) {
  auto fail = [&](const Error& cause) { return errorf("egress: dial %s %s: %w", network, address, cause); };
  const bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  const bool udp = network == "udp" || network == "udp4" || network == "udp6";
  if (!tcp && !udp) return fail(Error("unsupported network"));
  if (g != nullptr) PLM_TRY(g->Check(ctx, address));
  auto [host, port] = splitHostPort(address);
  if (port.empty()) return fail(Error("missing port"));

  addrinfo hints{};
  hints.ai_family = network.back() == '4' ? AF_INET : network.back() == '6' ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return fail(errorf("%w: lookup %s: %s", Error(http::ErrTransport), host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);

  // Every address is checked before any is tried, so one refused target
  // reports once.
  std::vector<const addrinfo*> usable;
  std::string refused;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    const std::string ip = addrText(ai->ai_addr);
    if (g != nullptr && g->addressRefused(address, ip)) {
      if (refused.empty()) refused = ip;
      continue;
    }
    usable.push_back(ai);
  }
  if (usable.empty() && !refused.empty()) return g->refuse(ctx, linkLocalBlocked(address, refused), address);
  if (usable.empty()) return fail(errorf("%w: no address for %s", Error(http::ErrTransport), host));

  Error last("no address");
  for (const addrinfo* ai : usable) {
    auto c = connectOne(ctx, ai, tcp);
    if (c.ok()) return c;
    last = c.error();
    if (ctx.done()) break;
  }
  if (Status st = ctx.err(); !st.ok()) return fail(Error::wrap(st.error().message(), st.error(), http::ErrTransport));
  return fail(Error::wrap(last.message(), last, http::ErrTransport));
}

Result<Conn> Guard::DialContext(const Context& ctx, std::string_view network, std::string_view address) const {
  return dial(this, ctx, network, address);
}

http::OutboundGuard Guard::Transport() const {
  std::shared_ptr<const Guard> self = shared_from_this();
  return [self](const http::OutboundCall& call) -> Status {
    const Context none = Context::background();
    const Context& ctx = call.ctx != nullptr ? *call.ctx : none;
    if (call.address.empty()) return self->Check(ctx, call.target);
    return self->CheckAddress(ctx, call.target, call.address);
  };
}

http::OutboundGuard TransportOf(const Guard* g) { return g == nullptr ? http::OutboundGuard() : g->Transport(); }

Result<Conn> Dial(const Guard* g, const Context& ctx, std::string_view network, std::string_view address) {
  return Guard::dial(g, ctx, network, address);
}

}  // namespace pellomar::egress
