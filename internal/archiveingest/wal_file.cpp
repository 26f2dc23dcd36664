/*
 * Decides which WAL uploads the archive accepts and records each name once. The free functions
 * bring a name into its canonical form, build its storage key and judge a body by size and first
 * bytes. WALFile applies them to one upload: it scans plain segments for transaction times as data
 * passes through observe, turns a refused body into an ingest error, and in record places the
 * bytes and writes the row under a lock on the name. The data must have been observed before
 * record runs, because record takes the scan's result.
 */
#include "internal/archiveingest/wal_file.hpp"

#include <algorithm>
#include <iterator>

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::archiveingest {

using platform::base::strf;

namespace {

bool isUpperHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

std::optional<walArchiveName> normalizeWALArchiveName(std::string_view name) {
  const std::string upper = platform::text::ascii_upper(name);
  const std::string_view u(upper);
  if (upper.size() == 24 && isUpperHex(upper)) return walArchiveName{upper, upper};
  // A backup history name has 40 characters: 24 for the segment, a dot, 8 hex digits and the 7 of
  // ".BACKUP". The archive name keeps all of it, while the segment is its first 24. Names of any
  // other shape yield nothing.
  if (upper.size() == 40 && isUpperHex(u.substr(0, 24)) && upper[24] == '.' && isUpperHex(u.substr(25, 8)) &&
      u.substr(33) == ".BACKUP") {
    return walArchiveName{upper, upper.substr(0, 24)};
  }
  return std::nullopt;
}

std::string walStorageKey(std::string_view archive, const UUID& tenant, const UUID& database) {
  return tenant.str() + "/wal/" + database.str() + "/" + std::string(archive);
}

bool isAgentEncryptedStream(std::string_view head) {
  // The explicit lengths keep the sixth byte; as a plain literal the first entry would end before
  // its zero byte.
  static constexpr std::string_view kMagics[] = {{"PCGCM\x00", 6}, {"PCGCM\x03", 6}, "PCENV"};
  return std::any_of(std::begin(kMagics), std::end(kMagics),
                     [&](std::string_view m) { return head.substr(0, m.size()) == m; });
}

std::optional<walBodyRefusal> refuseWALBody(bool history, int64_t size, std::string_view head) {
  if (size == 0) return walBodyRefusal{400, "empty WAL upload refused"};
  if (size > kWALUploadLimit) return walBodyRefusal{413, "WAL upload larger than 17 MiB"};
  if (history) {
    if (size > kWALHistoryLimit)
      return walBodyRefusal{400, strf("WAL history file must be at most %d bytes, got %d", kWALHistoryLimit, size)};
    return std::nullopt;
  }
  // An encrypted stream differs in length from the segment inside it, so only the general limits
  // apply to it. A plain body must be exactly one segment.
  if (!isAgentEncryptedStream(head) && size != static_cast<int64_t>(pitr::kWALSegmentSize)) {
    return walBodyRefusal{400, strf("WAL segment must be %d bytes, got %d", pitr::kWALSegmentSize, size)};
  }
  return std::nullopt;
}

WALFile::WALFile(const pitr::WALSegmentStore& store, const walArchiveName& name, const pitr::WALSegmentInfo& info,
                 std::string lastXactHeader)
    : store_(store), name_(name), info_(info), lastXactHeader_(std::move(lastXactHeader)), xact_(info.LSNStart) {}

void WALFile::observe(std::string_view data) {
  if (!history()) xact_.write(data);
}

Status WALFile::checkBody(int64_t size, std::string_view head) const {
  auto refused = refuseWALBody(history(), size, head);
  if (!refused) return Status();
  if (refused->Status == 413) return Error(ErrTooLarge);
  return Error(refused->Message, ErrRefused);
}

Status WALFile::record(const Context& ctx, const ArchiveUpload& up, const StoredBytes& bytes,
                       const std::function<Status()>& place) {
  // A sealed segment was read by the agent, which says so in a header.
  pitr::WALXactReading reading;
  if (!history()) {
    reading = xact_.read() ? pitr::WALXactReading{.Scanned = true, .LastXactAt = xact_.lastXactAt()}
                           : pitr::ParseWALLastXact(lastXactHeader_);
  }
  // What the lock's work failed with that is not the index's own.
  std::optional<Error> refused;
  Status locked = store_.WithNameLock(ctx, up.Tenant, up.Database, name_.Archive, [&](const auto& lock) -> Status {
    PLM_ASSIGN_OR_RETURN(std::optional<pitr::WALSegmentRecord> existing, lock.Find());
    if (existing) {
      // Rows from before the hash was kept cannot be compared; what is
      // archived is never rewritten.
      if (!existing->SHA256.empty() && existing->SHA256 != bytes.SHA256) {
        log::printf("[wal-upload] conflicting re-upload (tenant=%s db=%s seg=%s)", up.Tenant.str(), up.Database.str(),
                    name_.Archive);
        refused = Error(strf("WAL segment %s is already archived with different content", name_.Archive), ErrConflict);
        return Status();
      }
      // Same content, or a row without a hash: the upload succeeds with the existing row, and
      // `place` is not called.
      stored_ = std::move(*existing);
      return Status();
    }
    // The bytes go in before the row, so a row is not written for a file that failed to arrive. If
    // the insert fails afterwards, bytes without a row remain, and a later upload finds no row and
    // places its own.
    if (Status st = place(); !st.ok()) {
      refused = st.error();
      return Status();
    }
    PLM_ASSIGN_OR_RETURN(stored_, lock.IngestSegment(info_.LSNStart, info_.LSNEnd, info_.Timeline, bytes.Size, up.Key,
                                                     bytes.SHA256, reading));
    // With its row, so that no archived file is read with another provider
    // than the one that sealed it.
    return lock.RecordSealer({bytes.SealerProvider, bytes.SealerEndpoint});
  });
  // Checked first because the callback returned success in these cases; the conflict or storage
  // error keeps its own kind instead of being wrapped as ErrIndex.
  if (refused) return *refused;
  if (!locked.ok()) return Error::wrap(locked.error().message(), locked.error(), ErrIndex);
  return Status();
}

}  // namespace pellomar::archiveingest
