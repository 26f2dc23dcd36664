// AlertStore: a tenant's alert channels (where alerts go), rules (what
// raises them) and history (every alert raised). The contract every store
// keeps is in store.hpp.
//
// The credentials of a channel (webhook URL, webhook secret, SMTP password,
// PagerDuty routing key) are secret-box texts bound to the channel's tenant
// and column. Only getAlertChannel, which delivery and the page's edits
// use, opens them; the list carries the URL's origin for display and
// whether a key is set, never the values. A value written before sealing
// existed has no sealed prefix and is read as it stands; it is sealed the
// next time its channel is written.
//
// Empty and NULL are one state: empty texts, a zero port and a zero
// threshold are written as NULL and read back as empty and 0; an empty
// preset is written and read as "generic".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::auth {
class SecretBox;
}

namespace pellomar::authifadapter {

// insertAlertRule / updateAlertRule: the channel exists but belongs to
// another tenant. Nothing was written.
inline constexpr Sentinel ErrAlertChannelOfAnotherTenant{"alert rule: channel belongs to another tenant",
                                                         Code::PermissionDenied};

struct alertChannel {
  int64_t ID = 0;
  UUID TenantID;
  std::string Name;
  std::string Type;  // "webhook" or "email"
  bool Enabled = true;
  std::string WebhookURL;     // in the clear only from getAlertChannel
  std::string WebhookSecret;  // in the clear only from getAlertChannel
  std::string WebhookPreset = "generic";
  std::string SMTPHost;
  int SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;  // in the clear only from getAlertChannel
  std::string SMTPFrom;
  std::string SMTPTo;  // comma-separated
  bool SMTPTLS = true;
  std::string PagerDutyRoutingKey;  // in the clear only from getAlertChannel
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  // Filled by every read.
  bool HasWebhookSecret = false;
  bool HasRoutingKey = false;
  std::string WebhookURLDisplay;  // urlDisplay of the stored URL; empty when none
};

struct alertRule {
  int64_t ID = 0;
  UUID TenantID;
  std::string Name;
  std::string RuleType;
  int64_t ChannelID = 0;
  std::string ChannelName;  // read only; "—" when the channel row is gone
  bool Enabled = true;
  int ThresholdMinutes = 0;  // 0: none
  int CooldownMinutes = 60;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

struct alertHistoryEntry {
  int64_t ID = 0;
  int64_t RuleID = 0;
  int64_t ChannelID = 0;
  std::string RuleType;
  std::string ObjectRef;
  std::string Severity;
  std::string Message;
  bool Delivered = false;
  std::string Error;
  TimePoint FiredAt{};
  int RetryCount = 0;
  std::string DeliveryState;
};

// The history rows insertAlertHistoryFull writes.
struct alertHistoryRow {
  UUID TenantID;
  int64_t RuleID = 0;
  int64_t ChannelID = 0;
  std::string RuleType;
  std::string ObjectRef;
  std::string Severity = "warning";
  std::string Message;
  bool Delivered = false;
  std::string Error;  // empty: NULL
  int RetryCount = 0;
  std::string DeliveryState = "delivered";
};

class AlertStore {
 public:
  explicit AlertStore(pg::Pool pool) : pool_(pool) {}

  // The tenant's channels, created_at ascending, credentials not opened.
  Result<std::vector<alertChannel>> listAlertChannels(const Context& ctx, const auth::SecretBox& box,
                                                      const UUID& tenant) const;
  // The channel `id` of `tenant` with its credentials opened; pg::ErrNoRows
  // when there is none. A sealed value that does not open is an error.
  Result<alertChannel> getAlertChannel(const Context& ctx, const auth::SecretBox& box, int64_t id,
                                       const UUID& tenant) const;
  // Seals and inserts; the new id. ID, the times and the Has/Display fields
  // are ignored.
  Result<int64_t> insertAlertChannel(const Context& ctx, const auth::SecretBox& box, const alertChannel& c) const;
  // Writes every setting of the row (c.ID, c.TenantID) as the record holds
  // it, sealed; a missing row changes nothing and is no error.
  Status updateAlertChannel(const Context& ctx, const auth::SecretBox& box, const alertChannel& c) const;

  // The tenant's rules, disabled ones included, created_at ascending.
  Result<std::vector<alertRule>> listAlertRules(const Context& ctx, const UUID& tenant) const;
  // ErrAlertChannelOfAnotherTenant when r.ChannelID is another tenant's
  // channel; an id that names no channel fails on the foreign key.
  Result<int64_t> insertAlertRule(const Context& ctx, const alertRule& r) const;
  // As insertAlertRule for the channel; a missing row is no error.
  Status updateAlertRule(const Context& ctx, const alertRule& r) const;

  // The tenant's newest history rows; a limit of 0 or less means 100.
  Result<std::vector<alertHistoryEntry>> listAlertHistory(const Context& ctx, const UUID& tenant, int64_t limit) const;
  Status insertAlertHistoryFull(const Context& ctx, const alertHistoryRow& h) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
