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
  // The token of the claim still unanswered, or a fresh one (32 hex digits).
  Result<std::string> next();
  // Ends `token` after the console's answer with `status`, unless that was
  // a failure of the console (5xx), which may have claimed all the same.
  void answered(const std::string& token, int status);

 private:
  std::mutex mu_;
  std::string unanswered_;
};

// The claim's request body: {"claim_token": token}.
std::string claimTokenBody(const std::string& token);

}  // namespace pellomar::agent::link
