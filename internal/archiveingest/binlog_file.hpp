// The MySQL and MariaDB side of the archive ingest: BinlogFile, one upload
// of a finished binlog file.
//
// A file name is taken once per database: an upload for a name already
// indexed is refused before anything is written, so what a restore replays
// never changes under it; a stored object without an index row (its
// recording failed) is written again. The body is not staged on S3: a
// binlog file may be large, and nothing is decided on its bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/archiveingest/ingest.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::archiveingest {

// The most one binlog upload may carry (2 GiB).
inline constexpr int64_t kBinlogUploadLimit = int64_t{2} << 30;

// What the agent tells of the file besides its bytes.
struct BinlogFacts {
  int64_t FileSeq = 0;
  std::string GTIDFirst, GTIDLast;
  std::optional<platform::base::TimePoint> FirstEventAt, LastEventAt;
};

class BinlogFile final : public ArchiveFile {
 public:
  BinlogFile(const mysqlpitr::MySQLBinlogStore& store, BinlogFacts facts) : store_(store), facts_(std::move(facts)) {}

  bool servesEngine(std::string_view engine) const override { return engine == "mysql" || engine == "mariadb"; }
  int64_t limit() const override { return kBinlogUploadLimit; }
  bool stagesBeforeIndex() const override { return false; }
  Status refuseIfIndexed(const Context& ctx, const ArchiveUpload& up) const override;
  void observe(std::string_view) override {}
  Status checkBody(int64_t, std::string_view) const override { return Status(); }
  Status record(const Context& ctx, const ArchiveUpload& up, const StoredBytes& bytes,
                const std::function<Status()>& place) override;

  // The index row; set by a successful record.
  const mysqlpitr::MySQLBinlogSegmentRecord& stored() const { return stored_; }

 private:
  const mysqlpitr::MySQLBinlogStore& store_;
  BinlogFacts facts_;
  mysqlpitr::MySQLBinlogSegmentRecord stored_;
};

}  // namespace pellomar::archiveingest
