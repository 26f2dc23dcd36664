/*
 * Issues tokens for job claims and keeps each until its claim is settled, in a held file where
 * possible and otherwise in memory. begin() reuses an unanswered token before it makes a fresh
 * one. The Claim it returns drops the token in answered(), moves its file to jobs_ in handedOut()
 * until recorded() is called, or puts the token back into unanswered_ when it is destroyed
 * unsettled. A Claim points back to its ClaimToken, which must therefore outlive it.
 */
#include "cmd/agent/link/claim_token.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/wire/agent_files.hpp"
#include "internal/wire/agent_reports.hpp"

namespace pellomar::agent::link {

namespace {

constexpr size_t kTokenHexDigits = 32;
constexpr size_t kTokenFileLimit = 4096;

bool isTokenText(std::string_view t) {
  if (t.size() != kTokenHexDigits) return false;
  for (const char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string fileName(std::string_view kind, std::string_view token) {
  return std::string(kind) + "-" + std::string(token) + ".json";
}

// The token a file of `kind` holds, when its name is one of that kind's.
std::optional<std::string> tokenOfName(std::string_view kind, std::string_view name) {
  constexpr std::string_view ext = ".json";
  // The exact length keeps the index and substr below in range: a kind of three letters needs 3 +
  // 1 + 32 + 5 = 41 characters, with the token at offset 4. It also keeps kind "a" from matching
  // the files of a kind "a-b".
  if (name.size() != kind.size() + 1 + kTokenHexDigits + ext.size()) return std::nullopt;
  if (!name.starts_with(kind) || name[kind.size()] != '-' || !name.ends_with(ext)) return std::nullopt;
  std::string token(name.substr(kind.size() + 1, kTokenHexDigits));
  if (!isTokenText(token)) return std::nullopt;
  return token;
}

std::string fileText(const std::string& token, const std::string& jobID) {
  return wire::encodeClaimTokenFile({token, jobID});
}

struct fileContent {
  std::string token;
  std::string jobID;
};

// An empty job_id is accepted: it marks a token whose claim has not yet been answered with a job.
Result<fileContent> parseFile(std::string_view text) {
  PLM_ASSIGN_OR_RETURN(wire::claimTokenFile f, wire::decodeClaimTokenFile(text, kTokenFileLimit));
  if (!isTokenText(f.claim_token)) return Error("claim_token is not 32 hex digits");
  return fileContent{std::move(f.claim_token), std::move(f.job_id)};
}

void removeQuietly(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  // A file that is already gone is the wanted result, so ENOENT is not logged.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::printf("warning: remove claim token %s: %s", path, base::errno_text(errno));
  }
}

}  // namespace

// Ending a held record removes its file, so leave() must come first here; without it an orderly
// shutdown would delete tokens the next instance needs.
ClaimToken::~ClaimToken() {
  for (kept& k : unanswered_) {
    if (k.file) k.file->leave();
  }
  for (auto& [job, file] : jobs_) {
    if (file) file->leave();
  }
}

void ClaimToken::takeOverLocked(const std::string& dir) {
  // The caller holds mu_. insert() reports a directory seen before, so each is scanned once per
  // instance, even if the listing below fails.
  if (dir.empty() || !takenOver_.insert(dir).second) return;
  auto names = recordFiles(dir);
  if (!names.ok()) {
    log::printf("warning: claim tokens left in %s not read: %v", dir, names.error());
    return;
  }
  for (const std::string& name : *names) {
    const std::optional<std::string> named = tokenOfName(kind_, name);
    if (!named) continue;
    std::string text;
    auto held = heldRecord::takeOver(dir, name, text);
    if (!held.ok()) {
      // What cannot be read cannot be asked with: at worst the job its
      // claim took is left to the console's watchdog.
      log::printf("warning: claim token %s unreadable, dropped: %v", name, held.error());
      // No held record came back whose end would remove the file, so it is removed by name.
      removeQuietly(dir, name);
      continue;
    }
    if (*held == nullptr) continue;
    auto content = parseFile(text);
    if (!content.ok() || content->token != *named) {
      log::printf("warning: claim token %s unreadable, dropped: %v", name,
                  content.ok() ? Error("token differs from its file name") : content.error());
      continue;  // the held record's end removes the file
    }
    if (!content->jobID.empty()) {
      log::printf("%s claim of job %s was answered before the previous run recorded it: asking for it again", kind_,
                  content->jobID);
    }
    // Queued even when the file names a job: asking again leads to handedOut(), which then fills
    // jobs_.
    unanswered_.push_back(kept{std::move(*named), std::move(*held)});
  }
}

Result<ClaimToken::Claim> ClaimToken::begin(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    takeOverLocked(dir);
    if (!unanswered_.empty()) {
      // Taken off the queue under the lock, so two claims begun at once cannot get the same token.
      kept k = std::move(unanswered_.front());
      unanswered_.pop_front();
      return Claim(this, std::move(k.token), std::move(k.file));
    }
  }
  // Two hex digits per byte: 32 digits take 16 random bytes. This and the file write run without
  // the lock, so they do not hold up other claims.
  auto fresh = platform::crypto::random_hex(kTokenHexDigits / 2);
  if (!fresh.ok()) return fresh.error();
  // Kept before the claim goes out: a claim the console commits is never
  // one whose token only this process knew.
  auto file = dir.empty() ? Result<std::unique_ptr<heldRecord>>(Error("no state directory"))
                          : heldRecord::write(dir, fileName(kind_, *fresh), fileText(*fresh, ""));
  std::lock_guard lock(mu_);
  if (!file.ok()) {
    // Logged once for a series of failures; the next token that is written resets warned_.
    if (!warned_) log::printf("warning: %s claim token not kept on disk: %v", kind_, file.error());
    warned_ = true;
    return Claim(this, std::move(*fresh), nullptr);
  }
  warned_ = false;
  return Claim(this, std::move(*fresh), std::move(*file));
}

void ClaimToken::recorded(const std::string& jobID) {
  std::unique_ptr<heldRecord> file;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(jobID);
    // Nothing is found for a job whose token lived in memory only, since handedOut() stores no
    // entry for it.
    if (it == jobs_.end()) return;
    file = std::move(it->second);
    jobs_.erase(it);
  }
  // Destroyed here: the file goes, then its lock.
}

void ClaimToken::Claim::answered(int status) {
  // After a 500 owner_ stays set, so the destructor queues the token again; after a 404 it is
  // cleared and the file goes.
  if (owner_ == nullptr || status >= 500) return;
  owner_ = nullptr;
  file_.reset();
}

void ClaimToken::Claim::handedOut(const std::string& jobID) {
  if (owner_ == nullptr) return;
  // Clearing owner_ first settles the claim on every way out below, so the destructor does not
  // queue the token.
  ClaimToken* owner = std::exchange(owner_, nullptr);
  if (file_ == nullptr) return;
  if (Status st = file_->replace(fileText(token_, jobID)); !st.ok()) {
    // The file still holds the token: a restart asks with it all the same.
    log::printf("warning: %s claim token of job %s: %v", owner->kind_, jobID, st.error());
  }
  std::lock_guard lock(owner->mu_);
  owner->jobs_[jobID] = std::move(file_);
}

ClaimToken::Claim::~Claim() {
  // Null after a move or once the claim is settled; there is nothing to give back then.
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  owner_->unanswered_.push_back(kept{std::move(token_), std::move(file_)});
}

std::string claimTokenBody(const std::string& token) {
  platform::json::Writer body;
  wire::writeJSON(body, wire::claimRequest{.claim_token = token});
  return body.take();
}

void forgetClaimTokensOf(const std::string& dir, const std::string& jobID) {
  takeUnheldRecords(dir, [&](const std::string& name, const std::string& text) {
    // A file that names no job belongs to an unanswered claim and does not match, even when jobID
    // is empty; nor does one that cannot be parsed.
    auto content = parseFile(text);
    return content.ok() && !content->jobID.empty() && content->jobID == jobID;
  });
}

}  // namespace pellomar::agent::link
