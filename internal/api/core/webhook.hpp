// sendWebhook: the console's one sender of signed JSON webhooks, used by
// audit forwarding and by alert delivery.
//
// The body is compact JSON with the payload's members (and those of nested
// payloads) in ascending byte order of their keys, list items in their
// order; a raw JSON member is embedded compacted, in its own member order. With a secret, the header
// X-Pellomar-Signature carries "sha256=" and the lowercase hex HMAC-SHA256
// of the exact body bytes. Only http and https URLs are posted to, and no
// redirect is followed (a 3xx answer is "HTTP %d"), so a URL can neither
// read local files nor be bounced to another host. Every connection passes
// the egress guard (none: unchecked); callers name the tenant under
// egressTenantKey so a refusal is recorded for it.
//
// Up to three tries, each bounded by 10 s and the context, with waits of
// 1 s and 2 s on `clock` between them. Errors: "marshal: %w", "build
// request: %w" (no try), "send (attempt 3): %w" when the third try cannot
// be sent, "all 3 attempts failed: HTTP %d" when it is answered outside
// 2xx, or the context's error when it ends during a wait.
//
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::egress {
class Guard;
}

namespace pellomar::api {

class webhookValue;
using webhookPayload = std::map<std::string, webhookValue, std::less<>>;
using webhookList = std::vector<webhookValue>;

// One member value of a webhook payload.
class webhookValue {
 public:
  struct rawJSON {
    std::string text;
  };
  webhookValue() = default;  // null
  webhookValue(std::nullptr_t) {}
  webhookValue(bool b) : v_(b) {}
  webhookValue(int64_t n) : v_(n) {}
  webhookValue(int n) : v_(static_cast<int64_t>(n)) {}
  webhookValue(std::string s) : v_(std::move(s)) {}
  webhookValue(const char* s) : v_(std::string(s)) {}
  webhookValue(webhookPayload nested) : v_(std::make_shared<const webhookPayload>(std::move(nested))) {}
  webhookValue(webhookList items) : v_(std::make_shared<const webhookList>(std::move(items))) {}
  // Text that must be one JSON document; embedded as it stands.
  static webhookValue raw(std::string json) {
    webhookValue v;
    v.v_ = rawJSON{std::move(json)};
    return v;
  }

  using variant = std::variant<std::monostate, bool, int64_t, std::string, rawJSON,
                               std::shared_ptr<const webhookPayload>, std::shared_ptr<const webhookList>>;
  const variant& get() const { return v_; }

 private:
  variant v_;
};

inline constexpr std::string_view kWebhookUserAgent = "Pellomar-Viredevuru-Alert/1.0";
inline constexpr std::string_view kWebhookSignatureHeader = "X-Pellomar-Signature";

// The body sendWebhook posts; "marshal: %w" when a raw member is no JSON.
Result<std::string> encodeWebhookBody(const webhookPayload& payload);

Status sendWebhook(const Context& ctx, const egress::Guard* guard, std::string_view url, std::string_view secret,
                   const webhookPayload& payload, const Clock& clock = real_clock());

}  // namespace pellomar::api
