// The artifacts of a point-in-time restore: the base backup and the WAL
// (later also the MySQL base dump and binlogs) fetched from the console or
// a presigned storage URL, streamed to disk, decrypted from disk to disk
// and, for PostgreSQL, unpacked into the fresh data directory. Also the
// small operations the PostgreSQL and MySQL restores share: the path
// containment test, the job-id sanitiser and the ephemeral-port picker.
//
// Downloads are sequential and bound to the caller's context: a cancel or
// the job's deadline ends a transfer and a retry wait at once and is never
// retried. Only server-relative URLs get the agent headers; a presigned
// URL gets none and its text (with the signature in its query) never
// reaches a log line or an error. A redirect is never followed: a 3xx
// answer is an error, so the key never goes to another host.
//
// Unpacking creates nothing but regular files and directories inside the
// destination: an entry that would land outside it, and every link,
// device or FIFO, is refused or skipped, and a base backup that holds
// tablespace archives is refused before anything is unpacked.
//
// Everything runs on the caller's task; the functions keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::pitr {

// Counts the bytes read through it.
class countingReader final : public platform::io::Reader {
 public:
  explicit countingReader(platform::io::Reader& r) : r_(r) {}
  Result<size_t> read(char* buf, size_t len) override;
  int64_t count() const { return n_; }

 private:
  platform::io::Reader& r_;
  int64_t n_ = 0;
};

// The contract's download_url for a base backup; a contract URL beginning
// with "/" is joined to the server URL. One attempt under api-timeout.
Result<std::string> resolveBasebackupDownloadURL(link::AgentClient& a, const Context& ctx,
                                                 const std::string& contractURL);

// One download of `url` into `dest` + ".enc" and its decryption into
// `dest`; the encrypted temporary file is removed in every case.
Status streamAndDecrypt(link::AgentClient& a, const Context& ctx, const std::string& url, const std::string& dest);

// Up to four attempts (waits of 2 s, 5 s, 10 s on `clock`), the contract
// resolved anew for each; a resolve error ends it at once.
Status downloadBasebackupAndDecrypt(link::AgentClient& a, const Context& ctx, const std::string& contractURL,
                                    const std::string& dest, const Clock& clock = real_clock());
// The same retry with the download URL resolved by `resolve` (a MySQL
// base dump's contract); `what` names the download in the log.
Status downloadResolvedAndDecrypt(link::AgentClient& a, const Context& ctx, std::string_view what,
                                  const std::function<Result<std::string>()>& resolve, const std::string& dest,
                                  const Clock& clock = real_clock());
// The same retry for a single artifact (a WAL segment, a binlog file).
Status downloadAndDecrypt(link::AgentClient& a, const Context& ctx, const std::string& url, const std::string& dest,
                          const Clock& clock = real_clock());

// False for a cancellation or an exceeded deadline, true for the rest.
bool isRetryableFetchError(const Error& err);
// An HTTP client error about a URL with the URL replaced by "<redacted>",
// its cause kept; other errors as they are.
Error redactURLError(const Error& err);

// What stageWALArchive fetched: how many segments, and the name of the
// last in the archive's order (empty when none).
struct stagedWAL {
  int count = 0;
  std::string last;
};
// Fetches every archived segment the console lists for the database from
// `fromLSN` on into `walDir`; with `upTo`, only those that start at or
// below that LSN (a replay that runs to the end of what is staged must not
// find anything later).
Result<stagedWAL> stageWALArchive(link::AgentClient& a, const Context& ctx, const std::string& databaseID,
                                  const std::string& walDir, const std::string& fromLSN, std::optional<uint64_t> upTo,
                                  const Clock& clock = real_clock());

// Unpacks the outer base-backup archive (base.tar, pg_wal.tar or
// pg_xlog.tar, backup_manifest) into `dataDir`.
Status extractBasebackupArchive(const std::string& archive, const std::string& dataDir);
// Regular files and directories of `tarPath` below `dest`; see the header
// comment for what is refused.
Status extractTar(const std::string& tarPath, const std::string& dest);

// Whether `child` lies in `parent` (or is it), lexically.
bool isSubPath(std::string_view parent, std::string_view child);
bool fileExists(const std::string& path);
Status copyFile(const std::string& src, const std::string& dst);
// ASCII letters, digits, "-" and "_" kept, everything else one "_" per
// code point (or invalid byte), at most 64 bytes, "job" when empty.
std::string sanitizeJobID(std::string_view id);
// A free loopback port, or 55432 when none can be had.
int pickEphemeralPort();

}  // namespace pellomar::agent::pitr
