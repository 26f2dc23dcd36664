#include "cmd/agent/link/claim_token.hpp"

#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::agent::link {

Result<std::string> ClaimToken::next() {
  std::lock_guard lock(mu_);
  if (unanswered_.empty()) {
    auto fresh = platform::crypto::random_hex(16);
    if (!fresh.ok()) return fresh.error();
    unanswered_ = *fresh;
  }
  return unanswered_;
}

void ClaimToken::answered(const std::string& token, int status) {
  if (status >= 500) return;
  std::lock_guard lock(mu_);
  if (unanswered_ == token) unanswered_.clear();
}

std::string claimTokenBody(const std::string& token) {
  platform::json::Writer body;
  body.begin_object();
  body.field("claim_token", token);
  body.end_object();
  return body.take();
}

}  // namespace pellomar::agent::link
