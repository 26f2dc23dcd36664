// The small JSON files an agent keeps for itself, which no console reads:
// the record of whose instance directory it is, the marker of an upgrade
// in progress, the record of a release a revert gave up, a report queued
// for the console, the record of a database a restore creates, the token
// of a claim not yet settled, and the binlog chain a MySQL archive
// continues. They sit here
// beside the agent's protocol records so that every JSON the agent reads
// goes through one codec of this folder. Each reader takes at most
// kAgentFileLimit bytes; the limits and errors are the ones the agent has
// always had, so a file written by an older agent reads the same. Pure
// functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A report kept in the agent's queue until the console takes it.
struct queuedReport {
  std::string kind;  // "restore-test", "row-count-manifest"
  std::string id;    // names the report within its kind
  std::string path;  // the console route it is posted to
  std::string body;  // JSON
};
Result<std::string> encodeQueuedReport(const queuedReport& r);
// Fails for what is not an object whose path and body are strings, or
// whose kind or id is not one.
Result<queuedReport> decodeQueuedReport(std::string_view text);

// The database a restore creates, from just before its creation until it
// is kept or dropped.
struct restoreTargetRecord {
  std::string engine;  // the ledger's engine word
  std::string name;
  std::string oid;     // PostgreSQL's, once there is one; "" otherwise
  std::string job_id;  // the job that creates it (omitted when empty, as older agents wrote it)
};
Result<std::string> encodeRestoreTargetRecord(const restoreTargetRecord& r);
// A member left out reads as ""; fails for what is not an object or holds
// a member that is not a string.
Result<restoreTargetRecord> decodeRestoreTargetRecord(std::string_view text);

// The token of a claim of a job, kept until the claim is settled, and the
// job its answer handed out once there is one.
struct claimTokenFile {
  std::string claim_token;
  std::string job_id;  // "" until a job was handed out
};
std::string encodeClaimTokenFile(const claimTokenFile& f);
// A member left out reads as ""; fails for what is not JSON within
// `limit`, not an object, or holds a member that is not a string.
Result<claimTokenFile> decodeClaimTokenFile(std::string_view text, size_t limit);

// The binlog chain a MySQL/MariaDB archive continues.
struct binlogChainRecord {
  // The first file of the chain; none: the chain runs from the archive's
  // beginning.
  std::optional<int64_t> startSeq;
  std::string startFile;
  // The last archived or spooled sequence of the chain before (when the
  // chain restarted after a gap).
  std::optional<int64_t> afterSeq;
  bool anchored = false;
  // The file of the newest anchoring base dump's coordinate.
  std::optional<int64_t> anchorSeq;
};
// One line of JSON with its newline.
std::string encodeBinlogChainRecord(const binlogChainRecord& c);
// Fails for what is not JSON within kBinlogChainRecordLimit, not an
// object ("not an object"), or holds a member of the wrong type.
Result<binlogChainRecord> decodeBinlogChainRecord(std::string_view text);
inline constexpr size_t kBinlogChainRecordLimit = 4096;

}  // namespace pellomar::wire
