// ArchiveIngest: one upload of an agent's archive file (a PostgreSQL WAL
// segment or history file, a MySQL or MariaDB binlog file) taken onto the
// tenant's active storage target and into the engine's index.
//
// The walk is the same for both engines: the database must be the
// caller's (bound to the calling agent) and of the engine; the declared
// length within the engine's limit; the target configured; the write
// policy (encryption at rest, object lock) known before a byte is
// written. The body is read once, counted, held to the limit and, where
// the engine keeps it, hashed; then the engine decides under its index
// whether the bytes are placed under their name and recorded. Where the
// engines differ, an ArchiveFile (wal_file.hpp, binlog_file.hpp) decides:
//
//   - a WAL file is staged whole before the index is asked, because a
//     second upload of a name is accepted when its bytes are the same;
//   - a binlog name is taken once: a second upload is refused before
//     anything is written, and the body streams to S3 unstaged.
//
// This folder holds the ingest of both engines, apart from internal/pitr
// and internal/mysqlpitr, which the agent links too: it is the console's
// only code here that writes to storage and talks to the key provider,
// and neither engine's folder should carry the other's driver.
//
// Failures carry one of the sentinels below (through any wrapping), so a
// handler picks its answer by identity and its words from its own table;
// the sentinels whose text depends on the upload (a refused name or body,
// a conflict, an incomplete target) carry the words in the error's own
// message.
//
// An ArchiveIngest holds references to stores and functions that are safe
// to share; one serves any number of uploads at once. An ArchiveFile is
// one upload's and is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/write_policy.hpp"

namespace pellomar::archiveingest {

using platform::base::Code;
using platform::base::Context;
using platform::base::Error;
using platform::base::Result;
using platform::base::Sentinel;
using platform::base::Status;
using platform::id::UUID;

inline constexpr Sentinel ErrDatabaseNotFound{"archive: database not found", Code::NotFound};
inline constexpr Sentinel ErrDatabaseLookup{"archive: database lookup failed"};
inline constexpr Sentinel ErrWrongEngine{"archive: database of another engine", Code::FailedPrecondition};
// The name or the body is not one the archive takes; the message says why.
inline constexpr Sentinel ErrRefused{"archive: upload refused", Code::InvalidArgument};
inline constexpr Sentinel ErrTooLarge{"archive: upload larger than the limit", Code::InvalidArgument};
// The name is archived already (binlog: at all; WAL: with other bytes).
inline constexpr Sentinel ErrConflict{"archive: already archived", Code::AlreadyExists};
inline constexpr Sentinel ErrTargetLookup{"archive: storage target lookup failed"};
inline constexpr Sentinel ErrNoTarget{"archive: no active storage target", Code::Unavailable};
// The active target names no bucket or no path; the message says which.
inline constexpr Sentinel ErrTargetIncomplete{"archive: storage target incomplete", Code::Unavailable};
inline constexpr Sentinel ErrWritePolicy{"archive: storage write policy failed"};
inline constexpr Sentinel ErrStorageDir{"archive: could not create storage directory"};
inline constexpr Sentinel ErrStorageOpen{"archive: could not open upload target"};
// Writing the bytes failed; a full file system stays matchable as
// platform::base::ErrNoSpace below it.
inline constexpr Sentinel ErrStorageWrite{"archive: upload failed"};
inline constexpr Sentinel ErrIndex{"archive: could not record the file"};

// What the handler decoded of one upload. `Name` is the file's identity in
// the index, `Key` where it is stored on the target; `Body` is read once.
struct ArchiveUpload {
  UUID Tenant;
  std::string AgentID;
  UUID Database;
  std::string Name;
  std::string Key;
  std::optional<uint64_t> Declared;  // the Content-Length, when sent
  platform::io::Reader* Body = nullptr;
};

// What the body turned out to be once read.
struct StoredBytes {
  int64_t Size = 0;
  std::string SHA256;  // lowercase hex; empty when the file keeps no hash
  // The provider that sealed the stored bytes; empty when stored as
  // received.
  std::string SealerProvider, SealerEndpoint;
};

// One upload's engine side: its rules, its reading of the body and its
// index. Implementations: WALFile, BinlogFile.
class ArchiveFile {
 public:
  virtual ~ArchiveFile() = default;
  // Whether a database of `engine` keeps this kind of archive.
  virtual bool servesEngine(std::string_view engine) const = 0;
  // The most bytes one upload may carry.
  virtual int64_t limit() const = 0;
  // True: the body is staged whole (spooled on S3) and hashed before the
  // index is asked, which may then accept the same bytes again. False:
  // nothing is hashed and an S3 upload streams while it is read.
  virtual bool stagesBeforeIndex() const = 0;
  // Refuses (ErrConflict) a name the index holds already, before anything
  // is written; ErrIndex when the index cannot be read.
  virtual Status refuseIfIndexed(const Context& ctx, const ArchiveUpload& up) const = 0;
  // Sees every byte of the body as it is read.
  virtual void observe(std::string_view data) = 0;
  // Refuses (ErrRefused, ErrTooLarge) a whole body of `size` bytes that
  // begins with `head` (at most kHeadBytes of it). Asked only of a file
  // that stages before the index.
  virtual Status checkBody(int64_t size, std::string_view head) const = 0;
  // Decides under the index whether the bytes go under their name: calls
  // `place` to put them there (at most once) and records the file. `bytes`
  // is whole once `place` returned (before, for a staged file). Fails with
  // ErrConflict, ErrIndex or what `place` gave.
  virtual Status record(const Context& ctx, const ArchiveUpload& up, const StoredBytes& bytes,
                        const std::function<Status()>& place) = 0;

  static constexpr size_t kHeadBytes = 8;
};

// Where the ingest reads the tenant's databases and targets, and how it
// learns the write policy and the transport of S3 requests (both asked
// per upload, so they follow the configuration).
struct ArchivePorts {
  const authifadapter::DatabaseStore* databases = nullptr;
  const authifadapter::StorageTargetStore* targets = nullptr;
  std::function<Result<storage::WritePolicy>(const Context&, const authifadapter::StorageTarget&, const UUID& tenant,
                                             const UUID& database)>
      writePolicy;
  std::function<platform::http::OutboundGuard()> transport;
};

// The caller's database: the tenant's, bound to `agent`; ErrDatabaseNotFound
// for any other, ErrDatabaseLookup when it cannot be read.
Result<authifadapter::DatabaseRow> CallerDatabase(const Context& ctx, const authifadapter::DatabaseStore& databases,
                                                  const UUID& tenant, std::string_view agent, const UUID& database);
// The tenant's active target that names where objects go, with its store.
struct ActivePlace {
  authifadapter::StorageTarget Target;
  std::unique_ptr<storage::ArtifactStore> Store;
};
// ErrTargetLookup, ErrNoTarget, ErrTargetIncomplete (a kind that holds no
// artifacts included).
Result<ActivePlace> ActiveTarget(const Context& ctx, const authifadapter::StorageTargetStore& targets,
                                 const authifadapter::ArtifactStores& stores, const UUID& tenant);

class ArchiveIngest {
 public:
  explicit ArchiveIngest(ArchivePorts ports) : ports_(std::move(ports)), stores_(ports_.transport) {}

  // Takes one upload as the header describes; `file` holds what was
  // recorded afterwards. On failure nothing new stands under the name.
  Status Upload(const Context& ctx, const ArchiveUpload& up, ArchiveFile& file) const;

 private:
  ArchivePorts ports_;
  authifadapter::ArtifactStores stores_;
};

}  // namespace pellomar::archiveingest
