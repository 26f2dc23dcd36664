// Client: outbound HTTP(S) calls over libcurl.
//
// One call is one send(): it honours the Context (its deadline bounds the
// whole call; a cancel aborts it at once, even while waiting for a slow
// peer), verifies TLS certificates (the system store, or ca_file), follows
// no redirects unless asked, and speaks only http and https. Before a call
// and again before each new connection the guard, when set, sees the URL
// and then the address the name resolved to, and may refuse (the console's
// egress guard hooks in there). Connections, DNS answers and TLS sessions are
// reused between calls of one Client.
//
// Error texts read "http client: GET https://host/path: cause"; the query
// and any password in the URL are left out of them, since presigned URLs
// carry their credential there. A status of 4xx or 5xx is no error: the
// caller reads ClientResponse::status. A failure of the exchange itself
// (connect, name resolution, TLS, a reset, a time limit, a stall, the
// caller's deadline or cancel) also carries ErrTransport, so a caller that
// retries tells it from a local failure (a guard's refusal, a body too
// large, an error of its own body reader or sink) without reading the text.
//
// A Client is safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::http {

inline constexpr Sentinel ErrResponseTooLarge{"response body too large"};
inline constexpr Sentinel ErrRefused{"outbound call refused"};
// No code of its own: a deadline inside keeps its code.
inline constexpr Sentinel ErrTransport{"http: transport failure"};
// A transfer that runs into one of the client's own time limits (connect
// timeout, overall timeout) fails with ErrTimeout (response.hpp), one that
// runs into the caller's deadline with base::ErrDeadlineExceeded; callers
// that retry treat both as transient.
// A transfer during which no byte moved either way for the stall limit
// fails with ErrStalled (and ErrTimeout, so it reads as any other time
// limit of the client's own).
inline constexpr Sentinel ErrStalled{"transfer stalled"};

// What the guard is shown. `address` is empty at the first check (before
// any connection) and holds the peer's IP at each new connection. `target`
// is the URL's host and port as written ("tsa.example:8443", "[::1]:80",
// "tsa.example" without a port); `ctx` is the caller's context.
struct OutboundCall {
  std::string_view method;
  std::string_view url;
  std::string_view host;
  std::string_view address;
  std::string_view target;
  const Context* ctx = nullptr;
};
// Returns an error to refuse the call (wrap ErrRefused to be recognisable).
using OutboundGuard = std::function<Status(const OutboundCall&)>;

struct ClientOptions {
  Duration connect_timeout = base::seconds(10);
  // Bounds every call without a tighter context deadline; zero: none.
  Duration timeout = Duration::zero();
  // Ends a call once no byte was sent or received for this long, from the
  // start of the call to its end (connecting and waiting for the answer
  // included): a peer or link that swallows everything without closing
  // would otherwise hold the call until its deadline, which for an upload
  // is hours. A slow transfer that keeps moving is never cut. Zero: none.
  Duration stall_timeout = Duration::zero();
  // Empty: the file SSL_CERT_FILE names when it is set, as for every other
  // TLS client of the system (OpenSSL's own rule), else the system's trust
  // store.
  std::string ca_file;
  bool follow_redirects = false;
  int max_redirects = 10;
  std::string user_agent = "pellomar";
  OutboundGuard guard;
  // Fixed name answers ("host:port:address", libcurl's resolve form) that
  // take the place of DNS for those names; the guard still sees the address.
  std::vector<std::string> resolve;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: `body`, or `body_reader` with its exact `body_length`, or
  // with `body_chunked` a `body_reader` of a length not known in advance,
  // sent with chunked transfer coding (no Content-Length).
  std::string body;
  io::Reader* body_reader = nullptr;
  uint64_t body_length = 0;
  bool body_chunked = false;
};

struct ClientResponse {
  int status = 0;
  std::string proto;  // the status line's protocol, "HTTP/1.1" or "HTTP/2"
  Headers headers;
  // The body, or for a streamed call with a status outside 2xx the start of
  // the error body (the sink sees only 2xx bodies).
  std::string body;
  uint64_t body_bytes = 0;  // bytes received (streamed or kept)
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The answer with its body in memory; ErrResponseTooLarge past
  // `max_body` bytes.
  Result<ClientResponse> send(const Context& ctx, const ClientRequest& req, size_t max_body = 16 << 20);
  // Streams a 2xx body into `sink` (not closed here); other answers keep up
  // to 64 KiB of their body in ClientResponse::body.
  Result<ClientResponse> send_to(const Context& ctx, const ClientRequest& req, io::Writer& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL as error texts may show it: without query, fragment or password.
std::string redact_url(std::string_view url);

}  // namespace pellomar::platform::http
