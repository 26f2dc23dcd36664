// Audit forwarding: the worker that carries every new audit entry of a
// tenant to each enabled export target of that tenant, at least once and
// in order, and the syslog and webhook forms of one entry.
//
// Progress lives in the database only: a target's watermark passes an entry
// after that entry went through, so a failing entry holds the target there
// and is tried again every cycle. The watermark statement never lowers it,
// so two nodes forwarding during a leader change at worst send an entry
// twice.
#include "internal/api/audit/audit_export.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/api/audit/audit_routes.hpp"
#include "internal/api/core/egress.hpp"
#include "internal/auditchain/export.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/audit_export_store.hpp"
#include "internal/egress/guard.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/periodic.hpp"
#include "internal/platform/base/retry.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

namespace {

using authifadapter::auditExportTarget;

constexpr Duration kFirstCycleDelay = base::seconds(30);
constexpr Duration kCycleInterval = base::seconds(30);
// Limits one target's share of a cycle. A target 1,200 entries behind needs at least three cycles
// to catch up: 500, 500 and 200.
constexpr int64_t kEntriesPerCycle = 500;
constexpr int kSyslogTries = 3;
constexpr Duration kSyslogWaits[] = {base::seconds(1), base::seconds(2)};
// Three tries have two gaps between them, so changing the number of tries without changing the
// list of waits stops the build.
static_assert(std::size(kSyslogWaits) == kSyslogTries - 1);
constexpr int kSyslogPRI = 110;  // facility 13 (log audit) * 8 + severity 6 (informational)
constexpr std::string_view kSyslogSDID = "pellomar@61173";
// RFC 5424 allows a MSGID of at most 32 characters.
constexpr size_t kMSGIDMax = 32;
// exportFailureShown compares these three texts whole. A failure must carry one of them unchanged
// to reach the tenant; with a prefix or wrapped in another error it would show as the general
// cause.
constexpr std::string_view kURLUnreadable = "webhook URL cannot be read";
constexpr std::string_view kKeyUnreadable = "webhook key cannot be read";
constexpr std::string_view kSyslogUnconfigured = "syslog host/port not configured";

// "2024-05-06T07:08:09.012300Z": UTC, exactly six fraction digits.
std::string syslogTimestamp(TimePoint t) {
  // Flooring to the second keeps the fraction between 0 and 999999, also for times before 1970.
  // With 12,300 microseconds the padded format gives ".012300".
  const auto micros = std::chrono::floor<std::chrono::microseconds>(t - std::chrono::floor<std::chrono::seconds>(t));
  std::string out = platform::text::format_rfc3339(t);
  // Inserts before the last character, which must be the closing "Z", so the time has to come back
  // in UTC.
  out.insert(out.size() - 1, strf(".%06d", micros.count()));
  return out;
}

// A stream socket may take only part of the data, so the loop sends the rest until nothing is
// left. MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
// that would end the process.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // A signal interrupted the call before any byte was taken, so the same data is sent again.
      if (errno == EINTR) continue;
      return errorf("write: %s", base::errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

}  // namespace

// Applying it twice changes nothing, because the general cause is itself in the list. That matters
// since forwardAuditExportTarget applies it before storing an error and the page applies it again
// when reading one.
std::string exportFailureShown(std::string_view text) {
  if (text.empty()) return {};
  for (std::string_view own : {kURLUnreadable, kKeyUnreadable, kSyslogUnconfigured, kExportFailureCause}) {
    if (text == own) return std::string(text);
  }
  return std::string(kExportFailureCause);
}

std::string syslogSDValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // Unescaped, a quote would end the value early. For example a"b] becomes a\"b\].
    if (c == '\\' || c == '"' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string syslogMSGID(std::string_view action) {
  if (action.empty()) return "-";
  // Cuts at 32 bytes, possibly inside a multi-byte character. That leaves no broken text, because
  // the loop replaces each non-ASCII byte by itself: a UTF-8 "ä" becomes two underscores.
  std::string out(action.substr(0, kMSGIDMax));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Space (32) is outside the range too, since a space would end the header field.
    if (u < 33 || u > 126) c = '_';
  }
  return out;
}

std::string syslogHostname() {
  char buf[256] = {};
  // The buffer starts zeroed and its last byte is withheld from gethostname, so even a name that
  // was cut short stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string(kSyslogAppName);
  return buf;
}

// The lone "-" in the header stands for the absent process id. The entry hash travels along so
// that a receiver can match the line to its place in the chain.
std::string formatSyslogRFC5424(std::string_view hostname, std::string_view appName, std::string_view tenant,
                                const auditchain::auditLogEntry& e) {
  const std::string sd = strf("[%s action=\"%s\" tenant=\"%s\" entry_hash=\"%s\"]", kSyslogSDID,
                              syslogSDValue(e.Action), syslogSDValue(tenant), syslogSDValue(e.EntryHash));
  const std::string msg = strf("id=%d action=%s actor=%s", e.ID, e.Action, auditchain::actorDisplay(e.Actor));
  return strf("<%d>1 %s %s %s - %s %s %s", kSyslogPRI, syslogTimestamp(e.CreatedAt), hostname, appName,
              syslogMSGID(e.Action), sd, msg);
}

Status writeSyslogOnce(const Context& ctx, const egress::Guard* guard, std::string_view network,
                       std::string_view address, std::string_view line) {
  PLM_ASSIGN_OR_RETURN(egress::Conn conn, egress::Dial(guard, ctx, network, address));
  // Turns the time left in the context into the socket's send timeout, so a peer that stops
  // reading cannot block the worker forever. With 2.5 s left, tv_sec is 2 and tv_usec 500000.
  if (network == "tcp" && ctx.has_deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(ctx.remaining());
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    // A timeout of zero means no timeout at all to the socket, so a remainder below one
    // microsecond is raised to one.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // One datagram is one syslog message. A second send would arrive as a separate message, so a
  // short send is an error rather than something to continue.
  if (network == "udp") {
    const ssize_t n = ::send(conn.fd(), line.data(), line.size(), MSG_NOSIGNAL);
    if (n < 0) return errorf("write: %s", base::errno_text(errno));
    if (static_cast<size_t>(n) != line.size()) return errorf("write: short datagram (%d of %d bytes)", n, line.size());
    return Status();
  }
  return writeAll(conn.fd(), line);
}

Status sendSyslog(const Context& ctx, const egress::Guard* guard, std::string_view protocol, std::string_view host,
                  int port, std::string_view line, const Clock& clock) {
  // Checked before the retry loop: waiting cannot fix a missing setting, and the text must stay
  // free of the "attempts failed" prefix for exportFailureShown to recognise it.
  if (host.empty() || port <= 0) return Error(std::string(kSyslogUnconfigured));
  const std::string address = strf("%s:%d", host, port);
  // Each try opens a new connection and sends the whole line again. Only the third failure gets
  // the count put before its cause; the waits add at most 3 s to the time the tries take.
  return base::retry_with_waits(ctx, clock, kSyslogWaits, [&](int attempt) -> Status {
    Status st = writeSyslogOnce(ctx, guard, protocol, address, line);
    if (!st.ok() && attempt == kSyslogTries) return errorf("all %d attempts failed: %w", kSyslogTries, st.error());
    return st;
  });
}

// entry_id and entry_hash let a receiver spot an entry it already has, since forwarding may
// deliver one twice.
webhookPayload auditExportWebhookBody(std::string_view tenant, const auditchain::auditLogEntry& e) {
  webhookPayload p;
  p["action"] = webhookValue(e.Action);
  p["actor"] = webhookValue(auditchain::actorDisplay(e.Actor));
  p["actor_email"] = webhookValue(e.ActorEmail);
  p["created_at"] = webhookValue(platform::text::format_rfc3339(e.CreatedAt));
  // Details already holds JSON text, so it goes in raw instead of being quoted as a string. Empty
  // text is not valid JSON and therefore gets the default value.
  p["details"] = e.Details.empty() ? webhookValue() : webhookValue::raw(e.Details);
  p["entry_hash"] = webhookValue(e.EntryHash);
  p["entry_id"] = webhookValue(static_cast<int64_t>(e.ID));
  p["event"] = webhookValue("audit");
  p["ip_address"] = webhookValue(e.IPAddress);
  p["source"] = webhookValue("pellomar-enterprise");
  p["tenant_id"] = webhookValue(std::string(tenant));
  return p;
}

// --- The worker ---

void AuditRoutes::StartAuditExportWorker(Context ctx) {
  // The derived context ends with the caller's or through exportStop_, which the destructor uses.
  // Start the worker once: a second call would overwrite exportStop_, and the first worker could
  // no longer be cancelled from here.
  auto [wctx, cancel] = ctx.with_cancel();
  exportStop_ = cancel;
  base::PeriodicOptions opts;
  opts.first_delay = kFirstCycleDelay;
  opts.interval = kCycleInterval;
  opts.interval_from_first_cycle = true;
  exportWorker_ =
      base::start_periodic(wctx, core_.clock(), opts, {}, [this](const Context& c) { runAuditExportWorker(c); });
}

// One cycle. Leadership is asked anew each time, so a node that gains it starts forwarding at its
// next cycle without a restart. Nothing is carried over in memory; a cycle that ends early is made
// up by the next one. Targets are served one after another, so a slow one delays those behind it.
void AuditRoutes::runAuditExportWorker(const Context& ctx) {
  if (!core_.isLeader()) return;
  auto box = core_.secretBox();
  if (!box.ok()) {
    log::printf("[audit-export] list targets: %v", box.error());
    return;
  }
  auto targets = core_.svc().auditExport().listEnabledAuditExportTargets(ctx, **box);
  if (!targets.ok()) {
    log::printf("[audit-export] list targets: %v", targets.error());
    return;
  }
  for (const auditExportTarget& t : *targets) {
    // The history grows only when a delivery was recorded, so without a new row there is nothing
    // to prune.
    if (!forwardAuditExportTarget(ctx, t)) continue;
    if (Status st =
            core_.svc().auditExport().pruneAuditExportDeliveries(ctx, t.ID, authifadapter::kAuditExportDeliveriesKept);
        !st.ok()) {
      log::printf("[audit-export] prune deliveries (target %d): %v", t.ID, st.error());
    }
  }
}

// Returns whether at least one history row was written, not whether anything was delivered: a
// failed send that was recorded also gives true.
bool AuditRoutes::forwardAuditExportTarget(const Context& ctx, const auditExportTarget& t) {
  const auto& store = core_.svc().auditExport();
  auto entries = store.listAuditEntriesAfter(ctx, t.TenantID, t.LastEntryID, kEntriesPerCycle);
  if (!entries.ok()) {
    log::printf("[audit-export] list entries (target %d): %v", t.ID, entries.error());
    return false;
  }
  bool recorded = false;
  for (const auditchain::auditLogEntry& e : *entries) {
    Status sent = deliverAuditExport(ctx, t, e);
    // The error text may contain the webhook URL, so it is redacted before it is used in the log
    // or the history.
    const std::string errText = sent.ok() ? std::string() : authifadapter::redactURL(sent.error().message());
    // The attempt count is 1 on each call: an entry that is held back is recorded anew in each
    // cycle. The tries inside sendSyslog are not counted here.
    Status rec = store.insertAuditExportDelivery(
        ctx, t.TenantID, t.ID, e.ID, sent.ok() ? "delivered" : "failed", exportFailureShown(errText), 1,
        sent.ok() ? std::optional<TimePoint>(core_.clock().now()) : std::nullopt);
    // A failed history insert is only logged; it neither holds back the watermark nor stops the
    // entries that follow.
    if (rec.ok()) {
      recorded = true;
    } else {
      log::printf("[audit-export] insert delivery (target %d, entry %d): %v", t.ID, e.ID, rec.error());
    }
    if (!sent.ok()) {
      log::printf("[audit-export] deliver (target %d, entry %d): %s", t.ID, e.ID, errText);
      // Stopping here keeps the order. If 11 goes through and 12 fails, the watermark stays at 11,
      // 13 is not sent, and the next cycle starts again with 12.
      break;
    }
    // A failure here does not stop the loop, because the next entry's advance also covers this
    // one. If none succeeds, the next cycle sends these entries again.
    if (Status w = store.advanceAuditExportWatermark(ctx, t.ID, e.ID); !w.ok()) {
      log::printf("[audit-export] advance watermark (target %d): %v", t.ID, w.error());
    }
  }
  return recorded;
}

Status AuditRoutes::deliverAuditExport(const Context& ctx, const auditExportTarget& t,
                                       const auditchain::auditLogEntry& e) {
  // The guard records a refusal for the tenant named here.
  const Context tctx = ctx.with_value(egressTenantKey, t.TenantID);
  // The worker and the test action both come through here, so a test uses the same formats, guard
  // and retries as a real entry.
  const std::string tenant = t.TenantID.str();
  if (t.Type == "syslog") {
    const std::string line = formatSyslogRFC5424(syslogHostname(), kSyslogAppName, tenant, e);
    return sendSyslog(tctx, core_.egress(), t.SyslogProtocol, t.SyslogHost, t.SyslogPort, line, *retryClock_);
  }
  if (t.Type == "webhook") {
    // Values the secret box could not open (another key file) are empty: a
    // body must then not go out unsigned, nor to no address.
    if (t.WebhookURL.empty()) return Error(std::string(kURLUnreadable));
    // Tells a key that could not be opened from a target that never had one; the latter goes on
    // with an empty key.
    if (t.HasWebhookSecret && t.WebhookSecret.empty()) return Error(std::string(kKeyUnreadable));
    return sendWebhook(tctx, core_.egress(), t.WebhookURL, t.WebhookSecret, auditExportWebhookBody(tenant, e),
                       *retryClock_);
  }
  // A type that matches neither branch is a failed delivery like others, so the worker holds the
  // target at that entry.
  return errorf("unknown target type: %s", t.Type);
}

// Builds an entry that is in no chain: id 0, no actor and no hash, with an action name by which
// the receiver can recognise it. No history row is written and the watermark stays where it is.
Status AuditRoutes::testAuditExportTarget(const Context& ctx, const auditExportTarget& t) {
  auditchain::auditLogEntry e;
  e.ID = 0;
  e.CreatedAt = core_.clock().now();
  e.Action = std::string(kAuditExportTestAction);
  e.Details = R"({"test":true})";
  return deliverAuditExport(ctx, t, e);
}

}  // namespace pellomar::api
