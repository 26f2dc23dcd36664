/*
 * Turns a payload tree into compact JSON, signs those bytes when there is a secret, and posts them
 * until a 2xx answer or the last try. The body is encoded first and the URL scheme checked next,
 * so a bad payload or URL returns before a client exists. The request is built once, so each try
 * sends the same bytes under the same signature.
 */
#include "internal/api/core/webhook.hpp"

#include <nlohmann/json.hpp>

#include "internal/egress/guard.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/retry.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/json/value.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api {

namespace {

namespace http = platform::http;
namespace json = platform::json;

constexpr int kTries = 3;
constexpr Duration kTryTimeout = base::seconds(10);
// Waits fall only between tries, so three tries need two; the assertion below keeps the two
// constants in step.
constexpr Duration kWaits[] = {base::seconds(1), base::seconds(2)};
static_assert(std::size(kWaits) == kTries - 1);

void writePayload(json::Writer& w, const webhookPayload& p);

// The key serves only the error text; list items pass on the key of their list, having none of
// their own.
void writeValue(json::Writer& w, std::string_view key, const webhookValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.int64(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(v);
        } else if constexpr (std::is_same_v<T, webhookValue::rawJSON>) {
          // ordered_json keeps the members in the order of the text, where plain nlohmann::json
          // would sort them.
          auto doc = nlohmann::ordered_json::parse(v.text, nullptr, /*allow_exceptions=*/false);
          if (doc.is_discarded()) {
            // The return leaves only this visitor, so the walk goes on; the failure comes out of
            // finish() in encodeWebhookBody.
            w.fail(errorf("json: member %q holds no JSON document", key));
            return;
          }
          json::write_value(w, doc);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const webhookList>>) {
          w.begin_array();
          for (const webhookValue& item : *v) writeValue(w, key, item);
          w.end_array();
        } else {
          writePayload(w, *v);
        }
      },
      value.get());
}

void writePayload(json::Writer& w, const webhookPayload& p) {
  w.begin_object();
  // The map iterates in key order, which gives the sorted members without a separate sort.
  for (const auto& [key, value] : p) {
    w.key(key);
    writeValue(w, key, value);
  }
  w.end_object();
}

// Scheme of `url` in lower case; "" when it has none.
std::string schemeOf(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string s(url.substr(0, colon));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the 2xx body without keeping it.
class discard final : public platform::io::Writer {
 public:
  Status write(std::string_view) override { return Status(); }
};

}  // namespace

Result<std::string> encodeWebhookBody(const webhookPayload& payload) {
  json::Writer w;
  writePayload(w, payload);
  auto body = w.finish();
  if (!body.ok()) return errorf("marshal: %w", body.error());
  return body;
}

Status sendWebhook(const Context& ctx, const egress::Guard* guard, std::string_view url, std::string_view secret,
                   const webhookPayload& payload, const Clock& clock) {
  PLM_ASSIGN_OR_RETURN(std::string body, encodeWebhookBody(payload));
  if (const std::string scheme = schemeOf(url); scheme != "http" && scheme != "https") {
    return errorf("build request: %w", errorf("unsupported URL scheme %q", scheme));
  }

  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers.set("Content-Type", "application/json");
  // The signature is taken while body still holds the text; the move into the request below must
  // stay after it.
  if (!secret.empty()) {
    req.headers.set(kWebhookSignatureHeader,
                    "sha256=" + platform::text::hex_encode(platform::crypto::hmac_sha256(secret, body)));
  }
  req.body = std::move(body);

  http::ClientOptions opts;
  opts.timeout = kTryTimeout;
  opts.follow_redirects = false;
  opts.user_agent = std::string(kWebhookUserAgent);
  opts.guard = egress::TransportOf(guard);
  http::Client client(opts);

  return base::retry_with_waits(ctx, clock, kWaits, [&](int attempt) -> Status {
    discard sink;
    // Each try gets a fresh deadline derived from ctx, so a slow try does not use up the next
    // one's time, yet the caller's cancellation still reaches it.
    auto [tryCtx, cancel] = ctx.with_timeout(kTryTimeout);
    auto resp = client.send_to(tryCtx, req, sink);
    if (!resp.ok()) {
      if (attempt == kTries) return errorf("send (attempt %d): %w", attempt, resp.error());
      return resp.error();
    }
    if (resp->status >= 200 && resp->status < 300) return Status();
    // The last try's error is the one the caller sees once the tries are used up, so only it names
    // the attempts; redirects and 4xx answers are retried like 5xx.
    if (attempt == kTries) return errorf("all %d attempts failed: %w", kTries, errorf("HTTP %d", resp->status));
    return errorf("HTTP %d", resp->status);
  });
}

}  // namespace pellomar::api
