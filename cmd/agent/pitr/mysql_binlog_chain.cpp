#include "cmd/agent/pitr/mysql_binlog_chain.hpp"

#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "cmd/agent/pitr/mysql_binlog.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::agent::pitr {

namespace pfs = platform::fs;
namespace json = platform::json;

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
  auto doc = json::parse(*text, kChainRecordLimit);
  if (!doc.ok()) return damaged(doc.error());
  if (!doc->is_object()) return damaged(Error("not an object"));
  mysqlBinlogChain c;
  auto start = json::get_optional_int64(*doc, "start_seq");
  auto file = json::get_optional_string(*doc, "start_file");
  auto after = json::get_optional_int64(*doc, "after_seq");
  auto anchored = json::get_optional_bool(*doc, "anchored");
  auto anchor = json::get_optional_int64(*doc, "anchor_seq");
  if (!start.ok()) return damaged(start.error());
  if (!file.ok()) return damaged(file.error());
  if (!after.ok()) return damaged(after.error());
  if (!anchored.ok()) return damaged(anchored.error());
  if (!anchor.ok()) return damaged(anchor.error());
  c.startSeq = *start;
  c.startFile = file->value_or("");
  c.afterSeq = *after;
  c.anchored = anchored->value_or(false);
  c.anchorSeq = *anchor;
  return c;
}

Status writeLocked(const std::string& spool, const mysqlBinlogChain& c) {
  json::Writer w;
  w.begin_object();
  if (c.startSeq) {
    w.key("start_seq");
    w.int64(*c.startSeq);
    w.field("start_file", c.startFile);
  }
  if (c.afterSeq) {
    w.key("after_seq");
    w.int64(*c.afterSeq);
  }
  w.field("anchored", c.anchored);
  if (c.anchorSeq) {
    w.key("anchor_seq");
    w.int64(*c.anchorSeq);
  }
  w.end_object();
  if (Status st = pfs::write_file_atomic(chainPath(spool), w.take() + "\n", 0600); !st.ok()) {
    return errorf("write binlog chain record %s: %w", chainPath(spool), st.error());
  }
  return Status();
}

}  // namespace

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
