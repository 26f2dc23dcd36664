// AuditExportStore: the targets that a tenant's audit trail is forwarded to
// (syslog collectors and webhook receivers), the history of their
// deliveries, and the read of a tenant's audit entries above a target's
// watermark. The contract every store keeps is in store.hpp.
//
// A receiver URL often is itself the credential (a token in its path or
// query), so `webhook_url` is sealed like `webhook_secret`: both are
// secret-box texts bound to the target's tenant. Only the reads that
// forwarding and the test message use (getAuditExportTarget,
// listEnabledAuditExportTargets) open them; the page's list carries the
// URL's origin for display and whether a key is set, never the values.
//
// Empty texts and a zero port are written as NULL and read back as empty
// and 0. The watermark `last_entry_id` is written only by
// advanceAuditExportWatermark, which never moves it backwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auditchain/record.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::auth {
class SecretBox;
}

namespace pellomar::authifadapter {

struct auditExportTarget {
  int64_t ID = 0;
  UUID TenantID;
  std::string Name;
  std::string Type;  // "syslog" or "webhook"
  bool Enabled = true;
  std::string SyslogHost;
  int SyslogPort = 0;
  std::string SyslogProtocol;  // "udp", "tcp" or empty
  std::string WebhookURL;      // in the clear only from the opening reads
  std::string WebhookSecret;   // in the clear only from the opening reads
  int64_t LastEntryID = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  // Filled by every read.
  bool HasWebhookSecret = false;
  std::string WebhookURLDisplay;  // urlDisplay of the stored URL; empty when none
};

struct auditExportDelivery {
  int64_t ID = 0;
  int64_t TargetID = 0;
  std::string TargetName;  // "—" when the target row is gone
  int64_t AuditEntryID = 0;
  std::string Status;
  std::string Error;
  int Attempts = 0;
  std::optional<TimePoint> DeliveredAt;
  TimePoint CreatedAt{};
};

// Newest delivery rows a target keeps; older ones are pruned after a cycle.
inline constexpr int64_t kAuditExportDeliveriesKept = 1000;

// `text` with every URL in it cut to scheme, host and port: its user part,
// path, query and fragment each become "…". Error texts pass it before they
// are stored, shown or logged, since receiver URLs carry credentials.
std::string redactURL(std::string_view text);
// "scheme://host[:port]/…" of a URL, "…" when it has no "scheme://".
std::string urlDisplay(std::string_view url);

class AuditExportStore {
 public:
  explicit AuditExportStore(pg::Pool pool) : pool_(pool) {}

  // The tenant's targets, created_at ascending, webhook values not opened.
  Result<std::vector<auditExportTarget>> listAuditExportTargets(const Context& ctx, const auth::SecretBox& box,
                                                                const UUID& tenant) const;
  // Enabled targets of all tenants, id ascending, webhook values opened. A
  // value that does not open is left empty (its delivery then fails) and
  // the target is still listed, so one damaged row stops no other target.
  Result<std::vector<auditExportTarget>> listEnabledAuditExportTargets(const Context& ctx,
                                                                       const auth::SecretBox& box) const;
  // The target `id` of `tenant`, webhook values opened; pg::ErrNoRows when
  // there is none. A value that does not open is an error.
  Result<auditExportTarget> getAuditExportTarget(const Context& ctx, const auth::SecretBox& box, int64_t id,
                                                 const UUID& tenant) const;
  // Seals and inserts; the new id. ID, LastEntryID and the times are ignored.
  Result<int64_t> insertAuditExportTarget(const Context& ctx, const auth::SecretBox& box,
                                          const auditExportTarget& t) const;
  // Writes the configuration of the row (t.ID, t.TenantID); a missing row
  // changes nothing and is no error. A webhook target keeps its stored URL
  // when t.WebhookURL is empty and its stored key when t.WebhookSecret is
  // empty, unless `clearSecret`; a syslog target gets both set to NULL.
  Status updateAuditExportTarget(const Context& ctx, const auth::SecretBox& box, const auditExportTarget& t,
                                 bool clearSecret) const;
  // Deletes the row (id, tenant) with its deliveries; whether one was deleted.
  Result<bool> deleteAuditExportTarget(const Context& ctx, int64_t id, const UUID& tenant) const;

  Status insertAuditExportDelivery(const Context& ctx, const UUID& tenant, int64_t target, int64_t entry,
                                   std::string_view status, std::string_view error, int attempts,
                                   std::optional<TimePoint> deliveredAt) const;
  // The tenant's newest deliveries; a limit of 0 or less means 100.
  Result<std::vector<auditExportDelivery>> listAuditExportDeliveries(const Context& ctx, const UUID& tenant,
                                                                     int64_t limit) const;
  // Moves the target's watermark to `entry` unless it is already there or
  // beyond, so two nodes forwarding at once never set it back.
  Status advanceAuditExportWatermark(const Context& ctx, int64_t target, int64_t entry) const;
  // Deletes the target's delivery rows beyond its newest `keep`.
  Status pruneAuditExportDeliveries(const Context& ctx, int64_t target, int64_t keep) const;

  // The tenant's audit entries with an id above `after`, id ascending; at
  // most `limit` when it is positive.
  Result<std::vector<auditchain::auditLogEntry>> listAuditEntriesAfter(const Context& ctx, const UUID& tenant,
                                                                       int64_t after, int64_t limit) const;
  // All audit entries of the tenant.
  Result<int64_t> countAuditEntries(const Context& ctx, const UUID& tenant) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
