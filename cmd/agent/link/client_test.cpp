/*
 * Checks the building, sending and retrying of requests against a scripted console, with the clock
 * and the randomness of the waits replaced so that their lengths can be compared exactly. The pure
 * functions for Retry-After and jitter come first, then the retry loop, then headers, posts,
 * deadlines and the machine id. The retry tests share one pattern: an attempt function counts its
 * calls and builds a fresh request each time, and the test compares that count, the recorded
 * sleeps and the final answer or error. The expected values hang on fixedNow, from which the dates
 * in the tables are measured, and on FixedRandom(30), which adds 30 % to a wait.
 */
#include "cmd/agent/link/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "cmd/agent/link/console_testing.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/http/silent_peer_testing.hpp"

namespace pellomar::agent::link {
namespace {

using testing::Answer;
using testing::FailingRandom;
using testing::FixedRandom;
using testing::InstantClock;
using testing::MemoryKeyStore;
using testing::ScriptedConsole;
using testing::testAgent;

// 2026-01-02 03:04:05 UTC, a Friday.
TimePoint fixedNow() {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 126 and 0 stand for January 2026.
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // timegm reads the fields as UTC whatever the time zone of the machine; mktime would move the
  // moment and with it the date cases.
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::from_time_t(timegm(&tm)));
}

constexpr Duration ms(int64_t n) { return base::milliseconds(n); }
constexpr Duration s(int64_t n) { return base::seconds(n); }

// The dates name 03:04:12, seven seconds after fixedNow, or 03:04:00, which is past and gives no
// wait. A date ending in UTC instead of GMT is not accepted and falls back.
TEST(RetryAfterDelay, ReadsSecondsAndTheThreeDateForms) {
  const TimePoint now = fixedNow();
  // No header in the table asks for 200 ms, so a row that gets it shows that the header was not
  // used.
  const Duration fb = ms(200);
  struct Case {
    const char* header;
    Duration want;
  } cases[] = {
      {"", fb},
      {"   ", fb},
      {"2", s(2)},
      {" 7 ", s(7)},
      {"+3", s(3)},
      {"0", Duration::zero()},
      {"-5", Duration::zero()},
      {"1.5", fb},
      {"soon", fb},
      {"99999999999999999999", fb},
      {"Fri, 02 Jan 2026 03:04:12 GMT", s(7)},
      {"Friday, 02-Jan-26 03:04:12 GMT", s(7)},
      {"Fri Jan  2 03:04:12 2026", s(7)},
      {"Fri, 02 Jan 2026 03:04:00 GMT", Duration::zero()},
      {"Fri, 02 Jan 2026 03:04:12 UTC", fb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(retryAfterDelay(c.header, fb, now), c.want);
  }
}

TEST(AddAgentRetryJitter, AddsUpToThirtyPercent) {
  // The byte is reduced modulo 31: 0 adds nothing, 30 adds the full 30 %, and 38 wraps to 7, which
  // turns one second into 1070 ms.
  FixedRandom none(0), most(30), wraps(31 + 7);
  EXPECT_EQ(addAgentRetryJitter(s(1), none), s(1));
  EXPECT_EQ(addAgentRetryJitter(s(1), most), ms(1300));
  EXPECT_EQ(addAgentRetryJitter(s(1), wraps), ms(1070));
  // 3 * 30 / 100 is 0 in whole numbers.
  EXPECT_EQ(addAgentRetryJitter(Duration(3), most), Duration(3)) << "the extra nanoseconds truncate";
  EXPECT_EQ(addAgentRetryJitter(Duration::zero(), most), Duration::zero());
  EXPECT_EQ(addAgentRetryJitter(-s(1), most), -s(1));
  FailingRandom broken;
  // Without randomness the wait is kept at its plain length, so a failing source does not stop a
  // retry.
  EXPECT_EQ(addAgentRetryJitter(s(5), broken), s(5));
  for (int i = 0; i < 200; ++i) {
    // A default retryWaits draws from the system's random source, so the result can be held to its
    // range but not to a value. The empty header selects the fallback of one second.
    const Duration d = agentRetryDelay("", s(1), retryWaits{});
    ASSERT_GE(d, s(1));
    ASSERT_LE(d, ms(1300));
  }
}

// One row of the retry table: the console's script and the delay list, then the expected outcome.
// A row with status set expects an answer; one with lastStatus set expects an agentHTTPStatusError
// with exactly text as its message; a row with neither expects another error that starts with text
// and ends with textEnd.
struct RetryCase {
  const char* what;
  // The answers in the order the requests arrive.
  std::vector<Answer> script;
  std::vector<Duration> delays;
  bool refused = false;          // nothing listens at the console's address
  bool cancelledParent = false;  // the request's parent is cancelled
  // Counts the first try too, so a row that uses up its list expects one more than the list has
  // entries.
  int tries = 0;
  // A wait of zero leaves no entry, because the retry routine does not call the clock for it.
  std::vector<Duration> sleeps;  // with FixedRandom(30): +30 %
  // The answer handed back (status 0: the call failed).
  int status = 0;
  std::string body;
  // On failure: the retryable status of the last answer (0: none) and the
  // error text, or its start and end when it names an address.
  int lastStatus = 0;
  std::string text;
  std::string textEnd;
  // Whether the final error carries http::ErrTransport; a cancelled exchange has this and
  // cancelled both set.
  bool transport = false;
  bool cancelled = false;
};

std::vector<RetryCase> retryCases() {
  const std::string unavailable = R"({"error":"authentication unavailable"})";
  // With 30 % added these become the 260, 1300 and 6500 ms found in the expected sleeps.
  const std::vector<Duration> three{ms(200), s(1), s(5)};
  // A 503 with the given Retry-After, then success, so the one recorded sleep shows how the header
  // was read: "2" gives 2600 ms, and a date seven seconds ahead gives 9100 ms.
  auto after503 = [](std::string retryAfter) {
    return std::vector<Answer>{{503, "", {{"Retry-After", std::move(retryAfter)}}}, {200, "ok"}};
  };
  // The refused rows use lists of four and of no delays, which gives five tries and one. The text
  // of the cancelled row lacks the "op: " prefix because an error that is not retryable comes back
  // unchanged.
  return {
      {.what = "503 four times",
       .script = {{503, "b1"}, {503, "b2"}, {503, "b3"}, {503, unavailable}},
       .delays = three,
       .tries = 4,
       .sleeps = {ms(260), ms(1300), ms(6500)},
       .lastStatus = 503,
       .text = "op: HTTP 503: " + unavailable},
      {.what = "503 then 200",
       .script = {{503, unavailable}, {200, R"({"ok":true})"}},
       .delays = three,
       .tries = 2,
       .sleeps = {ms(260)},
       .status = 200,
       .body = R"({"ok":true})"},
      {.what = "429 then 201",
       .script = {{429, "slow down"}, {201, "made"}},
       .delays = three,
       .tries = 2,
       .sleeps = {ms(260)},
       .status = 201,
       .body = "made"},
      {.what = "Retry-After in seconds",
       .script = after503("2"),
       .delays = three,
       .tries = 2,
       .sleeps = {ms(2600)},
       .status = 200,
       .body = "ok"},
      {.what = "Retry-After as IMF-fixdate",
       .script = after503("Fri, 02 Jan 2026 03:04:12 GMT"),
       .delays = three,
       .tries = 2,
       .sleeps = {ms(9100)},
       .status = 200,
       .body = "ok"},
      {.what = "Retry-After in the RFC 850 form",
       .script = after503("Friday, 02-Jan-26 03:04:12 GMT"),
       .delays = three,
       .tries = 2,
       .sleeps = {ms(9100)},
       .status = 200,
       .body = "ok"},
      {.what = "Retry-After in the asctime form",
       .script = after503("Fri Jan  2 03:04:12 2026"),
       .delays = three,
       .tries = 2,
       .sleeps = {ms(9100)},
       .status = 200,
       .body = "ok"},
      {.what = "negative Retry-After waits nothing",
       .script = after503("-5"),
       .delays = three,
       .tries = 2,
       .sleeps = {},
       .status = 200,
       .body = "ok"},
      {.what = "unparsable Retry-After uses the list",
       .script = after503("later"),
       .delays = three,
       .tries = 2,
       .sleeps = {ms(260)},
       .status = 200,
       .body = "ok"},
      {.what = "404 handed back unread",
       .script = {{404, "no such route"}},
       .delays = three,
       .tries = 1,
       .status = 404,
       .body = "no such route"},
      {.what = "409 handed back",
       .script = {{409, R"({"error":"conflict"})"}},
       .delays = three,
       .tries = 1,
       .status = 409,
       .body = R"({"error":"conflict"})"},
      {.what = "400 handed back", .script = {{400, "bad"}}, .delays = three, .tries = 1, .status = 400, .body = "bad"},
      {.what = "empty list: one try",
       .script = {{503, "busy"}},
       .delays = {},
       .tries = 1,
       .lastStatus = 503,
       .text = "op: HTTP 503: busy"},
      {.what = "refused connection",
       .delays = {ms(200), s(1), s(5), s(5)},
       .refused = true,
       .tries = 5,
       .sleeps = {ms(260), ms(1300), ms(6500), ms(6500)},
       .text = "op: http client: POST http://127.0.0.1:",
       .textEnd = " (exhausted 4 retries)",
       .transport = true},
      {.what = "refused connection, empty list",
       .delays = {},
       .refused = true,
       .tries = 1,
       .text = "op: http client: POST",
       .textEnd = " (exhausted 0 retries)",
       .transport = true},
      {.what = "cancelled parent",
       .script = {{200, "never"}},
       .delays = three,
       .cancelledParent = true,
       .tries = 1,
       .text = "http client: POST http://127.0.0.1:",
       .textEnd = ": context canceled",
       .transport = true,
       .cancelled = true},
  };
}

// The address of a port nothing listens on any more.
std::string deadAddress() {
  ScriptedConsole gone;
  // The returned string is made before gone is destroyed, so it names the port that was held while
  // the console still listened.
  return gone.url();
}

TEST(DoAgentRequestWith429Retry, FollowsTheRetryRules) {
  for (const auto& c : retryCases()) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console(c.script);
    // A refused row sends to the dead address, and the console made above gets no request.
    const std::string url = c.refused ? deadAddress() : console.url();
    auto a = testAgent(url);
    InstantClock clock(fixedNow());
    FixedRandom random(30);
    retryWaits waits{&clock, &random};
    // This context is the parent of the requests, while the waits run under the background
    // context. A cancelled row thus ends through the error of its try and not through the check
    // after a wait.
    auto [parent, cancelParent] = Context::background().with_cancel();
    if (c.cancelledParent) cancelParent();
    int tries = 0;
    auto attempt = [&]() -> Result<http::ClientResponse> {
      // Counted before the request is built, so tries that never reach the console are included.
      ++tries;
      PLM_ASSIGN_OR_RETURN(agentRequest req,
                           newRequestWithParent(*a, parent, s(5), "POST", url + "/api/v1/agent/x", "{}"));
      setAgentHeaders(*a, req.http);
      return doBufferedCancel(*a, req);
    };
    base::testing::LogCapture logs;
    auto r = doAgentRequestWith429Retry(Context::background(), waits, "op", c.delays, attempt);
    EXPECT_EQ(tries, c.tries);
    // Compares number, order and length of the waits at once.
    EXPECT_EQ(clock.sleeps, c.sleeps);
    if (c.status != 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      // Rows that expect an answer are done here; the checks of the error and of the log lines
      // below apply to the failing rows.
      continue;
    }
    ASSERT_FALSE(r.ok());
    const Error& err = r.error();
    // Null when the error has no such detail, which is what the rows ending in a transport failure
    // expect.
    const auto* st = as<agentHTTPStatusError>(err);
    if (c.lastStatus != 0) {
      ASSERT_NE(st, nullptr) << err.message();
      EXPECT_EQ(st->operation, "op");
      EXPECT_EQ(st->status, c.lastStatus);
      EXPECT_EQ(err.message(), c.text);
    } else {
      EXPECT_EQ(st, nullptr);
      // rfind with position 0 can match at the start alone, making this a prefix test. The address
      // in the message contains a port that differs between runs, so the whole text cannot be
      // compared.
      EXPECT_EQ(err.message().rfind(c.text, 0), 0u) << err.message();
      EXPECT_TRUE(err.message().ends_with(c.textEnd)) << err.message();
    }
    EXPECT_EQ(is(err, http::ErrTransport), c.transport);
    EXPECT_EQ(is(err, base::ErrCanceled), c.cancelled);
    if (c.cancelledParent) {
      // The context was cancelled before sending, so the scripted 200 must not have been fetched.
      EXPECT_EQ(console.count(), 0u);
    }
    // Every wait is announced with its reason and length.
    size_t announced = 0;
    for (const auto& line : logs.lines()) {
      if (line.find("; retrying after ") != std::string::npos) ++announced;
    }
    // Each try but the last is followed by one wait, hence one line fewer than tries.
    EXPECT_EQ(announced, static_cast<size_t>(c.tries - 1));
  }
}

// Goes through both reasons for a wait in one call. The transport failure takes the first
// heartbeat delay, 2 s plus 30 %; the 503 brings a negative Retry-After, which overrides the
// second delay with no wait at all and is still logged.
TEST(DoAgentRequestWith429Retry, LogsEachWait) {
  ScriptedConsole console({{503, "busy", {{"Retry-After", "-5"}}}, {200, "ok"}});
  auto a = testAgent(console.url());
  InstantClock clock(fixedNow());
  FixedRandom random(30);
  base::testing::LogCapture logs;
  int tries = 0;
  auto r = doAgentRequestWith429Retry(Context::background(), retryWaits{&clock, &random}, "initial heartbeat",
                                      initialHeartbeatRetryDelays, [&]() -> Result<http::ClientResponse> {
                                        // The first try fails without contacting the console, so
                                        // the script starts with the second one.
                                        if (++tries == 1)
                                          return Error::wrap("dial: refused", Error("refused"), http::ErrTransport);
                                        PLM_ASSIGN_OR_RETURN(agentRequest req,
                                                             newRequest(*a, s(5), "GET", console.url() + "/x"));
                                        return doBufferedCancel(*a, req);
                                      });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "initial heartbeat transport error: dial: refused; retrying after 2.6s",
                              "initial heartbeat retryable HTTP 503; retrying after 0s",
                          }));
}

TEST(DoAgentRequestWith429Retry, ShutdownEndsAWait) {
  ScriptedConsole console({{503, "busy"}, {200, "ok"}});
  auto a = testAgent(console.url());
  auto [process, shutdown] = Context::background().with_cancel();
  InstantClock clock(fixedNow());
  // The wait itself sets off the shutdown, so the cancellation is already there when the routine
  // looks at the context after sleeping.
  clock.cancelOnSleep = shutdown;
  int tries = 0;
  // The null random source selects the system's; the length of the wait is not checked here.
  auto r = doAgentRequestWith429Retry(process, retryWaits{&clock, nullptr}, "backup completion", completionRetryDelays,
                                      [&]() -> Result<http::ClientResponse> {
                                        ++tries;
                                        PLM_ASSIGN_OR_RETURN(agentRequest req,
                                                             newRequest(*a, s(5), "POST", console.url() + "/x", "{}"));
                                        return doBufferedCancel(*a, req);
                                      });
  ASSERT_FALSE(r.ok());
  // The 200 that comes next in the script must stay unused: a cancelled wait ends the call without
  // another try.
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(is(r.error(), base::ErrCanceled));
  // The operation is put before the reason of the cancellation; the 503 that led to the wait is
  // not mentioned.
  EXPECT_EQ(r.error().message(), "backup completion: context canceled");
}

// A black-holed console holds no request until its deadline: each try ends
// at the stall limit the agent's options set, and the retry rules go on as
// for any other failure of the exchange. The request deadline here is far
// beyond the limit, as an upload's four hours are.
TEST(NewConsoleClient, AStalledConsoleFailsEachTryAtTheStallLimit) {
  using Mode = platform::http::testing::SilentPeer::Mode;
  // One peer stops reading, the other never answers, so the limit is tried both while sending and
  // while waiting for the answer.
  for (Mode mode : {Mode::kStopReading, Mode::kNeverAnswer}) {
    SCOPED_TRACE(static_cast<int>(mode));
    platform::http::testing::SilentPeer console(mode);
    auto a = testAgent(console.url(""));
    a->cfg.StallTimeout = s(1);
    // The client takes its stall limit when it is created, so it has to be made anew after the
    // option has changed.
    a->client = newConsoleClient(a->cfg);
    InstantClock clock(fixedNow());
    FixedRandom random(0);
    int tries = 0;
    // newRequest takes its body by value, so each try sends a copy and this string stays whole for
    // the next.
    std::string body(4 << 20, 'b');
    auto attempt = [&]() -> Result<http::ClientResponse> {
      ++tries;
      PLM_ASSIGN_OR_RETURN(agentRequest req, newRequest(*a, s(600), "POST", console.url("/api/v1/agent/x"), body));
      setAgentHeaders(*a, req.http);
      return doBufferedCancel(*a, req);
    };
    base::testing::LogCapture logs;
    auto r = doAgentRequestWith429Retry(Context::background(), retryWaits{&clock, &random}, "backup upload",
                                        uploadRetryDelays, attempt);
    ASSERT_FALSE(r.ok());
    // uploadRetryDelays has three entries, hence four tries; the count at the peer below shows
    // that each of them got through to it.
    EXPECT_EQ(tries, 4);
    EXPECT_EQ(console.requests(), 4);
    // The reason is still found beneath the text that the retry routine puts around the last
    // error.
    EXPECT_TRUE(is(r.error(), http::ErrStalled)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("backup upload: http client: POST " + console.url("/api/v1/agent/x") +
                                                ": transfer stalled: no byte sent or received for 1s"))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("(exhausted 3 retries)")) << r.error().message();
  }
}

TEST(IsRetryableTransportError, OnlyExchangeFailuresThatAreNoCancellation) {
  // These three errors share the http::ErrTransport kind and differ in their cause, so the verdict
  // on each depends on the cause alone.
  const Error transport =
      Error::wrap("http client: POST x: connection refused", Error("connection refused"), http::ErrTransport);
  const Error deadline = Error::wrap("http client: POST x: context deadline exceeded", Error(base::ErrDeadlineExceeded),
                                     http::ErrTransport);
  const Error cancelled =
      Error::wrap("http client: POST x: context canceled", Error(base::ErrCanceled), http::ErrTransport);
  EXPECT_TRUE(isRetryableTransportError(transport));
  // Callers add their own context to an error with %w, which must not hide its kind.
  EXPECT_TRUE(isRetryableTransportError(errorf("upload part 3: %w", transport)));
  EXPECT_TRUE(isRetryableTransportError(deadline)) << "a request's own deadline is a transient failure";
  EXPECT_FALSE(isRetryableTransportError(cancelled));
  EXPECT_FALSE(isRetryableTransportError(Error("open /var/tmp/dump: permission denied")));
  EXPECT_FALSE(isRetryableTransportError(Error(base::ErrDeadlineExceeded))) << "not from the exchange";
}

TEST(SetAgentHeaders, SendsOnlyWhatIsKnown) {
  ScriptedConsole console;
  auto a = testAgent(console.url());
  a->cfg.APIKey = "";
  a->hostname = "";
  a->machineID = "";
  // Sent while the key store is still empty, so this request shows what goes out before the
  // console has issued a key.
  ASSERT_TRUE(post(*a, "/api/v1/agent/resume", "{}").ok());
  a->cfg.APIKey = "install-key";
  a->hostname = "db1";
  a->machineID = "m-1";
  // The cast relies on testAgent having put a MemoryKeyStore behind agentKey. The key is read anew
  // for each request, so storing it is enough for the next post to carry it.
  ASSERT_TRUE(static_cast<testing::MemoryKeyStore&>(*a->agentKey).store("plm-agent-0123").ok());
  ASSERT_TRUE(post(*a, "/api/v1/agent/resume", "{}").ok());
  const auto got = console.received();
  ASSERT_EQ(got.size(), 2u);
  // Presence is checked apart from the value, because X-API-Key must be sent even when it is
  // empty, whereas the other headers must be missing altogether.
  EXPECT_TRUE(got[0].headers.has("X-API-Key"));
  EXPECT_EQ(got[0].headers.get("X-API-Key"), "");
  EXPECT_FALSE(got[0].headers.has("X-Agent-Hostname"));
  EXPECT_FALSE(got[0].headers.has("X-Agent-Machine-ID"));
  EXPECT_FALSE(got[0].headers.has("X-Agent-Key"));
  EXPECT_EQ(got[1].headers.get("X-API-Key"), "install-key");
  EXPECT_EQ(got[1].headers.get("X-Agent-Hostname"), "db1");
  EXPECT_EQ(got[1].headers.get("X-Agent-Machine-ID"), "m-1");
  EXPECT_EQ(got[1].headers.get("X-Agent-Key"), "plm-agent-0123");
  EXPECT_EQ(got[1].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, "{}");
}

TEST(Post, StatusAndBodyRules) {
  struct Case {
    const char* what;
    Answer answer;
    // Whether post is given a decoder; without one the body of a good answer is ignored.
    bool decode;
    std::string error;  // empty: success
    std::string decoded;
  } cases[] = {
      {"200 with a body to decode", {200, R"({"a":1})"}, true, "", R"({"a":1})"},
      {"200 empty, nothing to decode into", {200, ""}, false, ""},
      {"200 empty, decoding fails", {200, ""}, true, "decode: empty body"},
      {"302 counts as an answer", {302, "moved"}, true, "", "moved"},
      {"500 reports the status only", {500, "db down"}, true, "request /api/v1/agent/x: HTTP 500"},
      {"403 of a paused agent", {403, R"({"accepted":false})"}, false, "request /api/v1/agent/x: HTTP 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console({c.answer});
    auto a = testAgent(console.url());
    std::string seen;
    bool called = false;
    // Records what it was given and fails on an empty body, so a row can tell that the decoder's
    // error comes back from post as it is, without the "request" prefix.
    bodyDecoder decode = [&](std::string_view body) -> Status {
      called = true;
      seen = std::string(body);
      if (body.empty()) return Error("decode: empty body");
      return Status();
    };
    // A default bodyDecoder holds no function and tests false, which makes post skip the decoding.
    Status st = post(*a, "/api/v1/agent/x", "{}", c.decode ? decode : bodyDecoder{});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      if (c.decode) {
        EXPECT_EQ(seen, c.decoded);
      }
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      // The row with an empty 200 expects an error as well, but that one comes from the decoder,
      // which must have been called there.
      if (c.answer.status >= 400) {
        EXPECT_FALSE(called) << "an error answer's body was read";
      }
    }
  }
}

TEST(Post, TransportFailureNamesThePath) {
  auto a = testAgent(deadAddress());
  Status st = post(*a, "/api/v1/agent/resume", "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("request /api/v1/agent/resume: http client: POST", 0), 0u)
      << st.error().message();
  // The path added to the message must leave the failure recognisable to code that decides about
  // retrying.
  EXPECT_TRUE(isRetryableTransportError(st.error()));
}

TEST(NewRequest, CarriesItsOwnDeadline) {
  // Nothing is sent in this test; the address merely fills the url.
  auto a = testAgent("http://127.0.0.1:1");
  auto r = newRequest(*a, s(30), "POST", "http://127.0.0.1:1/x", "{}");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ctx.has_deadline());
  EXPECT_LE(r->ctx.remaining(), s(30));
  // The lower bound leaves ten seconds for a slow machine between building the request and this
  // line.
  EXPECT_GT(r->ctx.remaining(), s(20));
  r->cancel();
  // Cancelling ends the context at once, long before its 30 seconds are over.
  EXPECT_TRUE(r->ctx.done());

  auto [parent, cancel] = Context::background().with_cancel();
  auto child = newRequestWithParent(*a, parent, s(30), "GET", "http://127.0.0.1:1/x");
  ASSERT_TRUE(child.ok());
  cancel();
  EXPECT_TRUE(child->ctx.done()) << "cancelling the parent ends the request";

  // A space cannot be part of an HTTP method, so no request is built and there is no cancel for
  // the test to call.
  auto bad = newRequest(*a, s(30), "PO ST", "http://127.0.0.1:1/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(new request: invalid method "PO ST")");
}

TEST(ReadMachineID, FirstReadableNonBlankFileWins) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("machine-id-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = [&](const char* name, const char* content) {
    const std::string p = (dir / name).string();
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before the path is returned.
    std::ofstream(p) << content;
    return p;
  };
  const std::string blank = file("blank", " \n\t\n");
  // Spaces and a line end around the id check that it is trimmed.
  const std::string id = file("id", "  4c4c4544004d3510804ec4c04f4b3332\n");
  const std::string other = file("other", "second\n");
  // Named but never created, so reading it fails and the search moves on to the next path, as it
  // does for the directory in the last row.
  const std::string missing = (dir / "missing").string();
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {"first file", {id, other}, "4c4c4544004d3510804ec4c04f4b3332"},
      {"blank first file", {blank, other}, "second"},
      {"missing first file", {missing, other}, "second"},
      {"nothing usable", {missing, blank}, ""},
      {"a directory is no file", {dir.string(), other}, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT lets the loop go on after a mismatch, so the directory is still removed at the end.
    EXPECT_EQ(readMachineID(c.paths), c.want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellomar::agent::link
