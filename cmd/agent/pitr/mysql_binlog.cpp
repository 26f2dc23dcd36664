/*
 * Captures a server's binlogs for point-in-time recovery by running two tasks over one spool
 * directory. The stream task picks a start file from the server's list, the archive, the spool and
 * the chain record, then runs the server's own binlog tool, which writes raw files into the spool.
 * The upload task inspects the spooled files in sequence order, sends all but the newest, deletes
 * what the archive holds, and rotates the server's binlog when the newest file has grown for long
 * enough. Temporary failures are logged and tried again; an error marked ErrMySQLBinlogFatal ends
 * both tasks, except that binlogs purged too early restart the chain with a new base dump.
 */
#include "cmd/agent/pitr/mysql_binlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/children/process_group.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/doctor/mysql_pitr.hpp"
#include "cmd/agent/link/archive_supervisor.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/pitr/basebackup_upload.hpp"
#include "cmd/agent/pitr/mysql_basebackup.hpp"
#include "cmd/agent/pitr/mysql_binlog_chain.hpp"
#include "cmd/agent/pitr/output_window.hpp"
#include "cmd/agent/pitr/spool_upload.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/retry.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/archive_lists.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::pitr {

namespace fs = std::filesystem;
namespace io = platform::io;
using platform::text::trim_space;

namespace {

// In the order the error names the first one found.
constexpr std::string_view kBinlogFatalPhrases[] = {
    "could not find first log file",
    "has been purged",
    "could not find target log",
    "client requested master to start replication from position",
};
// Written in lower case like the fatal phrases, because mysqlBinlogStderr lower-cases the tool's
// output before it searches.
constexpr std::string_view kBinlogAnonymous = "cannot replicate anonymous transaction";
// Limits the stderr text kept for messages. Finding a phrase does not depend on it, since write()
// scans the data as it arrives.
constexpr size_t kBinlogStderrWindow = size_t{64} << 10;

// The mark is what binlogStreamLoop tests to give up instead of trying again, so an error that may
// pass by itself must not be built here.
Error binlogFatal(std::string text) { return Error(std::move(text), ErrMySQLBinlogFatal); }

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// False once the context has ended, even when the sleep ran its full time, so a loop on this
// condition starts no further pass after a stop.
bool binlogWait(const mysqlBinlogTiming& t, const Context& ctx, Duration d) {
  return t.clock->sleep_until(ctx, t.clock->now() + d) && !ctx.done();
}

// A file name's sequence for sorting; only called for binlog names.
int64_t binlogSeqOr(std::string_view name, int64_t fallback) { return mysqlBinlogSeqOf(name).value_or(fallback); }

// The binlog files of the spool, by sequence number.
Result<std::vector<std::string>> spooledBinlogs(const std::string& spool) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(spool, ec);
  if (ec) return Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(ec.message());
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    // Both tests are needed: a suffix of 19 digits passes the name test but has no sequence. Names
    // such as "mysql-bin.000042.unfinished" fail the first test, which keeps set-aside files out
    // of every pass.
    if (isMySQLBinlogName(name) && mysqlBinlogSeqOf(name)) names.push_back(std::move(name));
  }
  // Sorted by number, not by text: as text "bin.1000000" would come before "bin.999999", and the
  // newest file, which must not be uploaded, would be the wrong one.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& x, const std::string& y) { return binlogSeqOr(x, 0) < binlogSeqOr(y, 0); });
  return names;
}

// Leaves the names unfiltered, since selectMySQLBinlogStartFile skips those that are no binlog
// names.
std::vector<std::string> binlogSpoolEntries(const std::string& spool) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(spool, ec)) {
    std::error_code tec;
    if (!e.is_directory(tec)) names.push_back(e.path().filename().string());
  }
  return names;
}

std::set<std::string> binlogNamesOf(const archivedMySQLBinlogs& listed) {
  std::set<std::string> out;
  for (const auto& [name, _] : listed) out.insert(name);
  return out;
}

// Where the chain the archive continues starts; none for a chain since the
// archive began, and for a record that cannot be read (the chain is then
// judged as a whole, as before there were records).
std::optional<int64_t> chainStartOf(const std::string& spool) {
  auto chain = readMySQLBinlogChain(spool);
  if (!chain.ok()) {
    log::printf("mysql-binlog-archive: %v", chain.error());
    return std::nullopt;
  }
  return chain->startSeq;
}

// The server purged what the archive had not captured: the chain so far
// ends at the gap, and a new one starts at the server's earliest file. The
// spool's newest file of the old chain was the one the tool was writing:
// when its last event closes it, it is whole and is uploaded like the
// others; otherwise it may be cut short and keeps its bytes under a name no
// pass uploads. The gap is reported through the supervisor's last error.
// The answer says whether a base dump taken after the purge anchors the new
// chain already.
Result<bool> restartChainAfterPurge(link::AgentClient& a, const Context& ctx, const std::string& spool,
                                    const std::string& tool, const mysqlBinlogPurged& p, const std::string& gap) {
  if (auto names = spooledBinlogs(spool); names.ok()) {
    // Goes from the newest file down. Files at or above the server's earliest sequence belong to
    // the new chain and are passed over; the first one below it is the only file judged, as each
    // way on from there leaves the loop.
    for (auto it = names->rbegin(); it != names->rend(); ++it) {
      if (binlogSeqOr(*it, 0) >= p.earliestSeq) continue;
      const std::string from = spool + "/" + *it;
      if (inspectMySQLBinlogHeader(ctx, dbclient::toolEnvironment(a), tool, from).closed) break;
      // An inspection cut off by a stop also reports the file as not closed. Without this check
      // before the rename, a whole file would be set aside and never uploaded.
      if (ctx.done()) return binlogFatal("mysql-binlog-archive: stopped while restarting the chain");
      // With this ending the text after the last dot is no longer digits, so isMySQLBinlogName
      // refuses the file while its bytes stay on disk.
      const std::string to = from + ".unfinished";
      if (::rename(from.c_str(), to.c_str()) != 0) {
        return binlogFatal(strf("mysql-binlog-archive: set aside the unfinished %s: %s", *it, base::errno_text(errno)));
      }
      log::printf("mysql-binlog-archive: %s of the broken chain may be cut short; kept as %s and not uploaded", *it,
                  *it + ".unfinished");
      break;
    }
  }
  // Recorded after the rename, so that a failed rename leaves the old chain record in place and
  // the gap is found again.
  auto anchored = restartMySQLBinlogChain(spool, p.earliest, p.earliestSeq, p.lastSeq);
  if (!anchored.ok()) {
    return binlogFatal(
        strf("%s; mysql-binlog-archive: cannot record the new chain: %s", gap, anchored.error().message()));
  }
  const std::string notice = strf(
      "mysql-binlog-archive: binlog gap — the server purged binlogs after seq %d before they were uploaded; PITR "
      "continuity is broken before %s, where a new chain starts with a fresh base backup",
      p.lastSeq, p.earliest);
  log::line(notice);
  // The run goes on after a restarted chain, so no returned error would tell of the gap; it is
  // left here instead.
  if (a.mysqlBinlog) a.mysqlBinlog->setLastError(notice);
  return *anchored;
}

// "#YYMMDD HH:MM:SS server id" in UTC.
std::optional<TimePoint> binlogEventTime(std::string_view l) {
  // "#240305  9:07:01 server id 1" gives 2024-03-05 09:07:01 UTC: six digits at 1 to 6, blanks
  // from 7 on, then the parts 9, 7 and 1. The length check makes the fixed positions up to 7
  // readable.
  if (l.size() < 8 || l[0] != '#') return std::nullopt;
  for (size_t i = 1; i <= 6; ++i) {
    if (!isDecimalDigit(l[i])) return std::nullopt;
  }
  size_t p = 7;
  if (p >= l.size() || (l[p] != ' ' && l[p] != '\t')) return std::nullopt;
  while (p < l.size() && (l[p] == ' ' || l[p] == '\t')) ++p;
  int parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    const size_t from = p;
    while (p < l.size() && isDecimalDigit(l[p])) ++p;
    const size_t n = p - from;
    // The hour may have one digit, as the tool pads it with a blank; minutes and seconds need two.
    if (n == 0 || n > 2 || (k > 0 && n != 2)) return std::nullopt;
    parts[k] = std::stoi(std::string(l.substr(from, n)));
    if (k < 2) {
      if (p >= l.size() || l[p] != ':') return std::nullopt;
      ++p;
    }
  }
  if (p >= l.size() || (l[p] != ' ' && l[p] != '\t')) return std::nullopt;
  while (p < l.size() && (l[p] == ' ' || l[p] == '\t')) ++p;
  // The words after the time tell an event line from other comment lines that happen to begin with
  // digits.
  if (l.substr(p, 9) != "server id") return std::nullopt;
  auto num = [&](size_t at) { return (l[at] - '0') * 10 + (l[at + 1] - '0'); };
  struct tm tm {};
  // tm_year counts from 1900, so the two-digit year always falls in 2000 to 2099: "24" becomes
  // 124. The month is counted from 0.
  tm.tm_year = 100 + num(1);
  tm.tm_mon = num(3) - 1;
  tm.tm_mday = num(5);
  tm.tm_hour = parts[0];
  tm.tm_min = parts[1];
  tm.tm_sec = parts[2];
  // Second 60 is let through for a leap second; timegm carries it into the next minute.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, which holds only because inspectMySQLBinlogHeader runs the
  // tool with TZ=UTC.
  const time_t t = ::timegm(&tm);
  return TimePoint(std::chrono::seconds(t));
}

// MySQL: GTID_NEXT\s*=\s*'…'.
std::optional<std::string> binlogGTIDNext(std::string_view l) {
  // Returns the text between the quotes after the first GTID_NEXT, trimmed and otherwise as it
  // stands. Blanks around the equals sign are allowed; a missing closing quote or empty quotes
  // give none.
  const size_t at = l.find("GTID_NEXT");
  if (at == std::string_view::npos) return std::nullopt;
  size_t p = at + 9;
  while (p < l.size() && std::isspace(static_cast<unsigned char>(l[p]))) ++p;
  if (p >= l.size() || l[p] != '=') return std::nullopt;
  ++p;
  while (p < l.size() && std::isspace(static_cast<unsigned char>(l[p]))) ++p;
  if (p >= l.size() || l[p] != '\'') return std::nullopt;
  const size_t end = l.find('\'', p + 1);
  if (end == std::string_view::npos || end == p + 1) return std::nullopt;
  std::string v(trim_space(l.substr(p + 1, end - p - 1)));
  if (v.empty()) return std::nullopt;
  return v;
}

// MariaDB: the GTID event line "#… server id …\tGTID 0-1-7 trans".
std::optional<std::string> binlogMariaDBGTID(std::string_view l) {
  if (l.empty() || l[0] != '#') return std::nullopt;
  const size_t at = l.find("\tGTID ");
  if (at == std::string_view::npos) return std::nullopt;
  size_t p = at + 6;
  const size_t from = p;
  // Takes digits and dashes up to the first other character and accepts them only as three
  // numbers: "0-1-7" has two dashes and ends in a digit, while "0-1" and "0-1-" are refused.
  int dashes = 0;
  bool digit = false;
  while (p < l.size() && (isDecimalDigit(l[p]) || l[p] == '-')) {
    if (l[p] == '-') {
      // A dash needs a digit before it, which refuses "-1-7" and "0--7".
      if (!digit) return std::nullopt;
      ++dashes;
      digit = false;
    } else {
      digit = true;
    }
    ++p;
  }
  if (dashes != 2 || !digit) return std::nullopt;
  // The GTID must end at a blank or at the end of the line, so "0-1-7x" is not cut down to a GTID
  // that was never there.
  if (p < l.size() && l[p] != ' ' && l[p] != '\t') return std::nullopt;
  return std::string(l.substr(from, p - from));
}

}  // namespace

// A 32-bit FNV-1a hash of the id, so the same database gets the same server id at each start
// without anything being stored. The multiplication is meant to wrap, which unsigned arithmetic
// allows.
uint32_t mysqlBinlogServerID(std::string_view databaseID) {
  uint32_t h = 2166136261u;
  for (unsigned char c : databaseID) {
    h ^= c;
    h *= 16777619u;
  }
  // Keeps 30 bits of the hash and sets the next one, so the id lies between 1073741824 and
  // 2147483647: never zero, and far above the small numbers usually given to servers by hand. Two
  // databases can still hash to the same id.
  return (h & 0x3fffffffu) | 0x40000000u;
}

// Accepts "mysql-bin.000042" and refuses ".000042" (no base name), "mysql-bin.00042" (five
// digits), "mysql-bin.index" and "a.b.000042" (a dot in the base name). The narrow character set
// also keeps path separators out of names that are later joined to the spool path.
bool isMySQLBinlogName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  for (size_t i = 0; i < dot; ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDecimalDigit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  const std::string_view digits = name.substr(dot + 1);
  return digits.size() >= 6 && std::all_of(digits.begin(), digits.end(), isDecimalDigit);
}

// Reads only what follows the last dot: "mysql-bin.000042" gives 42, but "x.7" gives 7 as well, so
// callers that need a real binlog name check isMySQLBinlogName too.
std::optional<int64_t> mysqlBinlogSeqOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  // Eighteen digits always fit in int64_t, so the conversion below cannot overflow.
  if (!std::all_of(digits.begin(), digits.end(), isDecimalDigit) || digits.size() > 18) return std::nullopt;
  return std::stoll(std::string(digits));
}

Result<mysqlBinlogTool> mysqlBinlogStreamCommand(std::string_view version, uint32_t serverID) {
  const std::string v(trim_space(version));
  // An empty version would otherwise fall through to the MySQL tool, whose server id option
  // differs from MariaDB's.
  if (v.empty()) return Error("empty server version string: cannot choose binlog stream command");
  // MariaDB puts its name into the version text, as in "10.11.6-MariaDB-log"; whatever lacks it is
  // taken for MySQL.
  if (lowerASCII(v).find("mariadb") != std::string::npos) {
    return mysqlBinlogTool{"mariadb-binlog", "--stop-never-slave-server-id=" + std::to_string(serverID)};
  }
  return mysqlBinlogTool{"mysqlbinlog", "--connection-server-id=" + std::to_string(serverID)};
}

// Picks the file to stream from so that nothing between the archive and the server is skipped.
// With files 5 to 9 on the server, 5 and 6 archived and 7 spooled, the last held is 7 and file 7
// is streamed again from its start, since the spooled copy may be incomplete.
Result<std::string> selectMySQLBinlogStartFile(std::string_view showBinaryLogs, const std::set<std::string>& archived,
                                               const std::vector<std::string>& spooled, int64_t floor,
                                               std::optional<int64_t> chainStart) {
  struct serverLog {
    std::string name;
    int64_t seq;
  };
  std::vector<serverLog> logs;
  const std::string_view text = trim_space(showBinaryLogs);
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim_space(text.substr(pos, nl - pos));
    pos = nl + 1;
    // Only the first column is used; the size and any later columns depend on the server.
    const size_t tab = line.find('\t');
    const std::string_view name = trim_space(tab == std::string_view::npos ? line : line.substr(0, tab));
    if (name.empty() || !isMySQLBinlogName(name)) continue;
    if (auto seq = mysqlBinlogSeqOf(name)) logs.push_back({std::string(name), *seq});
  }
  if (logs.empty()) return Error("SHOW BINARY LOGS returned no usable binlog files");
  std::stable_sort(logs.begin(), logs.end(), [](const serverLog& x, const serverLog& y) { return x.seq < y.seq; });
  const serverLog& earliest = logs.front();
  const serverLog& newest = logs.back();

  // A restarted chain holds at least the file before its start.
  std::optional<int64_t> last;
  // For a chain that starts at 12 the last held file counts as 11. An earliest server file of 12
  // is then no gap, and the purge that caused the restart is not reported again.
  if (chainStart) last = *chainStart - 1;
  auto consider = [&](const std::string& name) {
    if (!isMySQLBinlogName(name)) return;
    auto s = mysqlBinlogSeqOf(name);
    if (!s || (chainStart && *s < *chainStart)) return;
    if (!last || *s > *last) last = *s;
  };
  for (const auto& n : archived) consider(n);
  for (const auto& n : spooled) consider(n);

  int64_t from = 0;
  if (last) {
    // Neighbouring numbers are no gap: with 7 held, an earliest file of 8 continues the chain,
    // while 9 means that file 8 is lost.
    if (*last + 1 < earliest.seq) {
      // The attached mysqlBinlogPurged is what chooseMySQLBinlogStart looks for to restart the
      // chain. Without it this error would end the stream task.
      return Error(strf("mysql-binlog-archive: FATAL binlog gap — earliest binlog on server is %s (seq %d) but the "
                        "last archived/spooled segment is seq %d; the server purged binlogs before they were uploaded "
                        "(archive lag exceeded binlog_expire_logs_seconds). PITR continuity is BROKEN; recovery "
                        "requires a fresh base backup",
                        earliest.name, earliest.seq, *last),
                   ErrMySQLBinlogFatal)
          .with_detail(std::make_shared<mysqlBinlogPurged>(earliest.name, earliest.seq, *last));
    }
    // The last held file itself is asked for, not the one after it. The floor wins once
    // binlogStreamLoop has raised it past a file the server refuses to stream.
    from = std::max(floor, *last);
  } else {
    // With no chain yet, capture begins at the server's newest file and not at its whole history,
    // because a base dump taken now needs nothing older.
    from = std::max(floor, newest.seq);
  }
  for (const auto& l : logs) {
    // The list is sorted, so the first match is the lowest. If the file asked for is gone but its
    // successor is there, the successor is taken.
    if (l.seq >= from) return l.name;
  }
  // Reached when all the server's numbers lie below the last held one, as after its numbering
  // began again: with 40 archived and 3 the newest on the server, file 3 is streamed.
  if (newest.seq >= floor) return newest.name;
  // Not marked fatal, so the stream task keeps asking until a rotation gives a file at or above
  // the floor.
  return errorf(
      "mysql-binlog-archive: no binlog file at or after seq %d on the server (newest is %s); every earlier file was "
      "rejected as unstreamable — waiting for the server to rotate to a new binlog file",
      from, newest.name);
}

// Looks for a hole from the highest archived file below the spool up to the highest known one.
// With 3, 5 and 6 archived and 8 and 9 spooled, the known set is 6, 8, 9 and the answer is 7; the
// older hole at 4 is not looked at. An empty spool gives none.
std::optional<int64_t> firstMissingMySQLBinlogSeq(const std::set<std::string>& archived,
                                                  const std::vector<std::string>& spooled,
                                                  std::optional<int64_t> chainStart) {
  // Numbers before a restarted chain are left out, or the gap that caused the restart would be
  // reported as fatal on each pass.
  const auto inChain = [&](int64_t s) { return !chainStart || s >= *chainStart; };
  std::set<int64_t> spool, known;
  for (const auto& n : spooled) {
    if (!isMySQLBinlogName(n)) continue;
    if (auto s = mysqlBinlogSeqOf(n); s && inChain(*s)) spool.insert(*s);
  }
  if (spool.empty()) return std::nullopt;
  known = spool;
  const int64_t lowest = *spool.begin();
  std::optional<int64_t> below;
  for (const auto& n : archived) {
    auto s = mysqlBinlogSeqOf(n);
    if (!s || !inChain(*s)) continue;
    // Archived files among the spooled ones fill the places of files already uploaded and deleted.
    // Below the spool only the highest counts, as the link between the two.
    if (*s >= lowest) {
      known.insert(*s);
    } else if (!below || *s > *below) {
      below = *s;
    }
  }
  if (below) known.insert(*below);
  if (known.size() < 2) return std::nullopt;
  for (int64_t n = *known.begin(); n < *known.rbegin(); ++n) {
    if (known.count(n) == 0) return n;
  }
  return std::nullopt;
}

bool mysqlBinlogRotationRule::due(TimePoint now, const std::string& newest, int64_t size) {
  // A negative size means that it could not be read; the last known one stands in for it.
  if (size < 0) size = last_;
  if (newest != newest_) {
    // A new file became the newest: what it holds now is its start.
    newest_ = newest;
    baseline_ = size;
    last_ = size;
    return false;
  }
  last_ = size;
  // No size was known when this file was first seen, so the first one read becomes the start to
  // measure growth from.
  if (baseline_ < 0) {
    baseline_ = size;
    return false;
  }
  // Time alone is not enough: a file first seen at 200 bytes and still at 200 is left alone
  // however long it stays, so an idle server is not made to write one empty binlog after another.
  return now - mark_ >= after_ && size > baseline_;
}

// Rebuilds lines from chunks cut at any place: a piece without a newline waits in buf_ for the
// next write. Never returns an error, even after the scan has stopped, so the tool's output is
// drained to its end.
Status mysqlBinlogHeaderScanner::write(std::string_view data) {
  if (stopped_) return Status();
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    const std::string_view piece = data.substr(pos, nl == std::string_view::npos ? data.size() - pos : nl - pos);
    // Checked before the append, so that buf_ cannot grow past the limit however long a line of
    // the tool's output is.
    if (buf_.size() + piece.size() > kLineLimit) {
      // A line longer than the limit ends the scan with what it found; the
      // rest is taken and dropped so that the tool runs to its end.
      stopped_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
      return Status();
    }
    if (nl == std::string_view::npos) {
      buf_.append(piece);
      break;
    }
    // A line that lies whole in one chunk is read in place, without a copy.
    if (buf_.empty()) {
      line(piece);
    } else {
      buf_.append(piece);
      line(buf_);
      buf_.clear();
    }
    pos = nl + 1;
  }
  return Status();
}

// Gives the last line its turn when the output ended without a newline. Must run before the header
// is read, since that line may hold the event that closes the file.
Status mysqlBinlogHeaderScanner::close() {
  if (!stopped_ && !buf_.empty()) line(buf_);
  buf_.clear();
  return Status();
}

void mysqlBinlogHeaderScanner::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (auto t = binlogEventTime(l)) {
    if (!header_.firstEventAt) header_.firstEventAt = t;
    header_.lastEventAt = t;
    // Set anew at each dated line, so only the last event decides. A Rotate or Stop event followed
    // by another event leaves the file counted as open.
    header_.closed = l.find("\tRotate to ") != std::string_view::npos || l.ends_with("\tStop");
  }
  // A line is tried in MySQL's form first and then in MariaDB's, so the scanner need not know
  // which server wrote the file.
  std::optional<std::string> g = binlogGTIDNext(l);
  if (!g) g = binlogMariaDBGTID(l);
  if (g) {
    if (header_.gtidFirst.empty()) header_.gtidFirst = *g;
    header_.gtidLast = *g;
  }
}

// The lock covers carry, seen and anonymous. The window is written and read outside it.
struct mysqlBinlogStderr::State {
  std::mutex mu;
  outputWindow window{kBinlogStderrWindow};
  // The last bytes of the previous write, lower-cased, so that a phrase
  // split across two writes is still found.
  std::string carry;
  // Once set, a flag stays set, so a phrase still counts after its text has left the window.
  bool seen[std::size(kBinlogFatalPhrases)] = {};
  bool anonymous = false;
};

mysqlBinlogStderr::mysqlBinlogStderr() : s_(std::make_shared<State>()) {}

Status mysqlBinlogStderr::write(std::string_view data) {
  (void)s_->window.write(data);
  std::lock_guard l(s_->mu);
  // With "has been pur" in one write and "ged" in the next, the phrase appears whole only in this
  // joined text. Finding it twice does no harm, as the flags are only ever set.
  std::string scan = s_->carry + lowerASCII(data);
  for (size_t i = 0; i < std::size(kBinlogFatalPhrases); ++i) {
    if (!s_->seen[i] && scan.find(kBinlogFatalPhrases[i]) != std::string::npos) s_->seen[i] = true;
  }
  if (scan.find(kBinlogAnonymous) != std::string::npos) s_->anonymous = true;
  // Must be at least the longest phrase less one character. The longest now has 58, so 80 leaves
  // room; a longer phrase in the list may need a larger value.
  constexpr size_t kCarry = 80;
  s_->carry = scan.size() > kCarry ? scan.substr(scan.size() - kCarry) : scan;
  return Status();
}

std::string mysqlBinlogStderr::text() const { return s_->window.text(); }

// Answers in the order of the list, not in the order in which the phrases arrived.
std::optional<std::string_view> mysqlBinlogStderr::fatalPhrase() const {
  std::lock_guard l(s_->mu);
  for (size_t i = 0; i < std::size(kBinlogFatalPhrases); ++i) {
    if (s_->seen[i]) return kBinlogFatalPhrases[i];
  }
  return std::nullopt;
}

bool mysqlBinlogStderr::anonymousTransaction() const {
  std::lock_guard l(s_->mu);
  return s_->anonymous;
}

std::vector<std::string> mysqlBinlogStreamArgs(const dbclient::ToolEnvironment& env, const mysqlBinlogTool& tool,
                                               const std::string& spool, const std::string& startFile) {
  // With --raw the result file option is a prefix for the names written, so the closing slash puts
  // the files inside the spool directory instead of beside it. --stop-never makes the tool follow
  // the server into later files, which is why one start file is enough.
  std::vector<std::string> args{"--read-from-remote-server", "--raw", "--stop-never", "--result-file=" + spool + "/",
                                tool.serverIDArg};
  for (auto& c : dbclient::mysqlClientArgs(env, "", false)) args.push_back(std::move(c));
  // The start file is the tool's positional argument and comes after all options.
  args.push_back(startFile);
  return args;
}

// The id goes into the path unchecked; runMySQLBinlogArchive lets only a UUID get this far. The
// same id gives the same directory, so a restarted run finds the files left in the spool.
std::string mysqlBinlogSpoolDir(const std::string& databaseID) {
  return workdir::effectiveTempDir() + "/pellomar-mysql-binlog/" + databaseID;
}

// A host or socket made only of blanks counts as not set. With neither, the default socket file
// has to exist, and an error while looking counts as no server.
bool mysqlServerConfigured(const dbclient::ToolEnvironment& env) {
  if (!trim_space(env.value("MYSQL_HOST")).empty() || !trim_space(env.value("MYSQL_SOCKET")).empty()) return true;
  std::error_code ec;
  return fs::exists(env.defaultMySQLSocket, ec);
}

// Without fromSeq the whole list is asked for, as the choice of a start file needs; the upload
// pass narrows it to the range it works on.
Result<archivedMySQLBinlogs> listArchivedMySQLBinlogs(link::AgentClient& a, const Context& ctx,
                                                      const std::string& databaseID, std::optional<int64_t> fromSeq) {
  std::string url = a.cfg.ServerURL + std::string(wire::kAgentMySQLBinlogsPath) +
                    "?database_id=" + platform::http::query_escape(databaseID);
  if (fromSeq) url += "&from_seq=" + std::to_string(*fromSeq);
  PLM_ASSIGN_OR_RETURN(auto req, link::newRequestWithParent(a, ctx, link::apiRequestTimeout(a.cfg), "GET", url));
  link::setAgentHeaders(a, req.http);
  auto resp = link::doBufferedCancel(a, req, size_t{64} << 20);
  if (!resp.ok()) return resp.error();
  // Checked before decoding, so an error page is reported with its status and a cut of its text,
  // not as a broken list.
  if (resp->status >= 400) {
    return errorf("HTTP %d: %s", resp->status, dbclient::cutToTail(trim_space(resp->body), 200));
  }
  auto list = wire::parseBinlogFileList(resp->body);
  if (!list.ok()) return errorf("decode binlogs: %w", list.error());
  archivedMySQLBinlogs out;
  for (const wire::binlogFileEntry& e : *list) {
    std::string n(trim_space(e.binlog_file));
    if (n.empty()) continue;
    archivedMySQLBinlog row;
    row.gtidFirst = std::string(trim_space(e.gtid_first));
    row.firstEventAt = e.first_event_at;
    // When a name is listed twice, emplace keeps the first row.
    out.emplace(std::move(n), std::move(row));
  }
  return out;
}

// Sends a value only when the inspection found it, so an unreadable header still lets the file
// itself be uploaded. Times go out in whole seconds, which is why checkMySQLBinlogNameReuse
// compares seconds too.
Status uploadMySQLBinlogSegment(link::AgentClient& a, const Context& ctx, const std::string& spool,
                                const std::string& name, const std::string& databaseID,
                                const mysqlBinlogHeader& header) {
  auto utc = [](TimePoint t) {
    return platform::text::format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
  };
  std::vector<std::pair<std::string, std::string>> headers;
  if (header.firstEventAt) headers.emplace_back("X-Binlog-First-Event-At", utc(*header.firstEventAt));
  if (header.lastEventAt) headers.emplace_back("X-Binlog-Last-Event-At", utc(*header.lastEventAt));
  if (!header.gtidFirst.empty()) headers.emplace_back("X-Binlog-Gtid-First", header.gtidFirst);
  if (!header.gtidLast.empty()) headers.emplace_back("X-Binlog-Gtid-Last", header.gtidLast);
  PLM_ASSIGN_OR_RETURN(auto resp, putSpooledFile(a, ctx, spool, name,
                                                 a.cfg.ServerURL + wire::agentPath(wire::kAgentMySQLBinlogPattern,
                                                                                   {platform::http::path_escape(name)}),
                                                 databaseID, headers));
  // Kept apart from other failures because the file is already there: the caller then compares it
  // with the archived one instead of sending it again.
  if (resp.status == 409) {
    return Error(strf("HTTP 409: %s", dbclient::cutToTail(trim_space(resp.body), 200)), ErrMySQLBinlogAlreadyArchived);
  }
  if (resp.status >= 400) return errorf("HTTP %d: %s", resp.status, dbclient::cutToTail(trim_space(resp.body), 200));
  return Status();
}

mysqlBinlogHeader inspectMySQLBinlogHeader(const Context& ctx, const dbclient::ToolEnvironment& env,
                                           const std::string& tool, const std::string& path) {
  mysqlBinlogHeaderScanner scan;
  auto program = dbclient::lookPath(env, tool);
  // A tool that cannot be found gives an empty header, which reads as not closed and without times
  // or GTIDs.
  if (!program.ok()) return {};
  platform::proc::Command cmd;
  cmd.argv = {*program, "--force-read", path};
  // The tool prints event times in its local zone, and binlogEventTime takes them for UTC. The C
  // locale keeps the wording the scanner searches for.
  cmd.env = env.childEnvironment({"TZ=UTC", "LC_ALL=C"});
  cmd.stderr_mode = platform::proc::Stdio::Null;
  (void)platform::proc::run_streaming(ctx, std::move(cmd), scan, 0);
  (void)scan.close();
  return scan.header();
}

// Makes the server close its current binlog and open the next. Once the stream has brought the new
// file, the old one is no longer the newest in the spool and the next pass can upload it.
Status rotateMySQLBinlogs(link::AgentClient& a, const Context& ctx) {
  constexpr std::string_view kFlush = "FLUSH BINARY LOGS";
  auto r = dbclient::mysqlQuery(ctx, dbclient::toolEnvironment(a), "", kFlush);
  if (!r.ok()) return errorf("rotate binlog (%s): %w", kFlush, r.error());
  return Status();
}

// Tells a file streamed again from a new one under an old name. First GTIDs decide when both sides
// have one: 0-1-7 against 0-1-7 is the same file, 0-1-7 against 0-1-1 is fatal. Otherwise the
// times of the first events are compared.
Status checkMySQLBinlogNameReuse(const std::string& name, const archivedMySQLBinlog& listed,
                                 const mysqlBinlogHeader& spooled) {
  std::string was, now;
  if (!listed.gtidFirst.empty() && !spooled.gtidFirst.empty()) {
    if (listed.gtidFirst == spooled.gtidFirst) return Status();
    was = listed.gtidFirst;
    now = spooled.gtidFirst;
  } else if (listed.firstEventAt && spooled.firstEventAt) {
    auto secs = [](TimePoint t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); };
    if (secs(*listed.firstEventAt) == secs(*spooled.firstEventAt)) return Status();
    was = platform::text::format_rfc3339(secs(*listed.firstEventAt));
    now = platform::text::format_rfc3339(secs(*spooled.firstEventAt));
  } else {
    // With no value known on both sides there is nothing to compare, and the name is taken to mean
    // the same file.
    return Status();
  }
  return binlogFatal(
      strf("mysql-binlog-archive: FATAL binlog name reuse — %s is archived with first GTID %s but the server's file "
           "starts with %s (RESET MASTER or server rebuild); PITR continuity is BROKEN; recovery requires a fresh base "
           "backup",
           name, was, now));
}

// One pass over the spool. Returns an error only for a missing segment or a reused name; whatever
// can be tried again is logged and answered with success, so that the upload task goes on.
Status uploadSpooledMySQLBinlogs(link::AgentClient& a, const Context& ctx, const std::string& spool,
                                 const std::string& databaseID, const std::string& tool, std::string* newest) {
  removeLeftEncryptedCopies(
      spool, [](std::string_view name) { return isMySQLBinlogName(name); }, "mysql-binlog-archive");
  removeLeftMySQLBinlogChainTemporaries(spool);
  auto names = spooledBinlogs(spool);
  if (!names.ok()) {
    log::printf("mysql-binlog-archive: read spool dir (will retry): %v", names.error());
    return Status();
  }
  if (names->empty()) return Status();
  // Set before the archive is asked, so the rotation rule still sees the newest file when the list
  // cannot be fetched.
  if (newest) *newest = names->back();
  const int64_t lowest = binlogSeqOr(names->front(), 0);
  auto listed = listArchivedMySQLBinlogs(a, ctx, databaseID, lowest - 1);
  if (!listed.ok()) {
    // A stop ends the request too: nothing to report then.
    if (!ctx.done()) log::printf("mysql-binlog-archive: list archived (will retry): %v", listed.error());
    return Status();
  }
  // Judged before the first upload of the pass, so nothing behind a hole is sent.
  if (auto missing = firstMissingMySQLBinlogSeq(binlogNamesOf(*listed), *names, chainStartOf(spool))) {
    return binlogFatal(
        strf("mysql-binlog-archive: FATAL binlog gap — segment with file_seq %d is missing between archived/spooled "
             "segments; a binlog was lost mid-stream. PITR continuity is BROKEN; recovery requires a fresh base "
             "backup",
             *missing));
  }
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  // Leaves out the last name, which the tool may still be writing: of 7, 8 and 9 only 7 and 8 are
  // handled. Going upwards and returning at the first failed upload keeps a later file from being
  // archived before an earlier one.
  for (size_t i = 0; i + 1 < names->size(); ++i) {
    if (ctx.done()) return Status();
    const std::string& name = (*names)[i];
    const std::string path = spool + "/" + name;
    const mysqlBinlogHeader header = inspectMySQLBinlogHeader(ctx, env, tool, path);
    // A stop cuts the inspection short, and its partial times and GTIDs must not be sent with the
    // file.
    if (ctx.done()) return Status();
    auto held = listed->find(name);
    Status st;
    if (held == listed->end()) {
      st = uploadMySQLBinlogSegment(a, ctx, spool, name, databaseID, header);
      if (!st.ok() && is(st.error(), ErrMySQLBinlogAlreadyArchived)) {
        // Indexed since the list was taken: judged like a listed file.
        auto again = listArchivedMySQLBinlogs(a, ctx, databaseID, binlogSeqOr(name, 0));
        if (!again.ok()) {
          log::printf("mysql-binlog-archive: upload %s failed (will retry): %v", name, again.error());
          return Status();
        }
        held = listed->end();
        // If the new list lacks the name too, st still holds the conflict, and the pass ends below
        // to be tried again.
        if (auto it = again->find(name); it != again->end()) {
          // Comes before the unlink: a file that differs from the archived one returns here and
          // stays in the spool.
          PLM_TRY(checkMySQLBinlogNameReuse(name, it->second, header));
          (void)::unlink(path.c_str());
          continue;
        }
      }
      if (!st.ok()) {
        if (ctx.done()) return Status();
        log::printf("mysql-binlog-archive: upload %s failed (will retry): %v", name, st.error());
        return Status();
      }
      log::printf("mysql-binlog-archive: archived segment %s", name);
      (void)::unlink(path.c_str());
      continue;
    }
    // Reached for files already archived, such as the last held one that a restarted stream
    // fetched again. They are compared and deleted without another upload.
    PLM_TRY(checkMySQLBinlogNameReuse(name, held->second, header));
    (void)::unlink(path.c_str());
  }
  return Status();
}

namespace {

// The start file by the server's list, the archive, the spool and the
// chain record; after binlogs purged before they were captured, the chain
// restarts at the server's earliest file and the choice is made again
// (`wantsBase` then says so, unless a base dump anchors the new chain
// already).
Result<std::string> chooseMySQLBinlogStart(link::AgentClient& a, const Context& ctx, const std::string& spool,
                                           const std::string& databaseID, const std::string& tool, int64_t floor,
                                           bool* wantsBase) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto select = [&]() -> Result<std::string> {
    auto logs = dbclient::mysqlQuery(ctx, env, "", "SHOW BINARY LOGS");
    if (!logs.ok()) return errorf("SHOW BINARY LOGS: %w", logs.error());
    auto listed = listArchivedMySQLBinlogs(a, ctx, databaseID);
    if (!listed.ok()) return errorf("list archived binlogs: %w", listed.error());
    return selectMySQLBinlogStartFile(*logs, binlogNamesOf(*listed), binlogSpoolEntries(spool), floor,
                                      chainStartOf(spool));
  };
  auto start = select();
  // Non-null only for the gap reported by selectMySQLBinlogStartFile. Other failures go back
  // unchanged, for the stream task to try again.
  const mysqlBinlogPurged* purged = start.ok() ? nullptr : as<mysqlBinlogPurged>(start.error());
  if (purged == nullptr) return start;
  PLM_ASSIGN_OR_RETURN(const bool anchored,
                       restartChainAfterPurge(a, ctx, spool, tool, *purged, start.error().message()));
  // Set before the second choice, so the new chain's base dump is asked for even when that choice
  // fails.
  if (wantsBase) *wantsBase = !anchored;
  // Now reads the new chain record, which sets the last held file to the one before the new start.
  // A second gap at this point is returned, not handled again.
  return select();
}

Status binlogStreamLoop(link::AgentClient& a, const Context& ctx, const std::string& spool,
                        const std::string& databaseID, const mysqlBinlogTool& tool, const mysqlBinlogTiming& timing,
                        const std::function<void()>& anchorNewChain) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  base::restart_waits delay(timing.streamFirstDelay, timing.streamMaxDelay);
  // Kept in memory only: a new run begins at 0 and learns again which files the server refuses.
  int64_t floor = 0;
  while (!ctx.done()) {
    bool wantsBase = false;
    Result<std::string> start = chooseMySQLBinlogStart(a, ctx, spool, databaseID, tool.tool, floor, &wantsBase);
    // Comes before the checks for a stop and a failed start, because the chain record is already
    // rewritten and a later round would not ask again.
    if (wantsBase) anchorNewChain();
    if (ctx.done()) return Status();
    if (!start.ok()) {
      if (is(start.error(), ErrMySQLBinlogFatal)) return start.error();
      log::printf("mysql-binlog-archive: could not select start binlog (%v) — retry in %s", start.error(),
                  delay.next());
    } else {
      mysqlBinlogStderr errText;
      Status st;
      if (auto program = dbclient::lookPath(env, tool.tool); !program.ok()) {
        st = program.error();
      } else {
        auto cmd = children::newProcessGroupCommand(ctx, *program, mysqlBinlogStreamArgs(env, tool, spool, *start));
        cmd.cmd.env = env.childEnvironment({"TZ=UTC", "LC_ALL=C"});
        cmd.stderrTo = &errText;
        log::printf("mysql-binlog-archive: streaming from %s", *start);
        // Blocks for as long as the tool streams, normally until a stop or a failure; errText
        // lives in this round and outlasts the call.
        st = children::runInProcessGroup(cmd);
      }
      // A stop ends the tool as well, so its status and stderr are not judged as a failure then.
      if (ctx.done()) return Status();
      const std::string err(trim_space(errText.text()));
      if (st.ok()) {
        // The tool was told never to stop, so even a clean exit is followed by a wait and a new
        // start.
        log::line("mysql-binlog-archive: mysqlbinlog exited cleanly unexpectedly; restarting");
      } else if (auto phrase = errText.fatalPhrase()) {
        return binlogFatal(
            strf("mysql-binlog-archive: FATAL binlog gap — mysqlbinlog cannot resume without data loss (%q). A "
                 "required binlog was purged before it was captured; PITR continuity is BROKEN. Recovery requires a "
                 "fresh base backup. mysqlbinlog: %s",
                 *phrase, dbclient::cutToTail(err, 400)));
      } else if (errText.anonymousTransaction()) {
        const auto seq = mysqlBinlogSeqOf(*start);
        if (seq && floor < *seq + 1) {
          // When file 12 is refused the floor becomes 13, and the next choice takes 13 or waits
          // until the server has it. Choosing by the last held file alone would come back to file
          // 12 each time.
          floor = *seq + 1;
          delay.reset();
          log::printf(
              "mysql-binlog-archive: %s contains anonymous (non-GTID) transactions which the server refuses to stream "
              "while GTID_MODE=ON — advancing start floor to seq %d: %s",
              *start, floor, dbclient::cutToTail(err, 200));
        } else {
          log::printf(
              "mysql-binlog-archive: %s rejected as unstreamable (anonymous transaction under GTID_MODE=ON) and the "
              "start floor cannot advance — retry in %s: %s",
              *start, delay.next(), dbclient::cutToTail(err, 200));
        }
      } else {
        log::printf("mysql-binlog-archive: mysqlbinlog transient failure (%v): %s — retry in %s", st.error(),
                    dbclient::cutToTail(err, 200), delay.next());
      }
    }
    // Each round that does not return ends here, so a tool that fails at once is not started again
    // without a pause.
    if (!delay.wait(ctx, *timing.clock)) return Status();
  }
  return Status();
}

// Waits before the first pass, too. A fatal error of a pass leaves the loop; a failed rotation
// does not.
Status binlogUploadLoop(link::AgentClient& a, const Context& ctx, const std::string& spool,
                        const std::string& databaseID, const mysqlBinlogTool& tool, const mysqlBinlogTiming& timing) {
  mysqlBinlogRotationRule rule(timing.clock->now(), timing.rotateAfter);
  while (binlogWait(timing, ctx, timing.uploadEvery)) {
    std::string newest;
    PLM_TRY(uploadSpooledMySQLBinlogs(a, ctx, spool, databaseID, tool.tool, &newest));
    // No name means an empty spool or one that could not be read, with nothing to measure.
    if (ctx.done() || newest.empty()) continue;
    std::error_code ec;
    const auto size = fs::file_size(fs::path(spool) / newest, ec);
    if (!rule.due(timing.clock->now(), newest, ec ? -1 : static_cast<int64_t>(size))) continue;
    if (Status st = rotateMySQLBinlogs(a, ctx); !st.ok()) {
      if (!ctx.done()) log::printf("mysql-binlog-archive: %v (will retry)", st.error());
      // Leaves the rule's mark as it was, so the rotation is due again at the next pass instead of
      // after a whole interval.
      continue;
    }
    log::line("mysql-binlog-archive: rotated binlog to bound restore window");
    rule.rotated(timing.clock->now());
  }
  return Status();
}

// Two tasks that fail as one: the first error cancels the other.
Status runBinlogPair(const Context& parent, const std::function<Status(const Context&)>& first,
                     const std::function<Status(const Context&)>& second) {
  auto [ctx, cancel] = parent.with_cancel();
  std::mutex mu;
  Status failed;
  auto run = [&, ctx = ctx, cancel = cancel](const std::function<Status(const Context&)>& task) {
    Status st = task(ctx);
    // A task that ends without an error does not stop the other one.
    if (st.ok()) return;
    std::lock_guard lock(mu);
    // Keeps the first error only; what the other task reports after the cancel would hide the
    // cause.
    if (failed.ok()) failed = st;
    cancel.cancel();
  };
  {
    // The inner scope joins both threads at its end, so failed can be read below without the lock.
    std::jthread t1([&] { run(first); });
    std::jthread t2([&] { run(second); });
  }
  cancel.cancel();
  return failed;
}

}  // namespace

// Runs until a stop or a fatal error. The checks come first, so a server or id that does not fit
// fails before a directory is made or a base dump is asked for.
Status runMySQLBinlogArchive(link::AgentClient& a, const Context& ctx, const std::string& databaseID,
                             const mysqlBinlogTiming& timing) {
  if (databaseID.empty()) {
    return Error(
        "mysql-binlog-archive: no cloud database_id resolved for the managed database; cannot tag binlog segments");
  }
  // The id names the spool directory: only a UUID may.
  if (!platform::id::UUID::parse(databaseID).ok()) {
    return errorf("mysql-binlog-archive: database id %q is not a UUID", databaseID);
  }
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  PLM_TRY(doctor::checkMySQLPITRRuntimeReady(ctx, env));
  // Replay filters the binlog by schema, which only row events allow.
  auto format = dbclient::mysqlQuery(ctx, env, "", "SELECT @@GLOBAL.binlog_format");
  if (!format.ok()) return errorf("mysql-binlog-archive: read binlog_format: %w", format.error());
  if (const std::string f(trim_space(*format)); platform::text::ascii_upper(f) != "ROW") {
    return errorf(
        "mysql-binlog-archive: binlog_format is %s; PITR replay filters by schema and needs binlog_format=ROW", f);
  }
  const std::string spool = mysqlBinlogSpoolDir(databaseID);
  {
    std::error_code ec;
    fs::create_directories(spool, ec);
    // Binlogs hold the rows of the tables, so only the agent's own user may enter the directory.
    // The mode is set each time, also on a directory that was already there.
    if (ec || ::chmod(spool.c_str(), 0700) != 0) {
      return errorf("mysql-binlog-archive: create spool dir %q: %w", spool,
                    Error(ec ? ec.message() : base::errno_text(errno)));
    }
  }
  const uint32_t serverID = mysqlBinlogServerID(databaseID);
  log::printf("mysql-binlog-archive: started (spool=%s server-id=%s database=%s)", spool, std::to_string(serverID),
              databaseID);
  // A chain that a base dump anchors needs none at a restart: a dump per
  // start would only repeat what the console holds.
  if (auto chain = readMySQLBinlogChain(spool); chain.ok() && chain->anchored) {
    log::printf(
        "mysql-binlog-archive: the binlog chain is anchored by a base backup at seq %d; no cold-start base "
        "backup needed",
        chain->anchorSeq.value_or(0));
  } else {
    requestColdStartMySQLBasebackup(a, ctx, databaseID);
  }
  // Runs beside the stream because a dump can take hours and binlogs must be captured meanwhile.
  // The jthread joins when it is destroyed, so this function does not return before the poll has
  // ended.
  std::jthread basebackupPoll([&a, ctx] { runPendingMySQLBasebackup(a, ctx); });
  // A chain restarted during the run asks for its base dump at once.
  std::mutex anchorMu;
  // Holds the polls started during the run until the end, when destroying the vector joins them.
  std::vector<std::jthread> anchorPolls;
  // Called from the stream task. It uses the context of the whole run, not the one the two tasks
  // share, so an error in one of them does not cancel a dump under way.
  auto anchorNewChain = [&a, &anchorMu, &anchorPolls, ctx, databaseID] {
    requestColdStartMySQLBasebackup(a, ctx, databaseID);
    std::lock_guard lock(anchorMu);
    anchorPolls.emplace_back([&a, ctx] { runPendingMySQLBasebackup(a, ctx); });
  };

  auto version = dbclient::mysqlQuery(ctx, env, "", "SELECT VERSION()");
  if (!version.ok()) return errorf("mysql-binlog-archive: detect server vendor: %w", version.error());
  PLM_ASSIGN_OR_RETURN(mysqlBinlogTool tool, mysqlBinlogStreamCommand(*version, serverID));

  Status st = runBinlogPair(
      ctx, [&](const Context& c) { return binlogStreamLoop(a, c, spool, databaseID, tool, timing, anchorNewChain); },
      [&](const Context& c) { return binlogUploadLoop(a, c, spool, databaseID, tool, timing); });
  // Tests the caller's context, which a failure inside the pair does not cancel. An error that
  // comes with a stop is thus a normal end, while a fatal one still gets through.
  if (!st.ok() && ctx.done()) return Status();
  return st;
}

}  // namespace pellomar::agent::pitr
