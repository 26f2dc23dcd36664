// oneTimeSecrets: how a secret the console makes once (an API or SCIM token,
// an enrollment token, the installation key) reaches the user who made it.
//
// The POST that creates the secret keeps it here under the session and the
// page that is to show it, and answers 303 to that page
// (ServerCore::showSecretOnce). The page's next view takes it out, which
// removes it, and shows it (ServerCore::takeSecret). So the secret never
// stands in a URL, a reload of the page shows nothing and creates nothing,
// and another browser (another session) never sees it.
//
// Entries live in memory only, at most kTTL (a secret nobody came to fetch
// is dropped, wiped), one per session and page (a second creation before
// the first was shown replaces it), and at most kMaxEntries in all (the
// oldest go first), so no client can grow memory without bound. A secret
// kept on one console node is shown by that node: the POST that made it
// ran on the leader, and a standby serves no writes.
//
// All methods are safe from any number of threads.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::api {

struct oneTimeSecret {
  std::string Secret;  // the text shown once
  std::string Label;   // what the page may show beside it (a prefix, a name)
};

class oneTimeSecrets {
 public:
  static constexpr Duration kTTL = std::chrono::minutes(10);
  static constexpr size_t kMaxEntries = 4096;

  explicit oneTimeSecrets(const Clock& clock) : clock_(clock) {}
  ~oneTimeSecrets();
  oneTimeSecrets(const oneTimeSecrets&) = delete;
  oneTimeSecrets& operator=(const oneTimeSecrets&) = delete;

  // Keeps `s` for `session`'s next view of `page`, replacing (and wiping)
  // one kept there before.
  void put(const platform::id::UUID& session, std::string_view page, oneTimeSecret s);
  // The secret kept for `session` and `page`, removed by this call; none
  // when there is none or it is older than kTTL.
  std::optional<oneTimeSecret> take(const platform::id::UUID& session, std::string_view page);
  // Entries held now.
  size_t size() const;

 private:
  struct entry {
    oneTimeSecret secret;
    TimePoint at;
  };
  using key = std::pair<platform::id::UUID, std::string>;
  void dropLocked(std::map<key, entry>::iterator it);
  void sweepLocked(TimePoint now);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<key, entry> entries_;
};

}  // namespace pellomar::api
