/*
 * Turns an alert into a webhook document or an e-mail, and a failed attempt into a line an
 * operator can read. deliverAlert chooses the road by the channel's type and puts the channel's
 * tenant into the context that the connections use. A failure carries its stage as an error
 * detail, which survives further wrapping and is read back by alertStageAndMessage. For display
 * the text is then redacted, folded to single blanks and cut, in that order, because each step
 * could hide a secret from the one before it if it ran earlier.
 */
#include "internal/api/alerts/delivery.hpp"

#include "internal/api/alerts/smtp.hpp"
#include "internal/api/core/egress.hpp"
#include "internal/authifadapter/audit_export_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kEllipsis = "…";
// Counts the text alone: the ellipsis (three bytes in UTF-8) and the stage prefix come on top, so
// a cut line is longer than this.
constexpr size_t kTestErrorBytes = 240;

std::string str(std::string_view s) { return std::string(s); }

std::string footer(std::string_view time) { return "Pellomar Viredevuru · " + str(time); }

// The path, query and fragment of a URL ("" when it has none or only "/"):
// a token there is as much a credential as the whole URL.
std::string_view pathAndQuery(std::string_view url) {
  const size_t mark = url.find("://");
  if (mark == std::string_view::npos) return {};
  const size_t start = url.find_first_of("/?#", mark + 3);
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start);
  // A lone "/" used as a secret would redact every slash in the text.
  return rest == "/" ? std::string_view() : rest;
}

// Compares with a fixed ASCII list, so the bytes of a multi-byte UTF-8 character are never taken
// for blanks.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (char c : s) {
    if (isBlank(c)) {
      // A blank is only noted here and written before the next visible character. Leading blanks
      // are dropped because `out` is still empty, trailing ones because nothing follows: " a \n b
      // " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Error stageError(std::string_view stage, Error err) {
  // Built in a statement of its own, because `err` is moved into the detail afterwards.
  Error tagged = Error::wrap(err.message(), err);
  return tagged.with_detail(std::make_shared<alertStageError>(str(stage), std::move(err)));
}

webhookPayload genericPayload(std::string_view subject, std::string_view message, std::string_view time) {
  return {{"source", str(kAlertSource)},
          {"severity", "warning"},
          {"subject", str(subject)},
          {"message", str(message)},
          {"time", str(time)}};
}

webhookPayload slackPayload(std::string_view subject, std::string_view message, std::string_view time) {
  webhookPayload header{{"type", "header"}, {"text", webhookPayload{{"type", "plain_text"}, {"text", str(subject)}}}};
  webhookPayload section{{"type", "section"}, {"text", webhookPayload{{"type", "mrkdwn"}, {"text", str(message)}}}};
  webhookPayload context{{"type", "context"},
                         {"elements", webhookList{webhookPayload{{"type", "mrkdwn"}, {"text", footer(time)}}}}};
  // Subject and message are repeated outside the blocks because Slack shows the top-level text in
  // notifications.
  return {{"text", str(subject) + "\n" + str(message)},
          {"blocks", webhookList{std::move(header), std::move(section), std::move(context)}}};
}

webhookPayload teamsPayload(std::string_view subject, std::string_view message, std::string_view time) {
  webhookList body{
      webhookPayload{{"type", "TextBlock"}, {"text", str(subject)}, {"weight", "bolder"}, {"size", "medium"}},
      webhookPayload{{"type", "TextBlock"}, {"text", str(message)}, {"wrap", true}},
      webhookPayload{{"type", "TextBlock"}, {"text", footer(time)}, {"isSubtle", true}, {"size", "small"}},
  };
  webhookPayload card{
      {"$schema", str(kAdaptiveCardSchema)}, {"type", "AdaptiveCard"}, {"version", "1.4"}, {"body", std::move(body)}};
  return {{"type", "message"},
          {"attachments", webhookList{webhookPayload{{"contentType", "application/vnd.microsoft.card.adaptive"},
                                                     {"content", std::move(card)}}}}};
}

webhookPayload pagerdutyPayload(std::string_view subject, std::string_view message, std::string_view routingKey,
                                std::string_view time) {
  // PagerDuty joins events with the same deduplication key into one incident, so alerts with equal
  // subjects are grouped even when their messages differ.
  return {{"routing_key", str(routingKey)},
          {"event_action", "trigger"},
          {"dedup_key", str(subject)},
          {"payload", webhookPayload{{"summary", str(subject) + ": " + str(message)},
                                     {"source", str(kAlertSource)},
                                     {"severity", "warning"},
                                     {"timestamp", str(time)}}}};
}

webhookPayload buildWebhookPayload(std::string_view preset, std::string_view subject, std::string_view message,
                                   std::string_view routingKey, const Clock& clock) {
  const std::string time = platform::text::format_rfc3339(clock.now());
  if (preset == "slack") return slackPayload(subject, message, time);
  if (preset == "teams") return teamsPayload(subject, message, time);
  if (preset == "pagerduty") return pagerdutyPayload(subject, message, routingKey, time);
  return genericPayload(subject, message, time);
}

Status deliverAlert(const Context& ctx, const egress::Guard* guard, std::string_view subject, std::string_view message,
                    const alertChannel& channel, const Clock& clock) {
  // The guard learns the tenant from the context alone, so both roads must pass `tenantCtx` and
  // not `ctx`.
  const Context tenantCtx = ctx.with_value(egressTenantKey, channel.TenantID);
  if (channel.Type == "email") {
    // The status goes back as it is; only the webhook road adds its stage here.
    return sendEmail(tenantCtx, guard,
                     {.host = channel.SMTPHost,
                      .port = channel.SMTPPort,
                      .user = channel.SMTPUser,
                      .tls = channel.SMTPTLS,
                      .password = channel.SMTPPassword,
                      .from = channel.SMTPFrom,
                      .to = channel.SMTPTo},
                     subject, message, clock);
  }
  if (channel.Type == "webhook") {
    const webhookPayload payload =
        buildWebhookPayload(channel.WebhookPreset, subject, message, channel.PagerDutyRoutingKey, clock);
    Status st = sendWebhook(tenantCtx, guard, channel.WebhookURL, channel.WebhookSecret, payload, clock);
    // The stage goes on the outside, around the finished text. Tagged the other way round,
    // alertStageAndMessage would return the inner failure without the German prefix.
    if (!st.ok()) return stageError("webhook", errorf("Webhook-Versand fehlgeschlagen: %w", st.error()));
    return Status();
  }
  return errorf("unknown channel type: %s", channel.Type);
}

std::pair<std::string, std::string> alertStageAndMessage(const Status& err) {
  if (err.ok()) return {};
  // The text comes from the detail, so words added around the tagged error are dropped: "550 no"
  // tagged "rcpt" and wrapped in "retry" gives "rcpt" and "550 no".
  if (const auto* d = as<alertStageError>(err.error())) return {d->Stage, d->Err.message()};
  return {"", err.error().message()};
}

std::string redactSecrets(std::string_view text, const std::vector<std::string_view>& secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    // An empty secret is found at every position without moving `pos` forward, so the loop below
    // would not end.
    if (secret.empty()) continue;
    std::string next;
    size_t pos = 0;
    // The search goes on behind the hit in the old text while the result grows in `next`, so a
    // secret is not looked for inside its own marker.
    for (size_t hit; (hit = out.find(secret, pos)) != std::string::npos; pos = hit + secret.size()) {
      next.append(out, pos, hit - pos);
      next.append(kRedacted);
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

std::pair<std::string, std::string> alertStageAndSafeMessage(const Status& err, const alertChannel& channel) {
  auto [stage, message] = alertStageAndMessage(err);
  std::string safe = redactSecrets(message, {channel.SMTPPassword, channel.WebhookSecret, channel.WebhookURL,
                                             pathAndQuery(channel.WebhookURL), channel.PagerDutyRoutingKey});
  // Shortens the URLs that are not the channel's own. Done before the redaction, it would alter
  // the webhook URL so that it no longer matched. White space is folded last for the same reason,
  // since a secret may contain a run of blanks.
  safe = authifadapter::redactURL(safe);
  return {std::move(stage), collapseSpace(safe)};
}

std::string alertTestErrorText(const Status& err, const alertChannel& channel) {
  auto [stage, text] = alertStageAndSafeMessage(err, channel);
  // Tested after the clean-up, so a text of nothing but blanks gets the placeholder too, as does a
  // success.
  if (text.empty()) text = "unbekannter Fehler";
  if (text.size() > kTestErrorBytes) {
    // The cut part is copied into a new string before `text` is overwritten.
    text = str(platform::text::utf8_truncate_bytes(text, kTestErrorBytes)) + str(kEllipsis);
  }
  if (stage.empty()) return text;
  return "[" + stage + "] " + text;
}

}  // namespace pellomar::api
