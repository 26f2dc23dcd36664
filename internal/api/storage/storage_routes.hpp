// StorageRoutes: the pages where an operator decides where artifacts go and
// how they are encrypted at rest. The storage page shows the tenant's
// target with its last preflight and round trip and saves, re-checks or
// deactivates it (the store runs the checks); the KMS page holds the
// installation's key-provider configuration and the active target's
// encryption switch, probes the provider with a round trip and rotates the
// master-key version.
//
// One per Server, built by NewServer; it holds nothing but its core, so it
// is safe to use from the HTTP server's threads at once. Rotations are
// serialised across every console node by a PostgreSQL advisory lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/core/chrome.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/storage_target_store.hpp"

namespace pellomar::api {

// The advisory-lock key of master-key rotation.
inline constexpr int64_t kKMSRotateLockKey = 380771537571109;

// The kinds with their option labels; "local" is selected for an empty kind.
std::vector<formOption> storageKindOptionsLoc(std::string_view locale, std::string_view selected);
// GOVERNANCE and COMPLIANCE; the empty mode counts as GOVERNANCE.
std::vector<formOption> wormRetentionModeOptions(std::string_view locale, std::string_view selected);
// The tone and label of a stored status.
std::pair<std::string, std::string> storageStatusLabelLoc(std::string_view locale, std::string_view status);
// The kind as the state card names it; an unknown kind as stored.
std::string storageKindLabelLoc(std::string_view locale, std::string_view kind);

// One step of the round trip as the card shows it.
struct roundTripStep {
  std::string Name;
  std::string Tone;
  std::string Mark;
};
roundTripStep roundTripStepViewLoc(std::string_view locale, std::string_view step, std::optional<bool> passed);
// "—" for 0 and less, "512 B", "1,5 KiB" ("1.5 KiB" in English) … up to PiB.
std::string humanSizeBytesLoc(std::string_view locale, int64_t bytes);

// The data of "storage.html" after the chrome, in template order.
struct storagePageData {
  std::string CSRFToken;
  bool HasTarget = false;
  std::string Kind, KindLabel, Path;
  std::string S3Endpoint, S3Bucket, S3Region;
  bool S3UseSSL = false;
  std::string WormRetentionMode = "GOVERNANCE";
  std::vector<formOption> WormRetentionModeOptions;
  bool Active = false;
  std::string Status, StatusTone, StatusLabel;
  bool PreflightOK = false;
  std::string PreflightError;
  std::string UpdatedAt;
  bool RoundTripOK = false;
  std::string RoundTripSHA256;
  std::string RoundTripAt;
  std::string RoundTripAgeTone, RoundTripAgeLabel;
  std::vector<roundTripStep> RoundTripSteps;
  int64_t RoundTripSizeBytes = 0;
  std::string RoundTripSizeLabel;
  std::string Error;
  std::string Success;
  std::vector<formOption> KindOptions;
};

// Fills the view from a stored target; `now` dates the round trip's age.
void applyStorageTargetView(std::string_view locale, storagePageData& d, const authifadapter::StorageTarget& t,
                            TimePoint now);

class StorageRoutes {
 public:
  explicit StorageRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  // --- Storage page (storage.cpp) ---

  void handleStoragePage(http::ResponseWriter& w, http::Request& r);
  void handleStorageSave(http::ResponseWriter& w, http::Request& r);

  // --- KMS page (kms.cpp) ---

  void handleKMSPage(http::ResponseWriter& w, http::Request& r);
  void handleKMSSave(http::ResponseWriter& w, http::Request& r);
  void handleKMSTest(http::ResponseWriter& w, http::Request& r);
  void handleKMSRotate(http::ResponseWriter& w, http::Request& r);

 private:
  // The session's tenant, or the installation's when the session has none.
  Result<platform::id::UUID> pageTenant(const http::Request& r) const;
  // Whether the signed-in role may change the target and the KMS settings
  // (storage.write); a role that only reads gets the pages without forms.
  bool mayWrite(const http::Request& r) const;
  void renderStoragePage(http::ResponseWriter& w, http::Request& r, const storagePageData& d, int status);
  // The 422 answer of a failed save: the submitted settings (never a key)
  // over the stored target's state.
  void storageFailure(http::ResponseWriter& w, http::Request& r, const storagePageData& submitted, std::string message);
  // The rotation itself, while this request holds the rotation lock.
  void rotateLocked(http::ResponseWriter& w, http::Request& r);

  ServerCore& core_;
};

}  // namespace pellomar::api
