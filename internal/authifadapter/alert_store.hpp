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
// deleteAlertChannel, updateAlertRule, deleteAlertRule: the tenant has no
// such row (it may be another tenant's). Nothing was written.
inline constexpr Sentinel ErrAlertChannelNotFound{"alert channel not found", Code::NotFound};
inline constexpr Sentinel ErrAlertRuleNotFound{"alert rule not found", Code::NotFound};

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

// One entry of the retry queue.
struct pendingDelivery {
  int64_t ID = 0;
  UUID TenantID;
  int64_t RuleID = 0;
  int64_t ChannelID = 0;
  std::string RuleType;
  std::string ObjectRef;
  std::string Subject;
  std::string Message;
  int Attempts = 0;
  TimePoint NextRetryAt{};
  TimePoint ExpiresAt{};
};

// The wait before the next attempt once `attempts` (at least 1) have
// failed: 5 minutes doubled per attempt, at most 60 minutes.
Duration alertBackoff(int attempts);
// How long a queued alert is retried before it is given up.
inline constexpr Duration kAlertRetryWindow = base::kMinute * 60 * 24;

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
  // Deletes the channel `id` of `tenant` with its rules, history, cooldowns
  // and queued deliveries; ErrAlertChannelNotFound when the tenant has no
  // such channel.
  Status deleteAlertChannel(const Context& ctx, int64_t id, const UUID& tenant) const;

  // The tenant's rules, disabled ones included, created_at ascending.
  Result<std::vector<alertRule>> listAlertRules(const Context& ctx, const UUID& tenant) const;
  // ErrAlertChannelOfAnotherTenant when r.ChannelID is another tenant's
  // channel; an id that names no channel fails on the foreign key.
  Result<int64_t> insertAlertRule(const Context& ctx, const alertRule& r) const;
  // As insertAlertRule for the channel; ErrAlertRuleNotFound when the
  // tenant has no rule r.ID.
  Status updateAlertRule(const Context& ctx, const alertRule& r) const;
  // As deleteAlertChannel, for the rule `id` and what hangs on it
  // (ErrAlertRuleNotFound).
  Status deleteAlertRule(const Context& ctx, int64_t id, const UUID& tenant) const;

  // The tenant's newest history rows; a limit of 0 or less means 100.
  Result<std::vector<alertHistoryEntry>> listAlertHistory(const Context& ctx, const UUID& tenant, int64_t limit) const;
  Status insertAlertHistoryFull(const Context& ctx, const alertHistoryRow& h) const;

  // Cooldowns and the retry queue of one alert, keyed by tenant, rule and
  // object. Every time is the caller's `now`, so that one clock decides.
  Result<bool> isCooldownActive(const Context& ctx, const UUID& tenant, int64_t rule, std::string_view object,
                                TimePoint now) const;
  Result<bool> hasPendingDelivery(const Context& ctx, const UUID& tenant, int64_t rule, std::string_view object) const;
  // The cooldown ends `minutes` after now (a zero or negative count: at
  // once or before); an existing one is moved.
  Status setCooldown(const Context& ctx, const UUID& tenant, int64_t rule, std::string_view object, int minutes,
                     TimePoint now) const;
  // Queues the alert after its first failed attempt, due after
  // alertBackoff(1) and given up after kAlertRetryWindow; an entry already
  // queued for the key is left as it is.
  Status upsertPendingDelivery(const Context& ctx, const UUID& tenant, const alertRule& rule, int64_t channel,
                               std::string_view object, std::string_view subject, std::string_view message,
                               TimePoint now) const;
  // Due entries of all tenants, the most overdue first, at most `limit`.
  // An entry of a disabled channel is left out until it expires, so that
  // such entries cannot hold back those of working channels.
  Result<std::vector<pendingDelivery>> listDuePendingDeliveries(const Context& ctx, int64_t limit, TimePoint now) const;
  Status updatePendingDeliveryBackoff(const Context& ctx, int64_t id, int attempts, TimePoint now) const;
  Status deletePendingDelivery(const Context& ctx, int64_t id) const;
  // The rule's current cooldown; pg::ErrNoRows when the rule is gone.
  Result<int> ruleCooldownMinutes(const Context& ctx, int64_t rule) const;
  // Deletes the cooldowns that ended before now.
  Status cleanupExpiredCooldowns(const Context& ctx, TimePoint now) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
