/*
 * Keeps alert channels, rules, history, cooldowns and the retry queue in SQL tables reached
 * through one pool. Channel credentials pass through sealChannel on the way in and readChannel on
 * the way out; both must name a column identically, because the name is part of what the sealed
 * text is bound to. Rule writes test the channel's tenant inside the writing statement itself. A
 * failed alert enters the queue through upsertPendingDelivery, comes back from
 * listDuePendingDeliveries when due, and is then pushed back by updatePendingDeliveryBackoff or
 * removed by deletePendingDelivery.
 */
#include "internal/authifadapter/alert_store.hpp"

#include <algorithm>
#include <optional>

#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/audit_export_store.hpp"
#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/value.hpp"

namespace pellomar::authifadapter {

namespace {

// The order here is the order of the scan in readChannel, so a column added, dropped or moved must
// change in both places. COALESCE turns NULL into the empty text, 0 or "generic", which lets the
// scan fill plain strings and integers.
constexpr std::string_view kChannelColumns =
    "id, tenant_id, name, type, enabled, COALESCE(webhook_url, ''), COALESCE(webhook_secret, ''), "
    "COALESCE(webhook_preset, 'generic'), COALESCE(smtp_host, ''), COALESCE(smtp_port, 0), COALESCE(smtp_user, ''), "
    "COALESCE(smtp_password, ''), COALESCE(smtp_from, ''), COALESCE(smtp_to, ''), smtp_tls, "
    "COALESCE(pagerduty_routing_key, ''), created_at, updated_at";

// The sealing context of a column: a value copied to another tenant's row
// or another column does not open.
std::string sealContext(std::string_view column, const UUID& tenant) {
  // For the SMTP password this gives "alert_channels.smtp_password:" followed by the tenant id.
  // Values already stored were sealed with this exact text, so changing the format would leave
  // them unable to open.
  return strf("alert_channels.%s:%s", column, tenant.str());
}

// Applied on insert and update, so this store does not write an empty preset; the COALESCE in
// kChannelColumns covers rows that hold NULL.
std::string presetOrGeneric(std::string_view preset) { return preset.empty() ? "generic" : std::string(preset); }

// An empty value comes back as no value at all and is bound as NULL, which is how a credential is
// cleared.
Result<std::optional<std::string>> seal(const auth::SecretBox& box, std::string_view value, std::string_view column,
                                        const UUID& tenant) {
  return sealIfSet(box, value, sealContext(column, tenant));
}

// A stored credential in usable form; text without the sealed prefix was
// written before sealing and is taken as it stands.
Result<std::string> open(const auth::SecretBox& box, std::string stored, std::string_view column,
                         const alertChannel& c) {
  // The empty test comes first because a NULL column is read as an empty text, which means no
  // credential and not a damaged one.
  if (stored.empty() || !auth::SecretBox::LooksSealed(stored)) return stored;
  // The context is built from the tenant of the row just read, so c.TenantID has to be scanned
  // before this call.
  auto opened = box.Open(stored, sealContext(column, c.TenantID));
  // The message names the column and the channel id so the bad row can be found; the stored text
  // is left out of it.
  if (!opened.ok()) return errorf("%s of alert channel %d: %w", column, c.ID, opened.error());
  return opened;
}

// The four credentials of a channel ready to be bound as parameters; one without a value is
// written as NULL.
struct sealedChannel {
  std::optional<std::string> url, secret, password, routingKey;
};

// Seals all four credentials before a statement is built. The first failure returns at once, so a
// row is not written with only some of them sealed.
Result<sealedChannel> sealChannel(const auth::SecretBox& box, const alertChannel& c) {
  sealedChannel s;
  PLM_ASSIGN_OR_RETURN(s.url, seal(box, c.WebhookURL, "webhook_url", c.TenantID));
  PLM_ASSIGN_OR_RETURN(s.secret, seal(box, c.WebhookSecret, "webhook_secret", c.TenantID));
  PLM_ASSIGN_OR_RETURN(s.password, seal(box, c.SMTPPassword, "smtp_password", c.TenantID));
  PLM_ASSIGN_OR_RETURN(s.routingKey, seal(box, c.PagerDutyRoutingKey, "pagerduty_routing_key", c.TenantID));
  return s;
}

// One row of kChannelColumns; with `openAll` the credentials are opened,
// else they are left empty and only the display fields are filled.
Result<alertChannel> readChannel(const pg::Row& row, const auth::SecretBox& box, bool openAll) {
  // The record is filled in two stages: first the plain columns and the Has flags, then either the
  // display URL alone or the opened credentials.
  alertChannel c;
  int32_t port = 0;
  std::string url, secret, password, routingKey;
  // Eighteen targets in the order of kChannelColumns. The credentials go into locals rather than
  // into the record, so a sealed text cannot reach a caller as if it were the value.
  PLM_TRY(row.scan(c.ID, c.TenantID, c.Name, c.Type, c.Enabled, url, secret, c.WebhookPreset, c.SMTPHost, port,
                   c.SMTPUser, password, c.SMTPFrom, c.SMTPTo, c.SMTPTLS, routingKey, c.CreatedAt, c.UpdatedAt));
  c.SMTPPort = port;
  // The flags come from the stored text before anything is opened, so they hold in both modes and
  // also for a credential that would not open.
  c.HasWebhookSecret = !secret.empty();
  c.HasRoutingKey = !routingKey.empty();
  if (!openAll) {
    // The origin sits inside the sealed URL, so even the list has to open this one credential; the
    // opened text goes to urlDisplay and is not put in WebhookURL.
    if (!url.empty()) {
      auto opened = open(box, std::move(url), "webhook_url", c);
      // A URL that does not open is replaced by an empty text here instead of returning the error,
      // so one unreadable channel does not take the whole list down.
      c.WebhookURLDisplay = urlDisplay(opened.ok() ? *opened : std::string());
    }
    return c;
  }
  // From here a failure to open is returned. A caller that asked for the credentials gets all of
  // them or an error, not a channel with a silent gap.
  PLM_ASSIGN_OR_RETURN(c.WebhookURL, open(box, std::move(url), "webhook_url", c));
  PLM_ASSIGN_OR_RETURN(c.WebhookSecret, open(box, std::move(secret), "webhook_secret", c));
  PLM_ASSIGN_OR_RETURN(c.SMTPPassword, open(box, std::move(password), "smtp_password", c));
  PLM_ASSIGN_OR_RETURN(c.PagerDutyRoutingKey, open(box, std::move(routingKey), "pagerduty_routing_key", c));
  if (!c.WebhookURL.empty()) c.WebhookURLDisplay = urlDisplay(c.WebhookURL);
  return c;
}

// Refuses a rule whose channel exists under another tenant. A channel id
// that names no row passes here and then fails on the foreign key.
constexpr std::string_view kForeignChannel =
    "foreign_channel AS (SELECT 1 FROM alert_channels WHERE id = $4 AND tenant_id <> $1)";

}  // namespace

// Needs the box although it returns no credentials, because readChannel opens the URL for its
// display form. The id breaks ties between channels created at the same moment, which keeps the
// order stable.
Result<std::vector<alertChannel>> AlertStore::listAlertChannels(const Context& ctx, const auth::SecretBox& box,
                                                                const UUID& tenant) const {
  // Built once, on the first call, and shared afterwards; that works because the text depends on
  // constants only and the tenant is a parameter.
  static const std::string sql =
      strf("SELECT %s FROM alert_channels WHERE tenant_id = $1 ORDER BY created_at ASC, id ASC", kChannelColumns);
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool_.query(ctx, sql, tenant.str()));
  std::vector<alertChannel> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    PLM_ASSIGN_OR_RETURN(alertChannel c, readChannel(row, box, /*openAll=*/false));
    out.push_back(std::move(c));
  }
  return out;
}

// The tenant is part of the WHERE clause, so another tenant's channel gives the same pg::ErrNoRows
// as an id that does not exist.
Result<alertChannel> AlertStore::getAlertChannel(const Context& ctx, const auth::SecretBox& box, int64_t id,
                                                 const UUID& tenant) const {
  static const std::string sql =
      strf("SELECT %s FROM alert_channels WHERE id = $1 AND tenant_id = $2", kChannelColumns);
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool_.query(ctx, sql, id, tenant.str()));
  if (rows.empty()) return Error(pg::ErrNoRows);
  return readChannel(rows[0], box, /*openAll=*/true);
}

// Sealing comes before the statement, so a failure there leaves the table untouched.
Result<int64_t> AlertStore::insertAlertChannel(const Context& ctx, const auth::SecretBox& box,
                                               const alertChannel& c) const {
  PLM_ASSIGN_OR_RETURN(sealedChannel s, sealChannel(box, c));
  // The arguments follow the column list one for one, $1 to $15. created_at and updated_at are not
  // listed and are left to the table.
  return pool_.query_value<int64_t>(
      ctx,
      "INSERT INTO alert_channels (tenant_id, name, type, enabled, webhook_url, webhook_secret, webhook_preset, "
      "smtp_host, smtp_port, smtp_user, smtp_password, smtp_from, smtp_to, smtp_tls, pagerduty_routing_key) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) RETURNING id",
      c.TenantID.str(), c.Name, c.Type, c.Enabled, s.url, s.secret, presetOrGeneric(c.WebhookPreset),
      nullIfEmpty(c.SMTPHost), nullIfZero(c.SMTPPort), nullIfEmpty(c.SMTPUser), s.password, nullIfEmpty(c.SMTPFrom),
      nullIfEmpty(c.SMTPTo), c.SMTPTLS, s.routingKey);
}

// Each setting is overwritten, credentials included, so the record should start from
// getAlertChannel. One taken from listAlertChannels has empty credentials, and writing it back
// would set those columns to NULL.
Status AlertStore::updateAlertChannel(const Context& ctx, const auth::SecretBox& box, const alertChannel& c) const {
  PLM_ASSIGN_OR_RETURN(sealedChannel s, sealChannel(box, c));
  // The number of changed rows is not looked at, so an id the tenant does not own ends in an OK
  // status with nothing written.
  PLM_TRY(pool_.exec_params(
      ctx,
      "UPDATE alert_channels SET name = $3, type = $4, enabled = $5, webhook_url = $6, webhook_secret = $7, "
      "webhook_preset = $8, smtp_host = $9, smtp_port = $10, smtp_user = $11, smtp_password = $12, smtp_from = $13, "
      "smtp_to = $14, smtp_tls = $15, pagerduty_routing_key = $16, updated_at = now() "
      "WHERE id = $1 AND tenant_id = $2",
      c.ID, c.TenantID.str(), c.Name, c.Type, c.Enabled, s.url, s.secret, presetOrGeneric(c.WebhookPreset),
      nullIfEmpty(c.SMTPHost), nullIfZero(c.SMTPPort), nullIfEmpty(c.SMTPUser), s.password, nullIfEmpty(c.SMTPFrom),
      nullIfEmpty(c.SMTPTo), c.SMTPTLS, s.routingKey));
  return Status();
}

// A single DELETE on the channel row; its rules and history go by the cascades of the schema, not
// by statements here.
Status AlertStore::deleteAlertChannel(const Context& ctx, int64_t id, const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(int64_t n, pool_.exec_params(ctx, "DELETE FROM alert_channels WHERE id = $1 AND tenant_id = $2",
                                                    id, tenant.str()));
  // No deleted row means the id is unknown or belongs to another tenant; the two are not told
  // apart.
  if (n == 0) return Error(ErrAlertChannelNotFound);
  return Status();
}

// The LEFT JOIN keeps a rule in the list even when no channel row matches, with a dash for the
// name. An inner join would drop such a rule from view.
Result<std::vector<alertRule>> AlertStore::listAlertRules(const Context& ctx, const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(
      pg::Rows rows,
      pool_.query(ctx,
                  "SELECT r.id, r.tenant_id, r.name, r.rule_type, r.channel_id, COALESCE(c.name, '—'), r.enabled, "
                  "COALESCE(r.threshold_minutes, 0), r.cooldown_minutes, r.created_at, r.updated_at "
                  "FROM alert_rules r LEFT JOIN alert_channels c ON c.id = r.channel_id "
                  "WHERE r.tenant_id = $1 ORDER BY r.created_at ASC, r.id ASC",
                  tenant.str()));
  std::vector<alertRule> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    alertRule r;
    // The scan reads these two columns as 32-bit integers, so they pass through locals before
    // going into the int fields.
    int32_t threshold = 0, cooldown = 0;
    PLM_TRY(row.scan(r.ID, r.TenantID, r.Name, r.RuleType, r.ChannelID, r.ChannelName, r.Enabled, threshold, cooldown,
                     r.CreatedAt, r.UpdatedAt));
    r.ThresholdMinutes = threshold;
    r.CooldownMinutes = cooldown;
    out.push_back(std::move(r));
  }
  return out;
}

// Check and insert are one statement. For a rule of tenant A on a channel of tenant B,
// foreign_channel yields a row, ins inserts nothing, and the outer COALESCE answers 0. Otherwise
// the answer is the new id.
Result<int64_t> AlertStore::insertAlertRule(const Context& ctx, const alertRule& r) const {
  // kForeignChannel refers to $1 and $4, so the tenant and the channel must stay at these
  // positions in each statement that embeds it.
  static const std::string sql = strf(
      "WITH %s, ins AS (INSERT INTO alert_rules (tenant_id, name, rule_type, channel_id, enabled, threshold_minutes, "
      "cooldown_minutes) SELECT $1::uuid, $2::text, $3::text, $4::bigint, $5::boolean, $6::int, $7::int WHERE NOT "
      "EXISTS (SELECT 1 FROM foreign_channel) "
      "RETURNING id) SELECT COALESCE((SELECT id FROM ins), 0)",
      kForeignChannel);
  PLM_ASSIGN_OR_RETURN(
      int64_t id, pool_.query_value<int64_t>(ctx, sql, r.TenantID.str(), r.Name, r.RuleType, r.ChannelID, r.Enabled,
                                             nullIfZero(r.ThresholdMinutes), static_cast<int32_t>(r.CooldownMinutes)));
  // 0 stands for the refusal, which relies on no rule having that id. A missing channel does not
  // reach this line, as the foreign key has already failed the query.
  if (id == 0) return Error(ErrAlertChannelOfAnotherTenant);
  return id;
}

// One statement checks the channel, updates the rule and reports both outcomes as two booleans, so
// a refusal and a missing rule can be told apart.
Status AlertStore::updateAlertRule(const Context& ctx, const alertRule& r) const {
  // A rule whose type changes starts without the time-window mark of its
  // old type (AlertEvalStore), so its new evaluator reads its first hour.
  static const std::string sql = strf(
      "WITH %s, upd AS (UPDATE alert_rules SET name = $3, rule_type = $5, channel_id = $4, enabled = $6, "
      "threshold_minutes = $7, cooldown_minutes = $8, updated_at = now(), "
      "evaluated_until = CASE WHEN rule_type = $5 THEN evaluated_until END WHERE id = $2 AND tenant_id = $1 "
      "AND NOT EXISTS (SELECT 1 FROM foreign_channel) RETURNING 1) "
      "SELECT EXISTS (SELECT 1 FROM foreign_channel), EXISTS (SELECT 1 FROM upd)",
      kForeignChannel);
  // The channel is bound before the type because kForeignChannel needs it at $4. In the CASE,
  // rule_type still means the value before the update, so an unchanged type keeps evaluated_until
  // and a changed one sets it to NULL.
  PLM_ASSIGN_OR_RETURN(pg::Rows rows,
                       pool_.query(ctx, sql, r.TenantID.str(), r.ID, r.Name, r.ChannelID, r.RuleType, r.Enabled,
                                   nullIfZero(r.ThresholdMinutes), static_cast<int32_t>(r.CooldownMinutes)));
  bool refused = false, updated = false;
  // The outer SELECT has no FROM and so yields one row; this check keeps rows[0] from being read
  // if there is none.
  if (rows.empty()) return Error("update alert rule: no answer");
  PLM_TRY(rows[0].scan(refused, updated));
  // The refusal must be tested first: a foreign channel also stops the update, so the other order
  // would report the rule as not found.
  if (refused) return Error(ErrAlertChannelOfAnotherTenant);
  if (!updated) return Error(ErrAlertRuleNotFound);
  return Status();
}

Status AlertStore::deleteAlertRule(const Context& ctx, int64_t id, const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(
      int64_t n, pool_.exec_params(ctx, "DELETE FROM alert_rules WHERE id = $1 AND tenant_id = $2", id, tenant.str()));
  if (n == 0) return Error(ErrAlertRuleNotFound);
  return Status();
}

// Newest first, with the id deciding between rows of the same fired_at, so the later insert comes
// out on top.
Result<std::vector<alertHistoryEntry>> AlertStore::listAlertHistory(const Context& ctx, const UUID& tenant,
                                                                    int64_t limit) const {
  if (limit <= 0) limit = 100;
  PLM_ASSIGN_OR_RETURN(
      pg::Rows rows, pool_.query(ctx,
                                 "SELECT id, rule_id, channel_id, rule_type, object_ref, severity, message, delivered, "
                                 "COALESCE(error, ''), fired_at, retry_count, delivery_state FROM alert_history "
                                 "WHERE tenant_id = $1 ORDER BY fired_at DESC, id DESC LIMIT $2",
                                 tenant.str(), limit));
  std::vector<alertHistoryEntry> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    alertHistoryEntry h;
    int32_t retries = 0;
    PLM_TRY(row.scan(h.ID, h.RuleID, h.ChannelID, h.RuleType, h.ObjectRef, h.Severity, h.Message, h.Delivered, h.Error,
                     h.FiredAt, retries, h.DeliveryState));
    h.RetryCount = retries;
    out.push_back(std::move(h));
  }
  return out;
}

// fired_at is not among the columns, so the table supplies the time. An empty error is stored as
// NULL and listAlertHistory turns it back into an empty text.
Status AlertStore::insertAlertHistoryFull(const Context& ctx, const alertHistoryRow& h) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO alert_history (tenant_id, rule_id, channel_id, rule_type, object_ref, "
                            "severity, message, delivered, error, retry_count, delivery_state) "
                            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
                            h.TenantID.str(), h.RuleID, h.ChannelID, h.RuleType, h.ObjectRef, h.Severity, h.Message,
                            h.Delivered, nullIfEmpty(h.Error), static_cast<int32_t>(h.RetryCount), h.DeliveryState));
  return Status();
}

Duration alertBackoff(int attempts) {
  constexpr Duration kFirst = base::kMinute * 5, kMost = base::kMinute * 60;
  // Besides giving the ceiling, this return bounds the shift below: at most 4 attempts get there,
  // so the shift is at most 3.
  if (attempts >= 5) return kMost;
  // One attempt gives 5 minutes, two 10, three 20, four 40. The max keeps the shift from going
  // negative, so 0 or less also gives 5 minutes.
  return std::min(kMost, kFirst * (1 << std::max(0, attempts - 1)));
}

// The comparison is strict: a cooldown that expires at 12:30 is active at 12:29 and over at 12:30.
// Ended rows still in the table do not count.
Result<bool> AlertStore::isCooldownActive(const Context& ctx, const UUID& tenant, int64_t rule, std::string_view object,
                                          TimePoint now) const {
  return pool_.query_value<bool>(ctx,
                                 "SELECT EXISTS (SELECT 1 FROM alert_cooldowns WHERE tenant_id = $1 AND rule_id = $2 "
                                 "AND object_ref = $3 AND expires_at > $4)",
                                 tenant.str(), rule, object, now);
}

// Looks at no time at all, so an entry counts until it is deleted, even when it is past its
// expiry.
Result<bool> AlertStore::hasPendingDelivery(const Context& ctx, const UUID& tenant, int64_t rule,
                                            std::string_view object) const {
  return pool_.query_value<bool>(ctx,
                                 "SELECT EXISTS (SELECT 1 FROM alert_pending_deliveries WHERE tenant_id = $1 AND "
                                 "rule_id = $2 AND object_ref = $3)",
                                 tenant.str(), rule, object);
}

// The conflict clause keeps one row per tenant, rule and object, and overwrites its end whether
// the new one is later or earlier. It needs a unique key over exactly these three columns.
Status AlertStore::setCooldown(const Context& ctx, const UUID& tenant, int64_t rule, std::string_view object,
                               int minutes, TimePoint now) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO alert_cooldowns (tenant_id, rule_id, object_ref, expires_at) "
                            "VALUES ($1, $2, $3, $4) ON CONFLICT (tenant_id, rule_id, object_ref) "
                            "DO UPDATE SET expires_at = EXCLUDED.expires_at",
                            tenant.str(), rule, object, now + base::kMinute * minutes));
  return Status();
}

// An alert queued at 12:00 starts with one attempt, is due at 12:05 and expires at 12:00 the next
// day. DO NOTHING matters for the expiry: if repeats replaced the entry, a lasting failure would
// keep extending its own window.
Status AlertStore::upsertPendingDelivery(const Context& ctx, const UUID& tenant, const alertRule& rule, int64_t channel,
                                         std::string_view object, std::string_view subject, std::string_view message,
                                         TimePoint now) const {
  PLM_TRY(pool_.exec_params(
      ctx,
      "INSERT INTO alert_pending_deliveries (tenant_id, rule_id, channel_id, rule_type, object_ref, severity, "
      "subject, message, attempts, next_retry_at, expires_at, created_at) "
      "VALUES ($1, $2, $3, $4, $5, 'warning', $6, $7, 1, $8, $9, $10) "
      "ON CONFLICT (tenant_id, rule_id, object_ref) DO NOTHING",
      tenant.str(), rule.ID, channel, rule.RuleType, object, subject, message, now + alertBackoff(1),
      now + kAlertRetryWindow, now));
  return Status();
}

// An entry has to be due and, in addition, have an enabled channel or be expired. The read marks
// nothing, so an entry is returned again by later calls until its retry time is moved or it is
// deleted.
Result<std::vector<pendingDelivery>> AlertStore::listDuePendingDeliveries(const Context& ctx, int64_t limit,
                                                                          TimePoint now) const {
  PLM_ASSIGN_OR_RETURN(
      pg::Rows rows,
      pool_.query(ctx,
                  "SELECT p.id, p.tenant_id, p.rule_id, p.channel_id, p.rule_type, p.object_ref, p.subject, "
                  "p.message, p.attempts, p.next_retry_at, p.expires_at FROM alert_pending_deliveries p "
                  "JOIN alert_channels c ON c.id = p.channel_id "
                  "WHERE p.next_retry_at <= $1 AND (c.enabled OR p.expires_at < $1) "
                  "ORDER BY p.next_retry_at ASC, p.id ASC LIMIT $2",
                  now, limit));
  std::vector<pendingDelivery> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    pendingDelivery d;
    int32_t attempts = 0;
    PLM_TRY(row.scan(d.ID, d.TenantID, d.RuleID, d.ChannelID, d.RuleType, d.ObjectRef, d.Subject, d.Message, attempts,
                     d.NextRetryAt, d.ExpiresAt));
    d.Attempts = attempts;
    out.push_back(std::move(d));
  }
  return out;
}

// `attempts` is the new total, counted by the caller. With 2 at 12:05 the entry is next due at
// 12:15. expires_at stays as it was, so retries do not lengthen the window, and an id that is gone
// changes nothing.
Status AlertStore::updatePendingDeliveryBackoff(const Context& ctx, int64_t id, int attempts, TimePoint now) const {
  PLM_TRY(pool_.exec_params(ctx, "UPDATE alert_pending_deliveries SET attempts = $2, next_retry_at = $3 WHERE id = $1",
                            id, static_cast<int32_t>(attempts), now + alertBackoff(attempts)));
  return Status();
}

// Succeeds also when the entry is already gone, for example through the deletion of its rule.
Status AlertStore::deletePendingDelivery(const Context& ctx, int64_t id) const {
  PLM_TRY(pool_.exec_params(ctx, "DELETE FROM alert_pending_deliveries WHERE id = $1", id));
  return Status();
}

// Read from the rule row at call time, so a cooldown edited while an alert waits in the queue is
// the one returned.
Result<int> AlertStore::ruleCooldownMinutes(const Context& ctx, int64_t rule) const {
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool_.query(ctx, "SELECT cooldown_minutes FROM alert_rules WHERE id = $1", rule));
  if (rows.empty()) return Error(pg::ErrNoRows);
  int32_t minutes = 0;
  PLM_TRY(rows[0].scan(minutes));
  return static_cast<int>(minutes);
}

// Only housekeeping, since isCooldownActive ignores ended rows by itself. A row that ends exactly
// at now is already inactive but stays until a later call.
Status AlertStore::cleanupExpiredCooldowns(const Context& ctx, TimePoint now) const {
  PLM_TRY(pool_.exec_params(ctx, "DELETE FROM alert_cooldowns WHERE expires_at < $1", now));
  return Status();
}

}  // namespace pellomar::authifadapter
