// The small JSON files an agent keeps for itself, which no console reads:
// the record of whose instance directory it is, the marker of an upgrade
// in progress, and the record of a release a revert gave up. They sit here
// beside the agent's protocol records so that every JSON the agent reads
// goes through one codec of this folder. Each reader takes at most
// kAgentFileLimit bytes; the limits and errors are the ones the agent has
// always had, so a file written by an older agent reads the same. Pure
// functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::wire {

// Whose instance directory it is: this machine, for the installation whose
// key it holds, at the console's URL of the time.
struct instanceRecord {
  std::string machineID, serverURL, installation;
};
// One line of JSON with its newline.
std::string encodeInstanceRecord(const instanceRecord& r);
// All three keys must be strings; anything else fails.
Result<instanceRecord> decodeInstanceRecord(std::string_view text);
inline constexpr size_t kInstanceRecordLimit = 4096;

// An upgrade in progress: the binary to go back to, the release going to,
// and how many starts of it failed.
struct upgradeMarker {
  std::string prev_path;
  std::string target_version;
  int failures = 0;
};
std::string encodeUpgradeMarker(const upgradeMarker& m);
// "parse upgrade marker: %w" for what is not JSON or holds a key of the
// wrong type, "upgrade marker missing prev_path" without the binary.
Result<upgradeMarker> decodeUpgradeMarker(std::string_view text);

// The release a revert gave up, and whether a console has been told.
struct rolledBackRelease {
  std::string version;
  bool reported = false;
};
std::string encodeRolledBackRelease(const rolledBackRelease& r);
// Fails for what is not an object with a non-empty version.
Result<rolledBackRelease> decodeRolledBackRelease(std::string_view text);

// The most of an upgrade marker or rollback record read.
inline constexpr size_t kAgentFileLimit = 64 * 1024;

}  // namespace pellomar::wire
