#include "cmd/agent/link/claim_token.hpp"

#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::agent::link {

Result<ClaimToken::Claim> ClaimToken::begin() {
  std::lock_guard lock(mu_);
  if (underWay_) {
    auto beside = platform::crypto::random_hex(16);
    if (!beside.ok()) return beside.error();
    return Claim(this, std::move(*beside), false);
  }
  if (unanswered_.empty()) {
    auto fresh = platform::crypto::random_hex(16);
    if (!fresh.ok()) return fresh.error();
    unanswered_ = std::move(*fresh);
  }
  underWay_ = true;
  return Claim(this, unanswered_, true);
}

void ClaimToken::Claim::answered(int status) {
  if (owner_ == nullptr || !kept_ || status >= 500) return;
  std::lock_guard lock(owner_->mu_);
  owner_->unanswered_.clear();
}

ClaimToken::Claim::~Claim() {
  if (owner_ == nullptr || !kept_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->underWay_ = false;
}

std::string claimTokenBody(const std::string& token) {
  platform::json::Writer body;
  body.begin_object();
  body.field("claim_token", token);
  body.end_object();
  return body.take();
}

}  // namespace pellomar::agent::link
