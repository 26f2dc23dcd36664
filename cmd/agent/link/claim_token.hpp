// The token an agent sends with a claim of a job. The console may commit a
// claim whose answer never arrives (a connection cut on the way back, or
// this process killed before it acted on the answer); the job then runs
// under an agent that never heard of it. A claim that got no answer, or a
// failure of the console, is therefore asked again with the same token,
// and the console hands out again the running job this agent claimed with
// it, and nothing new. Any other answer settles the token.
//
// Tokens outlive the process: each one not yet settled is the file
// <dir>/<kind>-<token>.json (0600, written under a temporary name, flushed,
// renamed, the directory flushed) before its claim goes out, held under an
// exclusive lock while this instance knows it. An answer that handed out a
// job keeps the file, now naming the job, until the job's claim record is
// durable (recorded()): killed in between, the next instance asks with it
// first and is handed the same job again. The first claim of a kind in a
// directory takes over the files of that kind no living instance holds; a
// file that cannot be read is logged, removed and never blocks a claim.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "cmd/agent/link/held_record.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::link {

// One kind of claim's tokens; safe to use from several threads at once.
class ClaimToken {
 public:
  // `kind` names the files: letters, digits and '-'.
  explicit ClaimToken(std::string kind) : kind_(std::move(kind)) {}
  // Leaves every token it keeps on disk for the next instance: an orderly
  // end may come before an answer as well as a kill.
  ~ClaimToken();
  ClaimToken(const ClaimToken&) = delete;
  ClaimToken& operator=(const ClaimToken&) = delete;

  // One claim under way. Its token is one still unanswered (left by an
  // earlier claim or instance), or a fresh one (32 hex digits); no two
  // claims under way share a token, so that a job handed out again
  // reaches one claim only. Ended without answered() or handedOut(), it
  // got no answer: its token goes to the next claim.
  class Claim {
   public:
    Claim(Claim&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), token_(std::move(o.token_)), file_(std::move(o.file_)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    const std::string& token() const { return token_; }
    // The console answered with `status` and no job: the token is settled
    // (its file removed) unless that was a failure of the console (5xx),
    // which may have claimed all the same.
    void answered(int status);
    // The answer handed out job `jobID`: no later claim sends the token,
    // but its file names the job from now on and stays until
    // recorded(jobID).
    void handedOut(const std::string& jobID);

   private:
    friend class ClaimToken;
    Claim(ClaimToken* owner, std::string token, std::unique_ptr<heldRecord> file)
        : owner_(owner), token_(std::move(token)), file_(std::move(file)) {}
    ClaimToken* owner_;
    std::string token_;
    std::unique_ptr<heldRecord> file_;  // null when the token could not be kept on disk
  };

  // A claim whose token is kept in `dir` (made 0700 when missing). A
  // token that cannot be kept there (or with no `dir`) lives in memory
  // only, after a warning: a claim is never refused for it.
  Result<Claim> begin(const std::string& dir);
  // The claim record of `jobID` is durable (or could not be written and
  // the job runs without one): the token that handed it out is forgotten.
  void recorded(const std::string& jobID);

 private:
  struct kept {
    std::string token;
    std::unique_ptr<heldRecord> file;
  };
  void takeOverLocked(const std::string& dir);

  const std::string kind_;
  std::mutex mu_;
  std::set<std::string> takenOver_;                          // directories whose left tokens were taken
  std::deque<kept> unanswered_;                              // asked before a fresh token
  std::map<std::string, std::unique_ptr<heldRecord>> jobs_;  // job id -> the file of its token
  bool warned_ = false;                                      // a token could not be kept on disk
};

// The claim's request body: {"claim_token": token}.
std::string claimTokenBody(const std::string& token);

// Removes the token files in `dir` no living instance holds that name
// `jobID`: the job's claim record survived, so the record, not the token,
// settles it.
void forgetClaimTokensOf(const std::string& dir, const std::string& jobID);

}  // namespace pellomar::agent::link
