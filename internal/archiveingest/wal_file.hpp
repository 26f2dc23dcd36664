// The PostgreSQL side of the archive ingest: the rules of WAL file names
// and bodies, and WALFile, one upload of a segment or a base backup's
// history file.
//
// Each WAL file is stored once. Its body is staged whole and hashed; then,
// under the advisory lock of its name, it is either found archived already
// (the same bytes: accepted without rewriting anything; other bytes:
// refused) or put into place and indexed with the provider that sealed
// it. What a segment holds (its last transaction) is read from its bytes
// on the way, or for a body the agent sealed from the agent's header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/archiveingest/ingest.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/pitr/wal_segment_store.hpp"
#include "internal/pitr/wal_xact_scan.hpp"

namespace pellomar::archiveingest {

// A WAL file name as archived: the upper-cased name (its identity: stored
// object, index row, answers) and the 24-character segment name it starts
// with; none for anything but a segment or a base-backup history file.
struct walArchiveName {
  std::string Archive;
  std::string Segment;
};
std::optional<walArchiveName> normalizeWALArchiveName(std::string_view name);

// tenant/wal/database/archive-name, the UUIDs in canonical form.
std::string walStorageKey(std::string_view archive, const UUID& tenant, const UUID& database);

// The most bytes one WAL upload may carry (17 MiB), and those of a
// history file.
inline constexpr int64_t kWALUploadLimit = 17 << 20;
inline constexpr int64_t kWALHistoryLimit = 64 << 10;

// Why a whole body of `size` bytes, beginning with `head`, is refused for a
// segment (or a history file): the agent API's status and message, none
// when it is accepted. Bodies the agent encrypted are only held to the
// upload limit; a plain segment must be exactly one segment long.
struct walBodyRefusal {
  int Status;
  std::string Message;
};
std::optional<walBodyRefusal> refuseWALBody(bool history, int64_t size, std::string_view head);
// Whether `head` opens one of the agent's encrypted streams.
bool isAgentEncryptedStream(std::string_view head);

class WALFile final : public ArchiveFile {
 public:
  // The upload of `name` (normalized) whose segment is `info`;
  // `lastXactHeader` is the agent's kWALLastXactHeader, read when the
  // bytes cannot be.
  WALFile(const pitr::WALSegmentStore& store, const walArchiveName& name, const pitr::WALSegmentInfo& info,
          std::string lastXactHeader);

  bool servesEngine(std::string_view engine) const override { return engine == "postgresql"; }
  int64_t limit() const override { return kWALUploadLimit; }
  bool stagesBeforeIndex() const override { return true; }
  Status refuseIfIndexed(const Context&, const ArchiveUpload&) const override { return Status(); }
  void observe(std::string_view data) override;
  Status checkBody(int64_t size, std::string_view head) const override;
  Status record(const Context& ctx, const ArchiveUpload& up, const StoredBytes& bytes,
                const std::function<Status()>& place) override;

  // The index row: the new one, or the one the same bytes were archived
  // under before. Set by a successful record.
  const pitr::WALSegmentRecord& stored() const { return stored_; }

 private:
  bool history() const { return name_.Archive.size() != 24; }

  const pitr::WALSegmentStore& store_;
  walArchiveName name_;
  pitr::WALSegmentInfo info_;
  std::string lastXactHeader_;
  pitr::WALXactScanner xact_;
  pitr::WALSegmentRecord stored_;
};

}  // namespace pellomar::archiveingest
