// The agent's requests to the console: building one with its own deadline,
// stamping it with the agent's identity, the plain JSON POST of reports and
// short calls, and the one retry routine for calls whose loss would cost
// work (the first heartbeat, completions, chunk and multipart uploads).
//
// Every request goes through the one HTTP client of AgentClient, which has
// no overall timeout: each request carries its own deadline in its context.
// URLs are the console's base URL with the route path appended as it stands.
// Requests carry X-API-Key, the identity headers and, once the console has
// issued one, the agent's own key (X-Agent-Key); requests to other hosts
// (presigned storage URLs, the doctor's probes) are built without them.
//
// Retries: a transport failure, 429 and every 5xx answer are tried again
// after the waits of a fixed list (plus up to 30 % jitter, or the console's
// Retry-After); other answers come back at once. A wait ends early when the
// process context is cancelled (shutdown), and the call then fails with
// that cancellation. Time and randomness of the waits are injectable.
//
// Nothing here keeps state apart from the read-only delay lists; any number
// of threads may send at once over the shared client.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/random.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::agent::link {

namespace http = platform::http;
namespace io = platform::io;

// The retry delay lists, fixed for the life of the program.
inline constexpr std::array<Duration, 4> initialHeartbeatRetryDelays{base::seconds(2), base::seconds(5),
                                                                     base::seconds(10), base::seconds(20)};
inline constexpr std::array<Duration, 3> completionRetryDelays{base::milliseconds(200), base::seconds(1),
                                                               base::seconds(5)};
inline constexpr std::array<Duration, 3> uploadRetryDelays{base::milliseconds(200), base::seconds(1), base::seconds(5)};
inline constexpr std::array<Duration, 3> discoveryRetryDelays{base::seconds(2), base::seconds(5), base::seconds(10)};

// The detail of the error a retried request ends with when its last answer
// still had a retryable status; the error's text is "%s: HTTP %d: %s"
// (operation, status, the whole body as received).
struct agentHTTPStatusError final : ErrorDetail {
  std::string operation;
  int status = 0;
  std::string body;
};
Error newAgentHTTPStatusError(std::string operation, int status, std::string body);

// One request to the console with its deadline: `ctx` carries it, `cancel`
// releases it once the caller is done with the answer.
struct agentRequest {
  Context ctx = Context::background();
  Canceler cancel;
  http::ClientRequest http;
};

// A request on a context `timeout` from now, derived from the background
// context (so shutdown does not cut a report short). A method that is not
// an HTTP token fails, with the deadline already released.
Result<agentRequest> newRequest(const AgentClient& a, Duration timeout, std::string_view method, std::string url,
                                std::string body = {});
// The same on a deadline derived from `parent`: cancelling it (a job
// cancelled, shutdown) ends the request too.
Result<agentRequest> newRequestWithParent(const AgentClient& a, const Context& parent, Duration timeout,
                                          std::string_view method, std::string url, std::string body = {});

// The one HTTP client of AgentClient: no overall timeout (each request
// carries its deadline), and the stall-timeout option as its stall limit,
// so a link that swallows bytes without closing fails a request within
// that limit, as a transport failure the retry rules below try again.
std::shared_ptr<http::Client> newConsoleClient(const Config& cfg);

// X-API-Key always (also when empty); X-Agent-Hostname, X-Agent-Machine-ID
// and X-Agent-Key only when not empty. Each replaces an earlier value.
void setAgentHeaders(const AgentClient& a, http::ClientRequest& req);

// Sends `req` and releases its deadline once the answer is in memory (at
// most `max_body` bytes of body). A failure of the exchange carries
// http::ErrTransport.
Result<http::ClientResponse> doBufferedCancel(const AgentClient& a, agentRequest& req,
                                              size_t max_body = size_t{16} << 20);
// As doBufferedCancel, but a longer answer is no error: the first `keep`
// bytes of its body are kept and the rest is read away, so
// ClientResponse::body_bytes tells the whole length.
Result<http::ClientResponse> doBufferedCancelKeeping(const AgentClient& a, agentRequest& req, size_t keep);
// The same with a 2xx body kept in `into` instead of the answer (which then
// has none): `into` is emptied first and keeps its capacity, so a caller
// that fetches many bodies of one size allocates once.
Result<http::ClientResponse> doBufferedCancelKeeping(const AgentClient& a, agentRequest& req, size_t keep,
                                                     std::string& into);

// The JSON text of a request record, written by its writeJSON(json::Writer&,
// const T&); a record that cannot be encoded is a programming error and ends
// the program with "json.Marshal: %v".
template <class T>
std::string mustJSON(const T& value) {
  platform::json::Writer w;
  writeJSON(w, value);
  auto text = w.finish();
  if (!text.ok()) log::fatalf("json.Marshal: %v", text.error());
  return std::move(text).value();
}

// The machine identity of this host: the first of /etc/machine-id and
// /var/lib/dbus/machine-id that can be read and is not blank, trimmed; else
// empty. The second form reads the given files instead.
std::string readMachineID();
std::string readMachineID(std::span<const std::string> paths);

// The limit of one short console request: the api-timeout option, or 30 s
// when that is not positive.
Duration apiRequestTimeout(const Config& cfg);

// Decodes a 2xx/3xx answer body; its error is post's error.
using bodyDecoder = std::function<Status(std::string_view body)>;

// One JSON POST of `body` to the console's `path`, without retry, under the
// API limit (30 s when that is not positive). Errors: "request %s: %w" for a
// transport failure, "request %s: HTTP %d" for a status of 400 or more (the
// body unread); below 400 the body goes to `decode` when given.
Status post(const AgentClient& a, std::string_view path, std::string_view body, const bodyDecoder& decode = {});
// The same, ended early when `parent` is cancelled.
Status postWithParent(const AgentClient& a, const Context& parent, std::string_view path, std::string_view body,
                      const bodyDecoder& decode = {});

// Time and randomness of the retry waits.
struct retryWaits {
  const base::Clock* clock = &base::real_clock();
  base::RandomSource* random = nullptr;  // null: the system's secure source
};

// Builds and sends one try (a fresh request each time).
using agentAttempt = std::function<Result<http::ClientResponse>()>;

// At most delays.size() + 1 tries of `attempt`. A non-retryable error comes
// back unchanged; a retryable one after the last try as "%s: %w (exhausted
// %d retries)". An answer other than 429 or 5xx comes back as it is; a
// retryable status after the last try becomes an agentHTTPStatusError. Waits
// end when `waitCtx` is cancelled, failing the call with "%s: %w" and the
// cancellation.
Result<http::ClientResponse> doAgentRequestWith429Retry(const Context& waitCtx, const retryWaits& waits,
                                                        std::string_view operation, std::span<const Duration> delays,
                                                        const agentAttempt& attempt);
// The same with the process context and the real clock and random source.
Result<http::ClientResponse> doAgentRequestWith429Retry(const AgentClient& a, std::string_view operation,
                                                        std::span<const Duration> delays, const agentAttempt& attempt);

// A failure of the HTTP exchange (http::ErrTransport) that is not a
// cancellation: refused or reset connections, name resolution, TLS, an
// expired request deadline, a broken answer.
bool isRetryableTransportError(const Error& err);
// The wait a Retry-After value asks for: empty gives `fallback`; a whole
// number of seconds (negative: no wait); an HTTP date in any of its three
// forms (the time from `now` until then, none when past); anything else
// `fallback`.
Duration retryAfterDelay(std::string_view header, Duration fallback, TimePoint now);
// retryAfterDelay with jitter.
Duration agentRetryDelay(std::string_view header, Duration fallback, const retryWaits& waits);
// d plus d * p / 100 for a p drawn uniformly from 0 to 30; d unchanged when
// it is not positive or the random source fails.
Duration addAgentRetryJitter(Duration d, base::RandomSource& random);

}  // namespace pellomar::agent::link
