// The token an agent sends with a claim of a job. The console may commit a
// claim whose answer never arrives (a connection cut on the way back); the
// job then runs under an agent that never heard of it. A claim that got no
// answer, or a failure of the console, is therefore asked again with the
// same token, and the console hands out again the running job this agent
// claimed with it, and nothing new. Any other answer settles the token.
#pragma once

#include <mutex>
#include <string>

#include "internal/platform/base/error.hpp"

namespace pellomar::agent::link {

// One kind of claim's token; safe to use from several threads at once.
class ClaimToken {
 public:
  // One claim under way. Its token is the one of the claim still
  // unanswered, or a fresh one (32 hex digits); while it is under way, a
  // claim begun beside it gets a fresh token of its own, so that a job
  // handed out again reaches one claim only.
  class Claim {
   public:
    Claim(Claim&& o) noexcept : owner_(o.owner_), token_(std::move(o.token_)), kept_(o.kept_) { o.owner_ = nullptr; }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    const std::string& token() const { return token_; }
    // The console answered with `status`: the token is settled unless that
    // was a failure of the console (5xx), which may have claimed all the
    // same. A claim that ends without this call got no answer.
    void answered(int status);

   private:
    friend class ClaimToken;
    Claim(ClaimToken* owner, std::string token, bool kept) : owner_(owner), token_(std::move(token)), kept_(kept) {}
    ClaimToken* owner_;
    std::string token_;
    bool kept_;  // the remembered token, not one of a claim beside it
  };

  Result<Claim> begin();

 private:
  std::mutex mu_;
  std::string unanswered_;
  bool underWay_ = false;
};

// The claim's request body: {"claim_token": token}.
std::string claimTokenBody(const std::string& token);

}  // namespace pellomar::agent::link
