// Audit forwarding: the texts and transports that carry one audit entry to
// an export target — an RFC 5424 syslog line over UDP or TCP, or the JSON
// body of a signed webhook. The worker and the page that use them are
// methods of AuditRoutes.
//
// Every function is safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/core/webhook.hpp"
#include "internal/auditchain/record.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::egress {
class Guard;
}

namespace pellomar::api {

inline constexpr std::string_view kSyslogAppName = "pellomar-console";
inline constexpr std::string_view kAuditExportTestAction = "audit_export.target.test";

// `<110>1 TIMESTAMP HOSTNAME APP-NAME - MSGID [pellomar@61173 action="…"
// tenant="…" entry_hash="…"] id=… action=… actor=…`, without line end.
std::string formatSyslogRFC5424(std::string_view hostname, std::string_view appName, std::string_view tenant,
                                const auditchain::auditLogEntry& e);
// Backslash, double quote and "]" escaped for an SD parameter value.
std::string syslogSDValue(std::string_view v);
// The action as MSGID: at most its first 32 characters, each outside
// printable US-ASCII replaced by "_"; "-" when empty.
std::string syslogMSGID(std::string_view action);
// The machine's host name, "pellomar-console" when it has none.
std::string syslogHostname();

// Three tries of writeSyslogOnce with waits of 1 s and 2 s on `clock`;
// "syslog host/port not configured" at once without host or port.
Status sendSyslog(const Context& ctx, const egress::Guard* guard, std::string_view protocol, std::string_view host,
                  int port, std::string_view line, const Clock& clock = real_clock());
// One connection through the guard ("udp" or "tcp"), one write, closed.
Status writeSyslogOnce(const Context& ctx, const egress::Guard* guard, std::string_view network,
                       std::string_view address, std::string_view line);

// What the delivery history and a target's test record of a failure. How
// a delivery failed (refused, reset, an HTTP status, a peer that speaks
// another protocol) would tell the tenant which ports of the hosts the
// console reaches are open, loopback ones included; the cause goes to the
// console's log only.
inline constexpr std::string_view kExportFailureCause = "Ursache im Protokoll der Konsole";
// `text`, a failure's text or a stored history error, as the tenant reads
// it: a reason of the console's own (an unreadable URL or key, a target
// without host or port) as it stands, any other as kExportFailureCause;
// "" stays "".
std::string exportFailureShown(std::string_view text);

// The eleven members of the webhook body of entry `e` for tenant `tenant`.
webhookPayload auditExportWebhookBody(std::string_view tenant, const auditchain::auditLogEntry& e);

}  // namespace pellomar::api
