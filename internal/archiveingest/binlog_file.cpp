#include "internal/archiveingest/binlog_file.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::archiveingest {

using platform::base::strf;

Status BinlogFile::refuseIfIndexed(const Context& ctx, const ArchiveUpload& up) const {
  auto indexed = store_.Find(ctx, up.Tenant, up.Database, up.Name);
  if (!indexed.ok()) return Error::wrap(indexed.error().message(), indexed.error(), ErrIndex);
  if (*indexed) return Error(strf("binlog file %q is already archived for this database", up.Name), ErrConflict);
  return Status();
}

Status BinlogFile::record(const Context& ctx, const ArchiveUpload& up, const StoredBytes& bytes,
                          const std::function<Status()>& place) {
  PLM_TRY(place());
  // The length the agent declared is the file's; the bytes counted stand
  // in when it sent none.
  const int64_t declared = static_cast<int64_t>(std::min<uint64_t>(up.Declared.value_or(0), INT64_MAX));
  const int64_t size = declared != 0 ? declared : bytes.Size;
  auto row = store_.IngestSegment(ctx, up.Tenant, up.Database, up.Name, facts_.FileSeq, facts_.GTIDFirst,
                                  facts_.GTIDLast, size, facts_.FirstEventAt, facts_.LastEventAt, up.Key);
  if (!row.ok()) return Error::wrap(row.error().message(), row.error(), ErrIndex);
  stored_ = std::move(*row);
  // Without its sealer the file is read with the provider in effect, which
  // the KMS page binds to it before a change: logged, not refused.
  if (Status st =
          store_.RecordSealer(ctx, up.Tenant, up.Database, up.Name, {bytes.SealerProvider, bytes.SealerEndpoint});
      !st.ok()) {
    log::printf("[mysql-binlog-upload] sealer (tenant=%s db=%s file=%s): %v", up.Tenant.str(), up.Database.str(),
                up.Name, st.error());
  }
  return Status();
}

}  // namespace pellomar::archiveingest
