/*
 * Builds the agent's HTTP requests, sends them, and repeats those whose failure looks temporary. A
 * request goes from newRequestWithParent through setAgentHeaders to one of the doBufferedCancel
 * functions, which cancel its context on each way out; postWithParent strings these steps together
 * for short JSON calls. An agentRequest therefore serves for one sending. That is why
 * doAgentRequestWith429Retry takes a function that builds and sends a try instead of a finished
 * request: it judges the outcome of each call by error kind and status, and waits in between.
 */
#include "cmd/agent/link/client.hpp"

#include <cstdint>
#include <limits>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/file_server.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

// The message is formatted from the fields of d because operation and body have been moved from by
// then, and d itself is given to the error only after that.
Error newAgentHTTPStatusError(std::string operation, int status, std::string body) {
  auto d = std::make_shared<agentHTTPStatusError>();
  d->operation = std::move(operation);
  d->status = status;
  d->body = std::move(body);
  Error e(base::strf("%s: HTTP %d: %s", d->operation, status, d->body));
  return e.with_detail(std::move(d));
}

Result<agentRequest> newRequestWithParent(const AgentClient&, const Context& parent, Duration timeout,
                                          std::string_view method, std::string url, std::string body) {
  auto [ctx, cancel] = parent.with_timeout(timeout);
  if (!http::valid_header_name(method)) {
    // The caller gets no agentRequest on this path, and so no cancel to call; the context has to
    // be released here.
    cancel();
    return errorf("new request: invalid method %q", method);
  }
  agentRequest r;
  r.ctx = ctx;
  r.cancel = cancel;
  r.http.method = std::string(method);
  r.http.url = std::move(url);
  r.http.body = std::move(body);
  return r;
}

Result<agentRequest> newRequest(const AgentClient& a, Duration timeout, std::string_view method, std::string url,
                                std::string body) {
  return newRequestWithParent(a, Context::background(), timeout, method, std::move(url), std::move(body));
}

std::shared_ptr<http::Client> newConsoleClient(const Config& cfg) {
  return std::make_shared<http::Client>(http::ClientOptions{.stall_timeout = cfg.StallTimeout});
}

void setAgentHeaders(const AgentClient& a, http::ClientRequest& req) {
  req.headers.set("X-API-Key", a.cfg.APIKey);
  if (!a.hostname.empty()) req.headers.set("X-Agent-Hostname", a.hostname);
  if (!a.machineID.empty()) req.headers.set("X-Agent-Machine-ID", a.machineID);
  if (a.agentKey) {
    const std::string key = a.agentKey->current();
    if (!key.empty()) req.headers.set("X-Agent-Key", key);
  }
}

Result<http::ClientResponse> doBufferedCancel(const AgentClient& a, agentRequest& req, size_t max_body) {
  if (!a.client) {
    req.cancel();
    // This error does not carry http::ErrTransport, so the retry routine hands it back at once
    // instead of waiting for a client that will not appear.
    return Error("agent has no HTTP client");
  }
  auto r = a.client->send(req.ctx, req.http, max_body);
  // Cancelling has to follow the send, which runs under this context. The answer is complete in r
  // by now, so nothing reads from the connection afterwards.
  req.cancel();
  return r;
}

namespace {

// Keeps the first bytes of a body in `kept` and counts away the rest.
class prefixSink final : public io::Writer {
 public:
  // Holds a reference to the caller's string, which must outlive the sink.
  prefixSink(size_t keep, std::string& kept) : kept_(kept), keep_(keep) {}
  Status write(std::string_view data) override {
    // With keep at 10 and pieces of 6 and 8 bytes, the first piece is taken whole, 4 bytes of the
    // second follow, and later pieces add nothing. Success is reported for dropped bytes too,
    // since an error would break off the transfer.
    if (kept_.size() < keep_) kept_.append(data.substr(0, keep_ - kept_.size()));
    return Status();
  }

 private:
  std::string& kept_;
  size_t keep_;
};

}  // namespace

Result<http::ClientResponse> doBufferedCancelKeeping(const AgentClient& a, agentRequest& req, size_t keep,
                                                     std::string& into) {
  // Emptied before anything can fail, so a caller that reuses the buffer does not find the
  // previous body in it after an error.
  into.clear();
  if (!a.client) {
    req.cancel();
    return Error("agent has no HTTP client");
  }
  prefixSink sink(keep, into);
  auto r = a.client->send_to(req.ctx, req.http, sink);
  req.cancel();
  if (!r.ok()) return r;
  // An answer outside 2xx brings its body in the response and not through the sink, so the limit
  // is applied to it separately.
  if (r->body.size() > keep) r->body.resize(keep);
  return r;
}

Result<http::ClientResponse> doBufferedCancelKeeping(const AgentClient& a, agentRequest& req, size_t keep) {
  // Replaces the response's body for a 2xx status alone; moved in for a 500, it would wipe out the
  // console's error text.
  std::string kept;
  auto r = doBufferedCancelKeeping(a, req, keep, kept);
  // Error answers keep the start of their body in the response itself.
  if (r.ok() && r->status >= 200 && r->status < 300) r->body = std::move(kept);
  return r;
}

std::string readMachineID(std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    // A machine id is 32 hex digits; anything near this size is no id.
    auto content = platform::fs::read_file(path, 4096);
    if (!content.ok()) continue;
    const std::string_view id = platform::text::trim_space(*content);
    if (!id.empty()) return std::string(id);
  }
  return "";
}

std::string readMachineID() {
  static const std::array<std::string, 2> kPaths{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return readMachineID(kPaths);
}

Duration apiRequestTimeout(const Config& cfg) {
  return cfg.APIRequestTimeout > Duration::zero() ? cfg.APIRequestTimeout : base::seconds(30);
}

Status postWithParent(const AgentClient& a, const Context& parent, std::string_view path, std::string_view body,
                      const bodyDecoder& decode) {
  PLM_ASSIGN_OR_RETURN(agentRequest req, newRequestWithParent(a, parent, apiRequestTimeout(a.cfg), "POST",
                                                              a.cfg.ServerURL + std::string(path), std::string(body)));
  req.http.headers.set("Content-Type", "application/json");
  setAgentHeaders(a, req.http);
  auto resp = doBufferedCancel(a, req);
  // Wrapping with %w keeps http::ErrTransport within reach, so callers can still ask
  // isRetryableTransportError. The status error below carries its number in the text alone.
  if (!resp.ok()) return errorf("request %s: %w", path, resp.error());
  if (resp->status >= 400) return errorf("request %s: HTTP %d", path, resp->status);
  if (decode) return decode(resp->body);
  return Status();
}

Status post(const AgentClient& a, std::string_view path, std::string_view body, const bodyDecoder& decode) {
  return postWithParent(a, Context::background(), path, body, decode);
}

bool isRetryableTransportError(const Error& err) {
  // Asked first because a cancelled exchange carries both ErrCanceled and http::ErrTransport; the
  // second test alone would have it tried again.
  if (is(err, base::ErrCanceled)) return false;
  return is(err, http::ErrTransport);
}

Duration retryAfterDelay(std::string_view header, Duration fallback, TimePoint now) {
  const std::string_view v = platform::text::trim_space(header);
  if (v.empty()) return fallback;
  // A number too large for int64, such as 99999999999999999999, fails to parse here, is no date
  // either, and so ends at the fallback.
  if (auto secs = platform::text::parse_int64(v); secs.ok()) {
    if (*secs <= 0) return Duration::zero();
    // A wait beyond what a Duration holds is as good as forever; the process
    // context still ends it.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / base::kSecond.count();
    // Compared before converting, because the multiplication into ticks would overflow for
    // anything larger.
    if (*secs > kMaxSeconds) return Duration::max();
    return base::seconds(*secs);
  }
  if (auto when = http::parse_http_date(v)) {
    const Duration left = *when - now;
    return left > Duration::zero() ? left : Duration::zero();
  }
  return fallback;
}

Duration addAgentRetryJitter(Duration d, base::RandomSource& random) {
  if (d <= Duration::zero()) return d;
  // Rejection sampling keeps the 31 outcomes equally likely.
  unsigned char b = 0;
  // 248 is 8 * 31, so the bytes 0 to 247 fall evenly on the remainders 0 to 30. The bytes 248 to
  // 255 would favour 0 to 7 and are drawn again.
  do {
    if (!random.fill(&b, 1).ok()) return d;
  } while (b >= 248);
  const int p = b % 31;
  // The product can exceed 64 bits for a long wait, hence the wider type. One second with p = 30
  // gives 300 ms extra; the division truncates, so 3 ticks with p = 30 gain nothing.
  const __int128 extra = static_cast<__int128>(d.count()) * p / 100;
  // Written as a subtraction because d + extra could itself overflow; d is positive here, so the
  // difference cannot.
  if (extra > std::numeric_limits<int64_t>::max() - d.count()) return Duration::max();
  return d + Duration(static_cast<int64_t>(extra));
}

Duration agentRetryDelay(std::string_view header, Duration fallback, const retryWaits& waits) {
  base::RandomSource& random = waits.random != nullptr ? *waits.random : platform::crypto::system_random();
  // Jitter only lengthens a wait, so one asked for by the console is not undercut: "2" becomes 2
  // to 2.6 s, and a zero wait stays zero.
  return addAgentRetryJitter(retryAfterDelay(header, fallback, waits.clock->now()), random);
}

// Cancelling waitCtx does not reach into a running try, because attempt is not given it; a try
// ends by whatever context its own request has.
Result<http::ClientResponse> doAgentRequestWith429Retry(const Context& waitCtx, const retryWaits& waits,
                                                        std::string_view operation, std::span<const Duration> delays,
                                                        const agentAttempt& attempt) {
  base::RandomSource& random = waits.random != nullptr ? *waits.random : platform::crypto::system_random();
  const size_t n = delays.size();
  // The wait ends early at shutdown; the call then ends with that reason.
  auto wait = [&](Duration d) -> Status {
    // The context is looked at after the sleep, and also when there was none, so a shutdown stops
    // the loop before the next try even after a zero wait.
    if (d > Duration::zero()) waits.clock->sleep_for(waitCtx, d);
    if (waitCtx.done()) return errorf("%s: %w", operation, waitCtx.err().error());
    return Status();
  };
  // i counts the failed tries and picks the wait after each. With three delays the tries run at i
  // = 0 to 3, and i == n returns before delays[i] would be read past its end; an empty list gives
  // one try.
  for (size_t i = 0;; ++i) {
    Result<http::ClientResponse> r = attempt();
    if (!r.ok()) {
      const Error err = r.error();
      // Covers failures to build the request as well, which would fail the same way each time.
      if (!isRetryableTransportError(err)) return err;
      if (i == n) return errorf("%s: %w (exhausted %d retries)", operation, err, n);
      const Duration d = addAgentRetryJitter(delays[i], random);
      log::printf("%s transport error: %v; retrying after %s", operation, err, base::duration_string(d));
      PLM_TRY(wait(d));
      continue;
    }
    const int status = r->status;
    // A 404 or 409 is returned as a successful Result, so the caller has to look at the status
    // itself.
    if (status != 429 && status < 500) return r;
    const std::string retryAfter(r->headers.get("Retry-After"));
    if (i == n) return newAgentHTTPStatusError(std::string(operation), status, std::move(r->body));
    const Duration d = agentRetryDelay(retryAfter, delays[i], waits);
    log::printf("%s retryable HTTP %d; retrying after %s", operation, status, base::duration_string(d));
    PLM_TRY(wait(d));
  }
}

Result<http::ClientResponse> doAgentRequestWith429Retry(const AgentClient& a, std::string_view operation,
                                                        std::span<const Duration> delays, const agentAttempt& attempt) {
  return doAgentRequestWith429Retry(a.processContext, retryWaits{}, operation, delays, attempt);
}

}  // namespace pellomar::agent::link
