#include "cmd/agent/pitr/mysql_binlog_chain.hpp"

#include <sys/stat.h>

#include <mutex>

#include "cmd/agent/pitr/mysql_binlog.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"

namespace pellomar::agent::pitr {

namespace pfs = platform::fs;

namespace {

constexpr size_t kChainRecordLimit = 4096;

// The archiver and the base dumps change records from their own tasks.
std::mutex& chainRecordMutex() {
  static std::mutex mu;
  return mu;
}

std::string chainPath(const std::string& spool) { return spool + "/chain"; }

Result<mysqlBinlogChain> readLocked(const std::string& spool) {
  const std::string path = chainPath(spool);
  auto text = pfs::read_file(path, kChainRecordLimit);
  if (!text.ok()) {
    if (is(text.error(), pfs::ErrNotExist)) return mysqlBinlogChain{};
    return errorf("read binlog chain record %s: %w", path, text.error());
  }
  auto damaged = [&](const Error& why) { return errorf("binlog chain record %s is damaged: %w", path, why); };
  auto c = wire::decodeBinlogChainRecord(*text);
  if (!c.ok()) return damaged(c.error());
  return c;
}

Status writeLocked(const std::string& spool, const mysqlBinlogChain& c) {
  if (Status st = pfs::write_file_atomic(chainPath(spool), wire::encodeBinlogChainRecord(c), 0600); !st.ok()) {
    return errorf("write binlog chain record %s: %w", chainPath(spool), st.error());
  }
  return Status();
}

}  // namespace

void removeLeftMySQLBinlogChainTemporaries(const std::string& spool) {
  // Every write of the record holds the lock, so what is left now was left
  // by an agent that died in the middle of one.
  std::lock_guard lock(chainRecordMutex());
  if (const size_t n = pfs::remove_left_temporaries(chainPath(spool)); n > 0) {
    log::printf("mysql-binlog-archive: removed %d temporary chain record(s) left by an agent that stopped",
                static_cast<int64_t>(n));
  }
}

Result<mysqlBinlogChain> readMySQLBinlogChain(const std::string& spool) {
  std::lock_guard lock(chainRecordMutex());
  return readLocked(spool);
}

Result<bool> restartMySQLBinlogChain(const std::string& spool, const std::string& startFile, int64_t startSeq,
                                     int64_t afterSeq) {
  std::lock_guard lock(chainRecordMutex());
  const mysqlBinlogChain was = readLocked(spool).value_or(mysqlBinlogChain{});
  mysqlBinlogChain c{.startSeq = startSeq, .startFile = startFile, .afterSeq = afterSeq};
  if (was.anchored && was.anchorSeq && *was.anchorSeq >= startSeq) {
    c.anchored = true;
    c.anchorSeq = was.anchorSeq;
  }
  PLM_TRY(writeLocked(spool, c));
  return c.anchored;
}

Result<bool> anchorMySQLBinlogChain(const std::string& spool, const std::string& binlogFile) {
  const auto seq = mysqlBinlogSeqOf(binlogFile);
  if (!isMySQLBinlogName(binlogFile) || !seq) return false;
  std::lock_guard lock(chainRecordMutex());
  struct stat st {};
  if (::stat(spool.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A damaged record is replaced: what it said is lost either way, and an
  // anchored chain since the archive began is what a fresh base makes true.
  mysqlBinlogChain c = readLocked(spool).value_or(mysqlBinlogChain{});
  if (c.startSeq && *seq < *c.startSeq) return false;
  if (c.anchored && c.anchorSeq && *c.anchorSeq >= *seq) return true;
  c.anchored = true;
  c.anchorSeq = *seq;
  PLM_TRY(writeLocked(spool, c));
  return true;
}

}  // namespace pellomar::agent::pitr
