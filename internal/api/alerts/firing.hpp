// Firing: every alert of the console goes out through fireIfNotCooling,
// at most once per cooldown of its rule for its object; a failed delivery
// waits in the retry queue, retried with back-off for a day, and every
// outcome lands in the history once it is known. All state is in the
// database (AlertStore); nothing is kept between calls.
//
// Nothing here returns an error to evaluators or the worker: failures are
// logged under "[alerts]" with the channel's credentials removed.
// Calls run one after another in the alert worker; the channel test may
// run from request handlers at the same time and touches no table.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/api/alerts/delivery.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/platform/base/clock.hpp"

namespace pellomar::auth {
class SecretBox;
}

namespace pellomar::api {

using authifadapter::alertRule;
using authifadapter::pendingDelivery;

// The German label of a rule type; any other text unchanged.
std::string_view ruleLabel(std::string_view ruleType);

inline constexpr std::string_view kAlertTestSubject = "[Pellomar] Test-Alarm";

// What the history and the channel test show of a failed delivery. How it
// failed (refused, reset, an HTTP status, an SMTP greeting) would tell the
// tenant which ports of the hosts the console reaches are open, loopback
// ones included; the cause goes to the console's log only.
inline constexpr std::string_view kDeliveryFailureCause = "Ursache im Protokoll der Konsole";

// A stored history error as the page shows it: a reason the console gave
// itself (a deleted or disabled channel, kDeliveryFailureCause) as stored,
// any other, such as a delivery's cause stored by an earlier version, as
// kDeliveryFailureCause after the same "verworfen nach N Versuchen: ".
std::string shownDeliveryError(std::string_view stored);

class alertFiring {
 public:
  using deliverFn =
      std::function<Status(const Context&, std::string_view subject, std::string_view message, const alertChannel&)>;
  // `deliver` empty: deliverAlert through `guard` (may be null) on `clock`.
  alertFiring(authifadapter::AlertStore store, const auth::SecretBox& box, const egress::Guard* guard,
              const Clock& clock, deliverFn deliver = {});

  void fireIfNotCooling(const Context& ctx, const platform::id::UUID& tenant, const alertRule& rule,
                        std::string_view objectRef, std::string_view objectText, std::string_view message) const;
  // One pass over at most 50 due entries.
  void retryPendingDeliveries(const Context& ctx) const;
  void discardPendingDelivery(const Context& ctx, std::string_view reason, const pendingDelivery& d) const;
  void cleanupExpiredCooldowns(const Context& ctx) const;
  // The test message through `channel`, enabled or not; no trace left.
  Status testAlertChannel(const Context& ctx, const alertChannel& channel) const;

 private:
  authifadapter::AlertStore store_;
  const auth::SecretBox& box_;
  const Clock& clock_;
  deliverFn deliver_;
};

}  // namespace pellomar::api
