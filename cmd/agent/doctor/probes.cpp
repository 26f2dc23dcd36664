// The doctor's default probes: the only places where its checks touch the
// host, the database and the console.
#include <sys/statvfs.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/doctor/doctor.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/http/file_server.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::doctor {

namespace http = platform::http;
namespace proc = platform::proc;
namespace text = platform::text;

namespace {

// Needed because the TLS probe is given no context by its caller and has to set its own deadline.
constexpr Duration kTLSLimit = platform::base::seconds(10);

// The client's failure: "<prefix>: <run error>: <standard error, trimmed,
// cut to its last 300 bytes>".
Error clientFailure(std::string_view prefix, const dbclient::CapturedRun& run) {
  return errorf("%s: %w: %s", prefix, run.status.error(), dbclient::cutToTail(text::trim_space(run.err), 300));
}

// An error result here means psql was not found. A psql that ran and failed still comes back as a
// value, so callers must check run.status as well before using the output.
Result<dbclient::CapturedRun> runPsql(const Context& ctx, const dbclient::ToolEnvironment& env,
                                      std::vector<std::string> extra) {
  PLM_ASSIGN_OR_RETURN(std::string psql, dbclient::lookPath(env, "psql"));
  proc::Command cmd;
  cmd.argv = {psql};
  for (auto& a : psqlArgs(env, "")) cmd.argv.push_back(std::move(a));
  for (auto& a : extra) cmd.argv.push_back(std::move(a));
  cmd.env = env.childEnvironment();
  return dbclient::runCaptured(ctx, std::move(cmd));
}

// A plain client: no agent headers, no redirects, the system's roots.
http::Client& probeClient() {
  // Built on first use and shared by the three console probes; the language makes that first
  // construction thread-safe.
  static http::Client client;
  return client;
}

// The parsed view points into serverURL, so it is copied into an owning url that callers may keep
// and edit. A scheme is required, and "console:8443" parses with "console" as its scheme, which
// the TLS probe then refuses by name.
Result<boost::urls::url> parseServerURL(const std::string& serverURL) {
  auto u = boost::urls::parse_uri(serverURL);
  if (!u) return errorf("parse server URL: %s", u.error().message());
  return boost::urls::url(*u);
}

Status defaultTLSProbe(const std::string& serverURL) {
  PLM_ASSIGN_OR_RETURN(boost::urls::url u, parseServerURL(serverURL));
  const std::string scheme(u.scheme());
  if (scheme != "https") return errorf("server URL must use https, got %q", scheme);
  const std::string host(u.host_address());
  if (host.empty()) return Error("server URL host missing");
  const std::string port = u.has_port() ? std::string(u.port()) : "443";
  // host_address() gives an IPv6 address without its brackets, and a colon in the host can only
  // mean such an address. The brackets are put back so the port stays separable: ::1 with port
  // 8443 becomes [::1]:8443.
  const std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  // A request to the host's root: an answer of any status means the
  // handshake, with the certificate verified for that host, succeeded.
  auto [ctx, cancel] = Context::background().with_timeout(kTLSLimit);
  http::ClientRequest req;
  req.method = "HEAD";
  req.url = "https://" + address + "/";
  auto resp = probeClient().send(ctx, req, 0);
  cancel.cancel();
  // With a body limit of 0, a server that sends a body anyway ends in ErrResponseTooLarge. The
  // handshake was complete by then, so that error counts as success.
  if (!resp.ok() && !resp.error().is(http::ErrResponseTooLarge)) {
    return errorf("TLS handshake failed: %w", resp.error());
  }
  return {};
}

Status defaultHTTPProbe(const Context& ctx, const std::string& serverURL) {
  PLM_ASSIGN_OR_RETURN(boost::urls::url u, parseServerURL(serverURL));
  // The console's health route, on the host of the URL (a path prefix is
  // dropped).
  u.set_encoded_path("/health");
  // The query and fragment belong to the configured URL, not to the health route: /app?x=1#top
  // ends up as plain /health.
  u.remove_query();
  u.remove_fragment();
  http::ClientRequest req;
  req.url = std::string(u.buffer());
  PLM_ASSIGN_OR_RETURN(http::ClientResponse resp, probeClient().send(ctx, req, 64 << 10));
  // Redirects are not followed, so a 302 arrives here as it is and fails the probe with "HTTP
  // 302".
  if (resp.status < 200 || resp.status > 299) return errorf("HTTP %d", resp.status);
  return {};
}

// The status is not looked at, since an error page carries a usable Date header too. That header
// has whole seconds only, so a comparison with the local clock cannot be finer than that.
Result<TimePoint> defaultServerTime(const Context& ctx, const std::string& serverURL) {
  http::ClientRequest req;
  req.method = "HEAD";
  req.url = serverURL;
  PLM_ASSIGN_OR_RETURN(http::ClientResponse resp, probeClient().send(ctx, req, 0));
  const std::string_view date = text::trim_space(resp.headers.get("Date"));
  if (date.empty()) return Error("console response has no Date header");
  auto t = http::parse_http_date(date);
  if (!t) return errorf("parse Date header %q: not an HTTP date", date);
  return *t;
}

Result<int64_t> statfsFreeBytes(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return errorf("statfs %s: %s", path, platform::base::errno_text(errno));
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_bsize);
}

}  // namespace

doctorDeps defaultDoctorDeps(const dbclient::ToolEnvironment& env, int64_t lastBackupBytesFlag,
                             const std::string& diskPath) {
  doctorDeps d;
  // These functions hold env by reference, so env must outlive the returned doctorDeps. The SQL
  // shows that the server answers and that the role may create a temporary table; such a table is
  // private to the session, so nothing stays behind even if the DROP is not reached.
  d.dbProbe = [&env](const Context& ctx) -> Status {
    PLM_ASSIGN_OR_RETURN(dbclient::CapturedRun run,
                         runPsql(ctx, env,
                                 {"-c",
                                  "SELECT 1; CREATE TEMP TABLE pellomar_agent_doctor_probe(id int); DROP TABLE "
                                  "pellomar_agent_doctor_probe;"}));
    if (!run.status.ok()) return clientFailure("psql SELECT/CREATE TABLE probe failed", run);
    return {};
  };
  d.tlsProbe = defaultTLSProbe;
  d.httpProbe = defaultHTTPProbe;
  d.freeBytes = statfsFreeBytes;
  d.lastBackupBytes = [&env, lastBackupBytesFlag, diskPath]() -> Result<int64_t> {
    // A flag of zero or less counts as not given, and the size is then looked up under diskPath
    // each time the probe is called.
    if (lastBackupBytesFlag > 0) return lastBackupBytesFlag;
    return detectLastBackupBytes(diskPath, env.lookup());
  };
  d.toolVersion = [&env](const Context& ctx, const std::string& tool) -> Result<std::string> {
    PLM_ASSIGN_OR_RETURN(std::string path, dbclient::lookPath(env, tool));
    proc::Command cmd;
    cmd.argv = {path, "--version"};
    cmd.env = env.childEnvironment();
    dbclient::CapturedRun run = dbclient::runCaptured(ctx, std::move(cmd));
    // Both streams are joined, so a version printed on either one is found, and a failed run
    // reports the same text cut to its last 200 bytes.
    const std::string captured(text::trim_space(run.out + run.err));
    if (!run.status.ok())
      return errorf("%s --version: %w: %s", tool, run.status.error(), dbclient::cutToTail(captured, 200));
    return captured;
  };
  d.serverTime = defaultServerTime;
  d.pgQuery = [&env](const Context& ctx, const std::string& sql) -> Result<std::string> {
    // -A and -t drop the column padding, header and row count, so a single value comes back bare.
    // A query without rows gives an empty string, not an error.
    PLM_ASSIGN_OR_RETURN(dbclient::CapturedRun run, runPsql(ctx, env, {"-A", "-t", "-c", sql}));
    if (!run.status.ok()) return clientFailure("psql query failed", run);
    return std::string(text::trim_space(run.out));
  };
  return d;
}

}  // namespace pellomar::agent::doctor
