/*
 * Keeps secrets in a map under session and page, and hands each out at most once. A creating
 * handler calls showSecretOnce, which stores the secret and redirects; the page then calls
 * takeSecret, which removes it. Every removal goes through dropLocked, and one mutex guards the
 * map. The set of served route patterns at the end has a mutex of its own.
 */
#include "internal/api/core/one_time_secrets.hpp"

#include "internal/api/core/server_core.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::api {

oneTimeSecrets::~oneTimeSecrets() {
  std::lock_guard lock(mu_);
  while (!entries_.empty()) dropLocked(entries_.begin());
}

// The caller must hold mu_. The text is wiped before the erase frees its memory, and `it` is
// invalid afterwards.
void oneTimeSecrets::dropLocked(std::map<key, entry>::iterator it) {
  platform::crypto::wipe(it->second.secret.Secret);
  entries_.erase(it);
}

// Drops expired entries first, then the oldest until fewer than kMaxEntries are left, which makes
// room for one more: 4096 live entries shrink to 4095 before put adds its own.
void oneTimeSecrets::sweepLocked(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Fetched before the drop, since erasing invalidates `it`.
    auto next = std::next(it);
    if (now - it->second.at >= kTTL) dropLocked(it);
    it = next;
  }
  while (entries_.size() >= kMaxEntries) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    dropLocked(oldest);
  }
}

void oneTimeSecrets::put(const platform::id::UUID& session, std::string_view page, oneTimeSecret s) {
  const TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  // An old entry under this key must go first: emplace would not overwrite it, and in the sweep it
  // would count towards the limit and could push out another session's secret.
  if (auto it = entries_.find(key{session, std::string(page)}); it != entries_.end()) dropLocked(it);
  sweepLocked(now);
  entries_.emplace(key{session, std::string(page)}, entry{std::move(s), now});
}

std::optional<oneTimeSecret> oneTimeSecrets::take(const platform::id::UUID& session, std::string_view page) {
  const TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key{session, std::string(page)});
  if (it == entries_.end()) return std::nullopt;
  std::optional<oneTimeSecret> out;
  // An entry aged exactly kTTL is already too old, as in the sweep; it is dropped below without
  // being returned.
  if (now - it->second.at < kTTL) out = std::move(it->second.secret);
  dropLocked(it);
  return out;
}

size_t oneTimeSecrets::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ServerCore::showSecretOnce(http::ResponseWriter& w, const http::Request& r, const adminSession& s,
                                std::string_view page, oneTimeSecret secret) {
  // `page` is both the key and the redirect target, so takeSecret must be given the identical
  // string to find the secret.
  secrets_.put(s.SessionID, page, std::move(secret));
  http::redirect(w, r, page, 303);
}

std::optional<oneTimeSecret> ServerCore::takeSecret(http::ResponseWriter& w, const adminSession& s,
                                                    std::string_view page) {
  // Set even when no secret is waiting, and before the page is written, so that no cache keeps a
  // view that shows one.
  w.set("Cache-Control", "no-store");
  return secrets_.take(s.SessionID, page);
}

bool ServerCore::serves(std::string_view pattern) const {
  std::lock_guard lock(servedMu_);
  return served_.find(pattern) != served_.end();
}

void ServerCore::noteServed(std::string pattern) {
  std::lock_guard lock(servedMu_);
  served_.insert(std::move(pattern));
}

}  // namespace pellomar::api
