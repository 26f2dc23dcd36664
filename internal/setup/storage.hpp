// Storage preflight: proof that a directory can hold backup artifacts.
//
// StoragePreflight checks that the path exists, is a directory (symbolic
// links are followed) and takes a marker file that is written, read back
// unchanged and deleted again, and reports each step in a PreflightResult.
// Only a failure to read the path's status for another reason than its
// absence is an error; every other problem is a result with OK false and
// one text in Errors.
//
// Run as root, the round trip is made under the console's service account
// (its user, group and supplementary groups, on a thread of its own) when
// that account exists: root can write almost anywhere, the console cannot,
// so a root-only check would pass directories the console fails on later.
// Without the account (the console package not installed yet) the round
// trip runs as the calling user.
//
// Each check uses its own marker name, so checks of one directory may run
// at the same time; the marker is removed on every way out. No flush to
// stable storage is requested: the check is meant to fit into a request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/setup/envfile.hpp"

namespace pellomar::setup {

struct PreflightResult {
  std::string Path;
  bool Exists = false;
  bool Writable = false;
  uint64_t FreeBytes = 0;
  bool RoundTrip = false;
  std::string RoundTripSHA256;
  bool RoundTripWriteOK = false;
  bool RoundTripReadOK = false;
  bool RoundTripDeleteOK = false;
  int64_t RoundTripSizeBytes = 0;
  std::string RoundTripStepError;
  bool OK = false;
  std::vector<std::string> Errors;
};

// The Errors as a bracketed list of the texts separated by blanks ("[a b]").
std::string errorList(const std::vector<std::string>& errors);

// Name prefix of the marker files.
inline constexpr const char* kMarkerPrefix = ".pellomar-preflight-check-";

Result<PreflightResult> StoragePreflight(const std::string& path);
// The same with another service account (empty: always the calling user).
Result<PreflightResult> StoragePreflightAs(const std::string& path, const std::string& serviceUser);

struct RoundTripOutcome {
  bool passed = false;
  std::string sha256;  // hex of the marker content, when passed
  int64_t size = 0;
  bool writeOK = false;
  bool readOK = false;
  bool deleteOK = false;
  std::string stepError;
};
// The marker round trip in `directory`, as the calling thread's user.
RoundTripOutcome roundTripMarker(const std::string& directory);

// Creates the directory with its missing parents (0750, subject to the
// umask); a directory that did not exist before is handed to the service
// account. Errors are returned unchanged.
Status EnsureStoragePath(const std::string& path, const std::string& serviceUser = kServiceUser);

// Registers `path` as the first tenant's active local storage target. A
// tenant that has a storage target row already keeps it unchanged.
Status CreateDefaultStorageTarget(const Context& ctx, platform::pg::Pool& pool, const std::string& path);

}  // namespace pellomar::setup
