/*
 * Sends alerts through a replaceable delivery function and keeps what must be remembered in the
 * alert store. A new finding passes the cooldown, queue and channel checks before it is sent;
 * success writes history and a cooldown, failure a queue entry. The retry pass works through due
 * entries until each is delivered, with the same two rows, or discarded with a reason in the
 * history. That reason has a fixed form, which shownDeliveryError takes apart again to decide what
 * may be shown.
 */
#include "internal/api/alerts/firing.hpp"

#include <map>

#include "internal/authifadapter/alert_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

namespace {

constexpr int64_t kRetriesPerPass = 50;
constexpr int kCooldownWhenRuleUnreadable = 60;
// These texts are stored in the history and matched word for word by shownDeliveryError. After a
// change of wording, rows stored with the old one show kDeliveryFailureCause instead.
constexpr std::string_view kChannelDeleted = "Kanal geloescht";
constexpr std::string_view kChannelDisabled = "Kanal dauerhaft deaktiviert";
constexpr std::string_view kDiscardedPrefix = "verworfen nach ";
constexpr std::string_view kDiscardedAttempts = " Versuchen: ";

// The history row of a queued delivery that has ended, either way.
authifadapter::alertHistoryRow historyOf(const pendingDelivery& d) {
  // Attempts counts failed tries, the first send included.
  return {.TenantID = d.TenantID,
          .RuleID = d.RuleID,
          .ChannelID = d.ChannelID,
          .RuleType = d.RuleType,
          .ObjectRef = d.ObjectRef,
          .Message = d.Message,
          .RetryCount = d.Attempts};
}

}  // namespace

std::string_view ruleLabel(std::string_view ruleType) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"backup_failed", "Backup fehlgeschlagen"},
      {"backup_overdue", "Backup ueberfaellig"},
      {"drill_failed", "Restore-Drill fehlgeschlagen"},
      {"pitr_failed", "PITR-Restore fehlgeschlagen"},
      {"restore_to_db_failed", "Restore-to-DB fehlgeschlagen"},
      {"job_timed_out", "Job-Zeitüberschreitung"},
      {"agent_offline", "Agent offline"},
      {"worm_lock_skipped", "WORM ohne Retention"},
      {"storage_forecast_full", "Speicher voll (Prognose)"},
      {"backup_anomaly", "Backup-Anomalie"},
      {"rto_target_breached", "RTO-Ziel verletzt"},
      {"rpo_target_breached", "RPO-Ziel verletzt"},
      {"coverage_loss", "Coverage-Verlust"},
  };
  auto it = labels.find(ruleType);
  return it == labels.end() ? ruleType : it->second;
}

alertFiring::alertFiring(authifadapter::AlertStore store, const auth::SecretBox& box, const egress::Guard* guard,
                         const Clock& clock, deliverFn deliver)
    : store_(std::move(store)), box_(box), clock_(clock), deliver_(std::move(deliver)) {
  if (!deliver_) {
    // The default captures the caller's clock and guard, not this object, so a copied alertFiring
    // stays valid; both must outlive it.
    deliver_ = [guard, &clock](const Context& ctx, std::string_view subject, std::string_view message,
                               const alertChannel& c) { return deliverAlert(ctx, guard, subject, message, c, clock); };
  }
}

// The checks run in order before anything is sent, and one that cannot be read ends the call: on a
// database failure it sends nothing rather than risk a repeat.
void alertFiring::fireIfNotCooling(const Context& ctx, const platform::id::UUID& tenant, const alertRule& rule,
                                   std::string_view objectRef, std::string_view objectText,
                                   std::string_view message) const {
  auto cooling = store_.isCooldownActive(ctx, tenant, rule.ID, objectRef, clock_.now());
  if (!cooling.ok()) {
    log::printf("[alerts] isCooldownActive: %v", cooling.error());
    return;
  }
  if (*cooling) return;
  // A failed delivery sets no cooldown, so the queue entry is what keeps the next pass from
  // sending the same alert again beside the retry.
  auto queued = store_.hasPendingDelivery(ctx, tenant, rule.ID, objectRef);
  if (!queued.ok()) {
    log::printf("[alerts] hasPendingDelivery: %v", queued.error());
    return;
  }
  if (*queued) return;
  auto channel = store_.getAlertChannel(ctx, box_, rule.ChannelID, tenant);
  if (!channel.ok()) {
    log::printf("[alerts] getAlertChannel(%d): %v", rule.ChannelID, channel.error());
    return;
  }
  // Leaves no history and no cooldown, so the next finding can go out at once when the channel is
  // enabled again.
  if (!channel->Enabled) return;

  const std::string subject = strf("[Pellomar] %s: %s", ruleLabel(rule.RuleType), objectText);
  if (Status st = deliver_(ctx, subject, message, *channel); !st.ok()) {
    log::printf("[alerts] deliver (%s/%s): %s — queued for retry", rule.RuleType, channel->Type,
                alertStageAndSafeMessage(st, *channel).second);
    // There is no history row yet, as the outcome is still open. Subject and text are stored as
    // sent, so a retry repeats them unchanged.
    if (Status q =
            store_.upsertPendingDelivery(ctx, tenant, rule, channel->ID, objectRef, subject, message, clock_.now());
        !q.ok()) {
      log::printf("[alerts] upsertPendingDelivery: %v", q.error());
    }
    return;
  }
  const authifadapter::alertHistoryRow h{.TenantID = tenant,
                                         .RuleID = rule.ID,
                                         .ChannelID = channel->ID,
                                         .RuleType = rule.RuleType,
                                         .ObjectRef = std::string(objectRef),
                                         .Message = std::string(message),
                                         .Delivered = true};
  // The message is out, so a failed history write must not skip the cooldown below; without it the
  // next pass would send again.
  if (Status st = store_.insertAlertHistoryFull(ctx, h); !st.ok()) {
    log::printf("[alerts] insertAlertHistory: %v", st.error());
  }
  if (Status st = store_.setCooldown(ctx, tenant, rule.ID, objectRef, rule.CooldownMinutes, clock_.now()); !st.ok()) {
    log::printf("[alerts] setCooldown: %v", st.error());
  }
}

void alertFiring::retryPendingDeliveries(const Context& ctx) const {
  auto due = store_.listDuePendingDeliveries(ctx, kRetriesPerPass, clock_.now());
  if (!due.ok()) {
    log::printf("[alerts] listDuePendingDeliveries: %v", due.error());
    return;
  }
  for (const pendingDelivery& d : *due) {
    auto channel = store_.getAlertChannel(ctx, box_, d.ChannelID, d.TenantID);
    if (!channel.ok()) {
      discardPendingDelivery(ctx, kChannelDeleted, d);
      continue;
    }
    if (!channel->Enabled) {
      // An entry of a disabled channel waits without a try and without a higher count, so it can
      // still go out if the channel is enabled again in time.
      if (clock_.now() > d.ExpiresAt) discardPendingDelivery(ctx, kChannelDisabled, d);
      continue;
    }
    if (Status st = deliver_(ctx, d.Subject, d.Message, *channel); !st.ok()) {
      log::printf("[alerts] retry (%s/%s) after %d attempts: %s", d.RuleType, channel->Type, d.Attempts,
                  alertStageAndSafeMessage(st, *channel).second);
      // Expiry is looked at only after a failed try, so an overdue entry still gets one last
      // chance.
      if (clock_.now() > d.ExpiresAt) {
        discardPendingDelivery(ctx, kDeliveryFailureCause, d);
      } else if (Status b = store_.updatePendingDeliveryBackoff(ctx, d.ID, d.Attempts + 1, clock_.now()); !b.ok()) {
        log::printf("[alerts] updatePendingDeliveryBackoff: %v", b.error());
      }
      continue;
    }
    // The entry holds the rule's ID but not its cooldown; reading it now lets a change made during
    // the wait take effect.
    const int cooldown = store_.ruleCooldownMinutes(ctx, d.RuleID).value_or(kCooldownWhenRuleUnreadable);
    authifadapter::alertHistoryRow h = historyOf(d);
    h.Delivered = true;
    if (Status st = store_.insertAlertHistoryFull(ctx, h); !st.ok()) {
      log::printf("[alerts] insertAlertHistory (retry success): %v", st.error());
    }
    // The cooldown comes before the deletion, so one of the two checks in fireIfNotCooling holds
    // even if the process stops in between.
    if (Status st = store_.setCooldown(ctx, d.TenantID, d.RuleID, d.ObjectRef, cooldown, clock_.now()); !st.ok()) {
      log::printf("[alerts] setCooldown (retry): %v", st.error());
    }
    if (Status st = store_.deletePendingDelivery(ctx, d.ID); !st.ok()) {
      log::printf("[alerts] deletePendingDelivery: %v", st.error());
    }
    log::printf("[alerts] retry success: %s/%s after %d attempts", d.RuleType, d.ObjectRef, d.Attempts);
  }
}

// Ends an entry without setting a cooldown, so the next finding for the same object can be sent as
// a new alert.
void alertFiring::discardPendingDelivery(const Context& ctx, std::string_view reason, const pendingDelivery& d) const {
  authifadapter::alertHistoryRow h = historyOf(d);
  h.Delivered = false;
  h.Error = strf("%s%d%s%s", kDiscardedPrefix, d.Attempts, kDiscardedAttempts, reason);
  h.DeliveryState = "discarded";
  if (Status st = store_.insertAlertHistoryFull(ctx, h); !st.ok()) {
    log::printf("[alerts] insertAlertHistory (discarded): %v", st.error());
  }
  if (Status st = store_.deletePendingDelivery(ctx, d.ID); !st.ok()) {
    log::printf("[alerts] deletePendingDelivery (discarded): %v", st.error());
  }
  log::printf("[alerts] discarded: %s/%s after %d attempts (%s)", d.RuleType, d.ObjectRef, d.Attempts, reason);
}

// "verworfen nach 3 Versuchen: connection refused" keeps its head and gets the neutral cause;
// "connection refused" alone becomes just that cause; an empty text means no error and stays
// empty.
std::string shownDeliveryError(std::string_view stored) {
  if (stored.empty()) return {};
  if (stored.starts_with(kDiscardedPrefix)) {
    const size_t end = stored.find(kDiscardedAttempts);
    // Without the second marker n is empty. If the marker overlaps the prefix, as in "verworfen
    // nach Versuchen: x", the length wraps round and substr cuts it to the rest of the text. Both
    // fail the digit check, so end is valid below.
    const std::string_view n =
        stored.substr(kDiscardedPrefix.size(), end == std::string_view::npos ? 0 : end - kDiscardedPrefix.size());
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos) {
      const std::string_view head = stored.substr(0, end + kDiscardedAttempts.size());
      const std::string_view reason = stored.substr(head.size());
      if (reason == kChannelDeleted || reason == kChannelDisabled || reason == kDeliveryFailureCause) {
        return std::string(stored);
      }
      return std::string(head) + std::string(kDeliveryFailureCause);
    }
  }
  return std::string(kDeliveryFailureCause);
}

void alertFiring::cleanupExpiredCooldowns(const Context& ctx) const {
  if (Status st = store_.cleanupExpiredCooldowns(ctx, clock_.now()); !st.ok()) {
    log::printf("[alerts] cleanupExpiredCooldowns: %v", st.error());
  }
}

// Goes straight to deliver_, past the cooldown, the queue and the Enabled flag, and hands the
// delivery's Status back to the caller.
Status alertFiring::testAlertChannel(const Context& ctx, const alertChannel& channel) const {
  const std::string body =
      strf("Dies ist eine Test-Nachricht vom Pellomar Viredevuru Alarmierungssystem.\nKanal: %s (%s)\nZeit: %s",
           channel.Name, channel.Type, platform::text::format_local(clock_.now(), "%Y-%m-%d %H:%M:%S %Z"));
  return deliver_(ctx, kAlertTestSubject, body, channel);
}

}  // namespace pellomar::api
