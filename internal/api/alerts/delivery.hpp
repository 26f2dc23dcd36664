// Alert delivery: one alert through one channel, by signed webhook in one
// of four payload formats or by e-mail, and the texts an operator sees when
// it fails.
//
// Every failure of a delivery is an error carrying an alertStageError
// detail that names how far the attempt got ("connect", "tls", "auth",
// "mail", "rcpt", "data" for e-mail, "webhook" for a webhook); its text is
// the text of the failure itself. Texts shown to operators pass through
// alertStageAndSafeMessage, which removes the channel's credentials (the
// SMTP password, the webhook secret, URL and its path and query, the
// PagerDuty key) and the path and query of any URL.
//
// Nothing here keeps state; safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/core/webhook.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::egress {
class Guard;
}

namespace pellomar::api {

using authifadapter::alertChannel;

// The detail of a failed delivery: its stage and the failure, whose text
// is the text of the whole error.
struct alertStageError final : ErrorDetail {
  alertStageError(std::string stage, Error err) : Stage(std::move(stage)), Err(std::move(err)) {}
  std::string Stage;
  Error Err;
};

// `err` tagged with `stage`; its text stays err's.
Error stageError(std::string_view stage, Error err);

inline constexpr std::string_view kAlertSource = "pellomar-enterprise";
inline constexpr std::string_view kAdaptiveCardSchema = "http://adaptivecards.io/schemas/adaptive-card.json";

// The document of `preset` ("slack", "teams", "pagerduty"; anything else,
// the empty text included, gives the generic one), timed once from `clock`.
// `routingKey` is read by the PagerDuty preset only.
webhookPayload buildWebhookPayload(std::string_view preset, std::string_view subject, std::string_view message,
                                   std::string_view routingKey, const Clock& clock = real_clock());
webhookPayload genericPayload(std::string_view subject, std::string_view message, std::string_view time);
webhookPayload slackPayload(std::string_view subject, std::string_view message, std::string_view time);
webhookPayload teamsPayload(std::string_view subject, std::string_view message, std::string_view time);
webhookPayload pagerdutyPayload(std::string_view subject, std::string_view message, std::string_view routingKey,
                                std::string_view time);

// Sends `subject` and `message` through `channel` whether it is enabled or
// not; the connections pass `guard` (none: unchecked) under the channel's
// tenant. A type other than "webhook" and "email" is a plain error and
// nothing is sent. `clock` times the webhook's waits between tries.
Status deliverAlert(const Context& ctx, const egress::Guard* guard, std::string_view subject, std::string_view message,
                    const alertChannel& channel, const Clock& clock = real_clock());

// Stage and text of `err`: two empty texts for success; the stage and the
// failure's text when err carries an alertStageError; else no stage and
// err's text.
std::pair<std::string, std::string> alertStageAndMessage(const Status& err);
// `text` with every occurrence of each non-empty secret, in list order,
// replaced by "[redacted]".
std::string redactSecrets(std::string_view text, const std::vector<std::string_view>& secrets);
// As alertStageAndMessage, the text without the channel's credentials and
// URL paths and with every run of white space one blank, trimmed.
std::pair<std::string, std::string> alertStageAndSafeMessage(const Status& err, const alertChannel& channel);
// One line for the operator: "[stage] " and the safe text ("unbekannter
// Fehler" when empty), cut after at most 240 bytes at a character boundary
// and then ended by "…".
std::string alertTestErrorText(const Status& err, const alertChannel& channel);

}  // namespace pellomar::api
