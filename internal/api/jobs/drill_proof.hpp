// The evidence documents of a drill and of a restore into a new database:
// one or two A4 pages built with the report writer, handed to auditors and
// customers as proof that a restore was really tried. A proof states only
// what happened: work still under way has no result yet, and a drill that
// no approval released says so instead of naming a four-eyes approval.
//
// Pure functions of their arguments (the generation time included), safe
// to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/authifadapter/branding_store.hpp"
#include "internal/authifadapter/drill_proof_store.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/restoretodb/store.hpp"

namespace pellomar::api {

using authifadapter::DrillProof;

// A restore into a new database with its evidence.
struct restoreToDBProofData {
  restoretodb::Job Job;
  std::string ArtifactSHA256;
  std::string CompletedHash;
};

std::string renderDrillProofPDF(TimePoint now, std::string_view tenantID, const DrillProof& d, std::string_view locale,
                                const authifadapter::brandingConfig& branding);
std::string renderRestoreToDBProofPDF(TimePoint now, std::string_view tenantID, const restoreToDBProofData& d,
                                      std::string_view locale, const authifadapter::brandingConfig& branding);

// "—" without an end; else the span (negative as 0) rounded to whole
// seconds, halves away from zero, as a duration text ("3s", "2m0s").
std::string proofDuration(TimePoint start, std::optional<TimePoint> end);
// "—" for 0 and less; else the milliseconds as a duration text ("1.5s").
std::string proofRTO(int64_t ms);
// "—" for 0 and less; "%d B", "%.2f KiB", "%.2f MiB" or "%.2f GiB".
std::string proofSize(int64_t bytes);
// The canonical lower-case form; empty without a backup.
std::string backupIDString(const std::optional<platform::id::UUID>& id);

}  // namespace pellomar::api
