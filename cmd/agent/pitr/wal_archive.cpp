/*
 * Keeps a PostgreSQL server's WAL flowing to the console: pg_receivewal streams it through a
 * replication slot into a spool directory, from which finished segments are uploaded and then
 * deleted. runWALArchive first makes sure the slot's disk use is bounded, checks that spool and
 * server belong to the same cluster and creates the slot. It then runs three tasks that stream,
 * upload and watch the slot until the context ends or one fails. The tasks meet through the
 * spool's files, and the uploader and the slot watcher also share a progress time. Errors carrying
 * ErrWALArchiveFatal end the run, while other failures inside the loops are logged and retried.
 */
#include "cmd/agent/pitr/wal_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/children/process_group.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/basebackup_upload.hpp"
#include "cmd/agent/pitr/output_window.hpp"
#include "cmd/agent/pitr/spool_upload.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/pitr/wal_xact_scan.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/retry.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/archive_lists.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::agent::pitr {

namespace fs = std::filesystem;
namespace io = platform::io;
using platform::text::trim_space;

namespace {

// Entries must be lower case, because terminalWALError lowers only the tool's text before
// searching. "does not exist" also matches a missing slot, which therefore ends the run instead of
// being retried.
constexpr std::string_view kTerminalPhrases[] = {
    "has already been removed", "requested wal segment", "does not exist",
    "has been invalidated",     "invalidating",          "exceeds max_slot_wal_keep_size",
};
constexpr const char* kSystemIDFile = "system_identifier";
constexpr Duration kRetiredSpoolAge = base::kHour * 24 * 7;

// Lower-case digits are rejected on purpose: PostgreSQL writes segment names in upper case, and
// the archived names are raised to upper case before they are compared with these.
bool isHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Attaches the sentinel by which walUploadLoop tells an error that must end the run from one that
// the next sweep may cure.
Error fatal(std::string text) { return Error(std::move(text), ErrWALArchiveFatal); }

// The output is trimmed so that callers can compare it directly with values such as "-1", "lost"
// or "0".
Result<std::string> query(link::AgentClient& a, const Context& ctx, std::string_view sql) {
  PLM_ASSIGN_OR_RETURN(std::string out, dbclient::psqlQueryWithMajor(ctx, dbclient::toolEnvironment(a), "", sql, 0));
  return std::string(trim_space(out));
}

std::string slotName(const link::AgentClient& a) { return a.cfg.walSlotName(); }

// Gives an empty string when no slot has the name, which walSlotHealthLoop reports as a missing
// slot and ensureWALSlot simply follows with a create.
Result<std::string> slotStatus(link::AgentClient& a, const Context& ctx) {
  return query(a, ctx,
               "SELECT wal_status FROM pg_replication_slots WHERE slot_name=" + dbclient::sqlLiteral(slotName(a)));
}

// Finished segments in the spool, in name (and so WAL) order.
Result<std::vector<std::string>> finishedSegments(const std::string& spool) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(spool, ec);
  if (ec) return errorf("read spool dir: %w", Error(ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return errorf("read spool dir: %w", Error(ec.message()));
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    if (isFinishedSegmentName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The system identifier the spool was filled from, or empty.
std::string readSpoolSystemID(const std::string& spool) {
  // A file that is absent or cannot be read gives the same empty result, and runWALArchive then
  // skips the cluster comparison, as it does on a first run.
  auto text = platform::fs::read_file(spool + "/" + kSystemIDFile, 256);
  return text.ok() ? std::string(trim_space(*text)) : std::string();
}

// Replaces the identifier through a temporary file and a rename, so a reader finds either the old
// value or the whole new one. The first error is the one returned, and the rename happens only if
// write, fsync and close all succeeded.
Status writeSpoolSystemID(const std::string& spool, const std::string& id) {
  const std::string path = spool + "/" + kSystemIDFile;
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("write %s: %s", tmp, base::errno_text(errno));
  io::FdWriter out(fd, tmp, io::FdMode::kOwn);
  Status st = out.write(id + "\n");
  // The data has to reach the disk before the rename does. Otherwise a crash could leave an empty
  // file under the final name, which reads as "no cluster recorded" and switches the comparison
  // off.
  if (st.ok() && ::fsync(fd) != 0) st = errorf("fsync %s: %s", tmp, base::errno_text(errno));
  Status closed = out.close();
  if (st.ok()) st = closed;
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = errorf("rename %s: %s", tmp, base::errno_text(errno));
  }
  return st;
}

// A cancellable wait on the timing's clock.
bool waitFor(const walArchiveTiming& t, const Context& ctx, Duration d) {
  // False means that the loop calling this should end, even when the cancel arrives just as the
  // wait runs out.
  return t.clock->sleep_until(ctx, t.clock->now() + d) && !ctx.done();
}

// The run's shared view of progress: when the uploader last saw a segment
// finish, on the timing's clock.
struct runProgress {
  // Atomic because the upload and health tasks run on different threads and both write it.
  std::atomic<int64_t> lastFinishedNs{0};
  void mark(TimePoint t) { lastFinishedNs = t.time_since_epoch().count(); }
  TimePoint last() const { return TimePoint(TimePoint::duration(lastFinishedNs.load())); }
};

}  // namespace

// Accepts digits followed directly by an optional, case-sensitive unit. "4GB" and "0" pass; "-1"
// fails for want of a leading digit, "4 GB" because the unit would be " GB", and "4gb" because of
// its case. ensureWALSlotFloor relies on this check, since it puts the value into an SQL
// statement.
bool isValidKeepSize(std::string_view value) {
  std::string_view v = trim_space(value);
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == 0) return false;
  const std::string_view unit = v.substr(i);
  return unit.empty() || unit == "kB" || unit == "MB" || unit == "GB" || unit == "TB";
}

// Returns the first phrase in table order, not in text order. The view points into the static
// table, so it stays valid after the tool's output is gone.
std::optional<std::string_view> terminalWALError(std::string_view stderrText) {
  const std::string l = lowerASCII(stderrText);
  for (std::string_view p : kTerminalPhrases) {
    if (l.find(p) != std::string::npos) return p;
  }
  return std::nullopt;
}

// Covers the wording of the error as well as its SQLSTATE, 42704 (undefined object), so that a
// drop of a slot that has already vanished counts as done.
bool walSlotDropAlreadyGone(const Error& err) {
  const std::string l = lowerASCII(err.message());
  return l.find("does not exist") != std::string::npos || l.find("undefined object") != std::string::npos ||
         l.find("42704") != std::string::npos;
}

// A name is 24 hex digits: eight each for the timeline, the log number and the segment within it.
// The length alone keeps out ".partial" files, ".enc" copies, "00000002.history" and the
// identifier file, so whatever passes is a segment the receiver has completed and renamed.
bool isFinishedSegmentName(std::string_view name) {
  return name.size() == 24 && std::all_of(name.begin(), name.end(), isHexUpper);
}

std::vector<std::string> pgReceivewalArgs(const dbclient::ToolEnvironment& env, std::string_view slot,
                                          std::string_view spool) {
  // --no-loop: the tool's own endless reconnect would hide every error
  // from the run, a lost segment among them; the run retries itself.
  std::vector<std::string> args{"--slot",        std::string(slot), "--directory", std::string(spool),
                                "--no-password", "--verbose",       "--no-loop"};
  for (auto& c : dbclient::postgresClientArgs(env, "")) args.push_back(std::move(c));
  return args;
}

// The default path ends in the slot name, so agents with different slots do not share a spool. A
// configured directory is used exactly as given.
std::string walSpoolDir(const link::AgentClient& a) {
  if (!a.cfg.WALSpoolDir.empty()) return a.cfg.WALSpoolDir;
  return workdir::effectiveTempDir() + "/pellomar-wal/" + a.cfg.walSlotName();
}

// Reads the cluster's identifier from the long page header that opens every WAL segment: 24 bytes
// of standard header, then the identifier as eight bytes. The result is decimal text, the form in
// which pg_control_system() prints it, so the two can be compared as strings.
Result<std::string> segmentSystemIdentifier(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %s", path, base::errno_text(errno));
  unsigned char head[40];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  // Saved before the close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (n < 0) return errorf("read %s: %s", path, base::errno_text(saved));
  if (n < static_cast<ssize_t>(sizeof head)) return errorf("read %s: shorter than a WAL page header", path);
  uint64_t id = 0;
  // Builds the number from the last byte down, because the field is read as little-endian: bytes
  // 01 02 00 00 00 00 00 00 give 0x0201, or 513.
  for (int i = 7; i >= 0; --i) id = (id << 8) | head[24 + i];
  return std::to_string(id);
}

// Makes no connection. A set PGHOST is enough; without one, the server's Unix socket must exist in
// the default directory, for instance ".s.PGSQL.5433" when PGPORT is 5433. A failing lookup counts
// as no server.
bool postgresServerConfigured(const dbclient::ToolEnvironment& env) {
  if (!env.value("PGHOST").empty()) return true;
  std::error_code ec;
  const std::string port = env.value("PGPORT").empty() ? "5432" : env.value("PGPORT");
  return fs::exists("/var/run/postgresql/.s.PGSQL." + port, ec);
}

// The name goes into the statement unquoted, so callers must pass a fixed setting name and not
// outside text.
Result<std::string> showGUC(link::AgentClient& a, const Context& ctx, std::string_view name) {
  return query(a, ctx, "SHOW " + std::string(name));
}

// Succeeds only when the server reports a limit on the WAL a slot may hold back. An existing limit
// is left alone, even if it differs from the configured one; the configured value is applied only
// where the server has none.
Status ensureWALSlotFloor(link::AgentClient& a, const Context& ctx) {
  auto v = showGUC(a, ctx, "max_slot_wal_keep_size");
  if (!v.ok()) return errorf("wal-archive: could not read max_slot_wal_keep_size: %w", v.error());
  if (*v != "-1") {
    log::printf("wal-archive: max_slot_wal_keep_size=%s (bounded) — slot disk usage is capped", *v);
    return Status();
  }
  const std::string keep = a.cfg.walKeepSize();
  if (!keep.empty()) {
    if (!isValidKeepSize(keep)) {
      return errorf("wal-archive: PELLOMAR_WAL_KEEP_SIZE %q is invalid; expected e.g. '4GB', '512MB', '0'", keep);
    }
    // The value passed the pattern above: digits and a unit only.
    if (auto st = query(a, ctx, "ALTER SYSTEM SET max_slot_wal_keep_size = '" + keep + "'"); !st.ok()) {
      // A failed ALTER SYSTEM or reload does not return here. The value read back below decides,
      // so a limit that came from elsewhere in the meantime is accepted as well.
      log::printf(
          "wal-archive: best-effort ALTER SYSTEM SET max_slot_wal_keep_size failed (expected without superuser): %v",
          st.error());
    } else if (auto r = query(a, ctx, "SELECT pg_reload_conf()"); !r.ok()) {
      log::printf("wal-archive: pg_reload_conf after ALTER SYSTEM failed: %v", r.error());
    }
    if (auto again = showGUC(a, ctx, "max_slot_wal_keep_size"); again.ok() && *again != "-1") {
      log::printf("wal-archive: set max_slot_wal_keep_size=%s", *again);
      return Status();
    }
  }
  return Error(
      "wal-archive: REFUSING to run — max_slot_wal_keep_size is unbounded (-1). A replication slot would pin WAL "
      "without limit and can fill the primary's disk. Set max_slot_wal_keep_size to a bounded value (e.g. '4GB') as "
      "a superuser on the primary before enabling WAL archiving, or set PELLOMAR_WAL_KEEP_SIZE and grant the agent "
      "role ALTER SYSTEM");
}

// The result tells the caller whether the chain starts anew: true for a slot created just now,
// including one that replaces a lost slot, and false when the slot was already there and streaming
// can go on from the spool.
Result<bool> ensureWALSlot(link::AgentClient& a, const Context& ctx) {
  const std::string slot = slotName(a);
  // A failed status query is passed over, because the create below meets the same server and
  // reports its own error.
  if (auto st = slotStatus(a, ctx); st.ok() && *st == "lost") {
    log::printf(
        "wal-archive: replication slot %q is lost (WAL already removed) — dropping and recreating it; PITR "
        "re-anchors with a fresh basebackup",
        slot);
    if (auto d = query(a, ctx, "SELECT pg_drop_replication_slot(" + dbclient::sqlLiteral(slot) + ")");
        !d.ok() && !walSlotDropAlreadyGone(d.error())) {
      return errorf("wal-archive: could not drop lost replication slot %q: %w", slot, d.error());
    }
  }
  // The final `true` makes the server reserve WAL at creation. Without it, reservation would wait
  // for the first receiver to connect, and WAL written in between could be removed.
  auto created = query(a, ctx, "SELECT pg_create_physical_replication_slot(" + dbclient::sqlLiteral(slot) + ", true)");
  if (!created.ok()) {
    if (lowerASCII(created.error().message()).find("already exists") != std::string::npos) return false;
    return errorf("wal-archive: could not create replication slot %q: %w", slot, created.error());
  }
  log::printf("wal-archive: created physical replication slot %q (WAL reserved immediately)", slot);
  return true;
}

// Moves every entry of the spool into a sibling directory named after the current time, for
// example "<spool>.stale-1700000000". pg_receivewal picks its start from the segments it finds in
// its directory, so old ones would make it ask for WAL that the new slot does not hold. The
// identifier file moves too, which is why runWALArchive writes it again afterwards.
Status retireWALSpool(const std::string& spool, const Clock& clock) {
  const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const std::string stale = strf("%s.stale-%d", spool, unix);
  // An existing directory is accepted, so a second retirement within the same second adds to the
  // first.
  if (::mkdir(stale.c_str(), 0700) != 0 && errno != EEXIST) {
    return errorf("wal-archive: could not retire old spool: %w", Error(base::errno_text(errno)));
  }
  int moved = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(spool, ec)) {
    const std::string name = e.path().filename().string();
    std::error_code rec;
    fs::rename(e.path(), fs::path(stale) / name, rec);
    if (rec) return errorf("wal-archive: could not retire old spool entry %q: %w", name, Error(rec.message()));
    ++moved;
  }
  if (ec) return errorf("wal-archive: could not retire old spool: %w", Error(ec.message()));
  log::printf("wal-archive: new slot — moved %d old spool entries to %s (pg_receivewal must start at the slot)", moved,
              stale);
  return Status();
}

// The age comes from the seconds in the directory name, not from file times. Names whose suffix is
// not purely digits, or is too large for the number type, are left alone, so only directories in
// the form retireWALSpool makes are deleted.
void removeOldRetiredSpools(const std::string& spool, const Clock& clock) {
  const fs::path p(spool);
  const std::string prefix = p.filename().string() + ".stale-";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(kRetiredSpoolAge).count();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int64_t at = 0;
    try {
      at = std::stoll(digits);
    } catch (...) {
      continue;
    }
    // The limit is 7 * 86400 = 604800 seconds: a directory exactly that old stays, and one second
    // more removes it.
    if (now - at <= limit) continue;
    std::error_code rec;
    fs::remove_all(e.path(), rec);
    if (!rec) log::printf("wal-archive: removed retired spool %s (older than 7 days)", e.path().string());
  }
}

// Fetches the names of the segments the console already holds, starting at `fromLSN` when one is
// given. uploadSpooledWAL deletes local files on the strength of this set, so an HTTP error or an
// undecodable answer has to be an error and not an empty or partial set.
Result<std::set<std::string>> listArchivedWAL(link::AgentClient& a, const Context& ctx, const std::string& databaseID,
                                              const std::string& fromLSN) {
  std::string url = a.cfg.ServerURL + std::string(wire::kAgentWALSegmentsPath) +
                    "?database_id=" + platform::http::query_escape(databaseID);
  if (!fromLSN.empty()) url += "&from_lsn=" + platform::http::query_escape(fromLSN);
  PLM_ASSIGN_OR_RETURN(auto req, link::newRequestWithParent(a, ctx, link::apiRequestTimeout(a.cfg), "GET", url));
  link::setAgentHeaders(a, req.http);
  // The list is bounded by from_lsn; a long chain still fits.
  auto resp = link::doBufferedCancel(a, req, size_t{64} << 20);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) {
    return errorf("HTTP %d: %s", resp->status, dbclient::cutToTail(trim_space(resp->body), 200));
  }
  auto list = wire::parseWALSegmentList(resp->body);
  if (!list.ok()) return errorf("decode segments: %w", list.error());
  std::set<std::string> names;
  for (const wire::walSegmentEntry& e : *list) {
    std::string n(trim_space(e.segment_name));
    // Raised to upper case because the set is searched with spool names, which
    // isFinishedSegmentName admits only in upper case.
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.insert(std::move(n));
  }
  return names;
}

namespace {

// The upload's own answer to a 409: the console's write-once rule.
inline constexpr Sentinel ErrSegmentRefused{"segment refused"};

// The header that tells the console the newest transaction end of the
// spooled segment `name`, which it cannot read once sealed; none when the
// file is no segment or does not read (the console then knows nothing).
std::vector<std::pair<std::string, std::string>> lastXactHeader(const std::string& spool, const std::string& name) {
  // Reads the plain segment from end to end in 1 MiB pieces, so each upload reads the file once
  // here and again for the encryption. A failure at any step merely omits the header and does not
  // stop the upload.
  if (name.size() != 24) return {};
  auto info = ::pellomar::pitr::ParseWALName(name);
  if (!info.ok()) return {};
  const std::string path = spool + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  io::FdReader file(fd, path, io::FdMode::kOwn);
  ::pellomar::pitr::WALXactScanner scan(info->LSNStart);
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (!n.ok()) return {};
    if (*n == 0) break;
    scan.write(std::string_view(buf.data(), *n));
  }
  if (!scan.read()) return {};
  return {{std::string(::pellomar::pitr::kWALLastXactHeader), ::pellomar::pitr::FormatWALLastXact(scan.lastXactAt())}};
}

}  // namespace

// The header is computed as an argument of the call, hence from the plain file before it is
// sealed. Status 409 gets its own sentinel because the caller ends its pass on it without an
// error, unlike other statuses from 400 up.
Status uploadWALSegment(link::AgentClient& a, const Context& ctx, const std::string& spool, const std::string& name,
                        const std::string& databaseID) {
  PLM_ASSIGN_OR_RETURN(
      auto resp,
      putSpooledFile(a, ctx, spool, name, a.cfg.ServerURL + wire::agentPath(wire::kAgentWALSegmentPattern, {name}),
                     databaseID, lastXactHeader(spool, name)));
  if (resp.status == 409) return Error("HTTP 409", ErrSegmentRefused);
  if (resp.status >= 400) return errorf("HTTP %d: %s", resp.status, dbclient::cutToTail(trim_space(resp.body), 200));
  return Status();
}

namespace {

// The damaged partial files moved aside for each segment (see
// walReceiveLoop), by the segment's name.
std::map<std::string, std::vector<std::string>> damagedCopies(const std::string& spool) {
  // Must match the name walReceiveLoop gives a file it moves aside.
  // "<segment>.partial.damaged-1700000000" is filed under the 24 characters before the mark.
  constexpr std::string_view kMark = ".partial.damaged-";
  std::map<std::string, std::vector<std::string>> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(spool, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t at = name.find(kMark);
    if (at == std::string::npos || !isFinishedSegmentName(std::string_view(name).substr(0, at))) continue;
    out[name.substr(0, at)].push_back(name);
  }
  return out;
}

// Segment `name` is archived: the damaged copies of its partial held
// nothing the slot did not stream again, and go before the segment does,
// so that a pass killed in between still finds the segment and comes back.
void removeDamagedCopiesOf(const std::string& spool, const std::string& name,
                           const std::map<std::string, std::vector<std::string>>& damaged) {
  const auto found = damaged.find(name);
  if (found == damaged.end()) return;
  for (const std::string& copy : found->second) {
    const std::string path = spool + "/" + copy;
    if (::unlink(path.c_str()) == 0) {
      log::printf("wal-archive: removed %s: segment %s is archived", copy, name);
    } else if (errno != ENOENT) {
      log::printf("wal-archive: remove %s (will retry): %s", copy, base::errno_text(errno));
    }
  }
}

}  // namespace

// One pass over the spool, oldest name first, so the archive grows in order and a failure leaves
// that segment and all later ones for the next pass. `finished` may be null; otherwise it receives
// the number of segments found at the start, before any are uploaded or removed. A cancelled
// context ends the pass without an error.
Status uploadSpooledWAL(link::AgentClient& a, const Context& ctx, const std::string& spool,
                        const std::string& databaseID, const std::string& systemID, int* finished) {
  removeLeftEncryptedCopies(
      spool, [](std::string_view name) { return isFinishedSegmentName(name); }, "wal-archive");
  const auto damaged = damagedCopies(spool);
  PLM_ASSIGN_OR_RETURN(std::vector<std::string> names, finishedSegments(spool));
  if (finished) *finished = static_cast<int>(names.size());
  if (names.empty()) return Status();
  std::string fromLSN;
  // The names are sorted, so the first one's start position bounds the console's list to what this
  // pass can need. If the name does not parse, the position stays empty and the whole list is
  // requested.
  if (auto info = ::pellomar::pitr::ParseWALName(names.front()); info.ok()) fromLSN = info->LSNStartHex();
  auto archived = listArchivedWAL(a, ctx, databaseID, fromLSN);
  if (!archived.ok()) return errorf("list archived segments: %w", archived.error());
  for (const std::string& name : names) {
    if (ctx.done()) return Status();
    const std::string path = spool + "/" + name;
    // Segment names repeat across clusters: only the header tells whose
    // WAL a file holds.
    if (!systemID.empty()) {
      // Has to come before the lookup in `archived`: a segment of another cluster can carry an
      // archived name and would then be deleted as if its own content had been stored.
      auto id = segmentSystemIdentifier(path);
      if (!id.ok()) return errorf("upload segment %s: %w", name, id.error());
      if (*id != systemID) {
        return fatal(strf("wal-archive: FATAL — segment %s belongs to cluster %s, not %s", name, *id, systemID));
      }
    }
    // Reached when an earlier pass uploaded the segment but ended before the unlink, or when that
    // unlink failed. The console has it, so only the local file remains to be dropped.
    if (archived->count(name) != 0) {
      removeDamagedCopiesOf(spool, name, damaged);
      (void)::unlink(path.c_str());
      continue;
    }
    if (Status st = uploadWALSegment(a, ctx, spool, name, databaseID); !st.ok()) {
      if (is(st.error(), ErrSegmentRefused)) {
        log::printf("wal-archive: console refuses segment %s (already archived with other content)", name);
        // The refused segment and those after it stay in the spool; skipping ahead would put later
        // WAL into the archive past an unresolved segment.
        return Status();
      }
      return errorf("upload segment %s: %w", name, st.error());
    }
    log::printf("wal-archive: archived segment %s", name);
    removeDamagedCopiesOf(spool, name, damaged);
    (void)::unlink(path.c_str());
  }
  return Status();
}

// Finds the partial file that pg_receivewal refuses to resume because of its size, or returns an
// empty string. From `write-ahead log file "<segment>.partial" has 8192 bytes, should be 0 or
// 16777216` it takes the quoted name.
std::string damagedPartial(std::string_view stderrText) {
  constexpr std::string_view kLead = "write-ahead log file \"";
  const size_t at = stderrText.find(kLead);
  if (at == std::string_view::npos) return "";
  const size_t from = at + kLead.size();
  const size_t end = stderrText.find('"', from);
  if (end == std::string_view::npos) return "";
  const std::string_view name = stderrText.substr(from, end - from);
  // The 8 is the length of ".partial". Requiring a segment name before it also ensures that the
  // result is a plain file name, which the caller joins to the spool path and renames.
  if (!name.ends_with(".partial") || !isFinishedSegmentName(name.substr(0, name.size() - 8))) return "";
  // Searched only after the closing quote, so that other complaints about the same file do not
  // cause it to be moved aside.
  if (stderrText.find("should be 0 or", end) == std::string_view::npos) return "";
  return std::string(name);
}

// Runs pg_receivewal again and again until the context ends or its output shows that WAL was lost.
// A tool that cannot be found takes the retry path as well: nothing was captured, so no terminal
// phrase can match.
Status walReceiveLoop(link::AgentClient& a, const Context& ctx, const std::string& spool,
                      const walArchiveTiming& timing) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  base::restart_waits delay(timing.receiveFirstDelay, timing.receiveMaxDelay);
  while (!ctx.done()) {
    // Fresh for every run of the tool, so a message from an earlier failure cannot be taken for
    // the cause of this one. It bounds the kept output to 64 KiB.
    outputWindow errText(size_t{64} << 10);
    Status st;
    if (auto tool = dbclient::lookPath(env, "pg_receivewal"); !tool.ok()) {
      st = tool.error();
    } else {
      auto cmd = children::newProcessGroupCommand(ctx, *tool, pgReceivewalArgs(env, slotName(a), spool));
      // Forces untranslated messages, since terminalWALError and damagedPartial search for English
      // text.
      cmd.cmd.env = env.childEnvironment({"LC_ALL=C"});
      cmd.stderrTo = &errText;
      st = children::runInProcessGroup(cmd);
    }
    // Checked before the exit status is judged, because a tool stopped by the cancel also fails
    // and must not be logged or reported as an error.
    if (ctx.done()) return Status();
    const std::string err(trim_space(errText.text()));
    if (!st.ok()) {
      if (auto phrase = terminalWALError(err)) {
        return fatal(
            strf("wal-archive: FATAL WAL gap — pg_receivewal cannot resume without data loss (%q). The replication "
                 "slot lost WAL the stream had not captured yet; PITR continuity is BROKEN. Recovery requires a fresh "
                 "basebackup (P1). pg_receivewal: %s",
                 *phrase, dbclient::cutToTail(err, 400)));
      }
      log::printf("wal-archive: pg_receivewal transient failure (%v): %s — retry in %s", st.error(),
                  dbclient::cutToTail(err, 200), delay.next());
      // A receiver ended while it pre-allocated its segment leaves a file
      // it refuses to resume from; the slot still holds that segment's WAL.
      if (const std::string partial = damagedPartial(err); !partial.empty()) {
        // The time in the new name keeps copies of one segment's partial apart when it is damaged
        // more than once. With the ".partial" name gone, the tool no longer finds the file it
        // rejected; the copy is deleted once the segment is archived.
        const int64_t unix =
            std::chrono::duration_cast<std::chrono::seconds>(timing.clock->now().time_since_epoch()).count();
        const std::string aside = strf("%s.damaged-%d", partial, unix);
        std::error_code ec;
        fs::rename(fs::path(spool) / partial, fs::path(spool) / aside, ec);
        if (!ec) {
          log::printf("wal-archive: moved damaged %s aside as %s; pg_receivewal restarts from the slot", partial,
                      aside);
        }
      }
    } else {
      log::line("wal-archive: pg_receivewal exited cleanly unexpectedly; restarting");
    }
    if (!delay.wait(ctx, *timing.clock)) return Status();
  }
  return Status();
}

namespace {

// The wait comes first, so a new run's first sweep happens one `uploadEvery` after the start. Only
// an error marked fatal leaves the loop, and through runGroup it stops the receiver and the health
// task too.
Status walUploadLoop(link::AgentClient& a, const Context& ctx, const std::string& spool, const std::string& dbID,
                     const std::string& systemID, const walArchiveTiming& timing, runProgress& progress) {
  int lastCount = 0;
  while (waitFor(timing, ctx, timing.uploadEvery)) {
    int finished = 0;
    Status st = uploadSpooledWAL(a, ctx, spool, dbID, systemID, &finished);
    // An unchanged count is not taken as progress. If the console is unreachable and 3 segments
    // stay in the spool, the first sweep marks the time and later ones, again finding 3, do not.
    if (finished > 0 && finished != lastCount) progress.mark(timing.clock->now());
    lastCount = finished;
    if (!st.ok()) {
      if (is(st.error(), ErrWALArchiveFatal)) return st;
      log::printf("wal-archive: upload sweep error (will retry): %v", st.error());
    }
  }
  return Status();
}

// Polls the slot's state and, on a server that has been quiet for `idleSwitchAfter`, closes the
// current segment. "unreserved" only warns, since the receiver may still catch up; "lost" is
// fatal, since the WAL is gone. A failed poll does not end the loop.
Status walSlotHealthLoop(link::AgentClient& a, const Context& ctx, const walArchiveTiming& timing,
                         runProgress& progress) {
  const std::string slot = slotName(a);
  bool switchRefusedLogged = false;
  while (waitFor(timing, ctx, timing.healthEvery)) {
    auto st = slotStatus(a, ctx);
    if (ctx.done()) return Status();
    if (!st.ok()) {
      log::printf("wal-archive: slot health poll failed (transient): %v", st.error());
    } else if (st->empty()) {
      log::printf("wal-archive: WARNING — slot %q not found during health poll", slot);
    } else if (*st == "unreserved") {
      log::printf(
          "wal-archive: WARNING — slot %q wal_status='unreserved': the consumer is behind and WAL is at risk of being "
          "removed. Check upload throughput / max_slot_wal_keep_size headroom",
          slot);
    } else if (*st == "lost") {
      return fatal(
          strf("wal-archive: FATAL — replication slot %q wal_status='lost': the slot was invalidated and required WAL "
               "was removed. PITR continuity is BROKEN; recovery requires a fresh basebackup (P1)",
               slot));
    }
    // An idle server fills its segment only slowly: a switch closes it, so
    // the last writes reach the archive.
    if (timing.clock->now() - progress.last() < timing.idleSwitchAfter) continue;
    auto offset = query(a, ctx, "SELECT (pg_walfile_name_offset(pg_current_wal_lsn())).file_offset");
    // Offset 0 means that the write position lies exactly on a segment boundary, so there is no
    // partly filled segment to close.
    if (!offset.ok() || *offset == "0") continue;
    if (auto sw = query(a, ctx, "SELECT pg_switch_wal()"); !sw.ok()) {
      if (!switchRefusedLogged && !ctx.done()) {
        log::printf(
            "wal-archive: WARNING — pg_switch_wal() not permitted (%v); the last WAL of an idle server is archived "
            "only when its segment fills; GRANT EXECUTE ON FUNCTION pg_switch_wal() TO the agent role",
            sw.error());
        // Logged once per run, as a missing permission would otherwise repeat the same warning at
        // every poll. The switch itself is still attempted, so a later grant takes effect without
        // a restart.
        switchRefusedLogged = true;
      }
    } else {
      // Restarts the idle period, so the next switch is at least `idleSwitchAfter` away.
      progress.mark(timing.clock->now());
    }
  }
  return Status();
}

// Three tasks that fail as one: the first error cancels the others.
Status runGroup(const Context& parent, const std::vector<std::function<Status(const Context&)>>& tasks) {
  // A task that returns without an error does not stop the others; only a failure or the parent's
  // cancel does.
  auto [ctx, cancel] = parent.with_cancel();
  std::mutex mu;
  Status first;
  {
    std::vector<std::jthread> threads;
    for (const auto& t : tasks) {
      // The task, context and cancel handle are captured by copy, while `mu` and `first` are
      // shared by reference and outlive the threads.
      threads.emplace_back([&, ctx = ctx, cancel = cancel, t] {
        Status st = t(ctx);
        if (st.ok()) return;
        std::lock_guard lock(mu);
        // Only the first error is kept, because those that follow may merely be the effect of the
        // cancel it triggers.
        if (first.ok()) first = st;
        cancel.cancel();
      });
    }
  }
  // The threads were joined when the inner scope closed, so `first` can be read without the lock.
  cancel.cancel();
  return first;
}

}  // namespace

// Prepares the spool and slot, then blocks until the tasks end. The order of the preparation
// matters: each check comes before the step that would be hard to undo if it failed. An empty or
// malformed database id is refused before the server or the disk is touched.
Status runWALArchive(link::AgentClient& a, const Context& ctx, const std::string& databaseID,
                     const walArchiveTiming& timing) {
  if (databaseID.empty()) {
    return Error("wal-archive: no cloud database_id resolved for the managed database; cannot tag WAL segments");
  }
  if (!platform::id::UUID::parse(databaseID).ok())
    return errorf("wal-archive: database id %q is not a UUID", databaseID);
  // Comes before any slot is created, because a slot on a server without a limit starts to hold
  // back WAL at once.
  PLM_TRY(ensureWALSlotFloor(a, ctx));
  const std::string spool = walSpoolDir(a);
  {
    std::error_code ec;
    fs::create_directories(spool, ec);
    if (ec || ::chmod(spool.c_str(), 0700) != 0) {
      return errorf("create wal spool dir %q: %w", spool, Error(ec ? ec.message() : base::errno_text(errno)));
    }
  }
  removeOldRetiredSpools(spool, *timing.clock);

  auto sysid = query(a, ctx, "SELECT system_identifier FROM pg_control_system()");
  if (!sysid.ok()) return errorf("wal-archive: could not read the cluster's system identifier: %w", sysid.error());
  // Compared before ensureWALSlot and before the file is rewritten. On a mismatch the new cluster
  // gets no slot and the old identifier stays, so a restart reaches the same refusal.
  if (const std::string kept = readSpoolSystemID(spool); !kept.empty() && kept != *sysid) {
    return fatal(strf(
        "wal-archive: FATAL — cluster system identifier changed (%s → %s) for database %s: archived segments of the "
        "old cluster carry the same names; PITR continuity is BROKEN; register the new cluster as a new database",
        kept, *sysid, databaseID));
  }

  // prepareWALSlot: a new slot starts a new chain at its own position.
  auto created = ensureWALSlot(a, ctx);
  if (!created.ok()) return created.error();
  // Leftover segments belong to the chain before this slot. They get one upload attempt while
  // still in the spool, and then everything is moved aside whether or not that worked.
  if (*created) {
    auto spooled = finishedSegments(spool);
    std::error_code ec;
    const bool empty = fs::is_empty(spool, ec) || ec;
    if (!empty) {
      if (spooled.ok() && !spooled->empty()) {
        if (Status up = uploadSpooledWAL(a, ctx, spool, databaseID, *sysid); !up.ok()) {
          log::printf("wal-archive: upload of old spool before new slot failed (segments are kept aside): %v",
                      up.error());
        }
      }
      PLM_TRY(retireWALSpool(spool, *timing.clock));
    }
  }
  // Written after the spool may have been retired, which would have carried the file away, and
  // before the receiver adds its first segment.
  if (Status w = writeSpoolSystemID(spool, *sysid); !w.ok()) return errorf("wal-archive: %w", w.error());

  // Asked for only once the slot exists: WAL is reserved by then, so a base backup started from
  // here on has the WAL that follows it held for the receiver.
  requestColdStartBasebackup(a, ctx, databaseID);
  std::jthread basebackupPoll([&a, ctx] { runPendingBasebackup(a, ctx); });
  log::printf("wal-archive: started (slot=%s spool=%s database=%s)", slotName(a), spool, databaseID);

  runProgress progress;
  // Starts the idle period at launch. Left at zero, last() would be the clock's epoch and the
  // first health poll would find a server idle for ages.
  progress.mark(timing.clock->now());
  const std::string systemID = *sysid;
  Status st = runGroup(
      ctx, {
               [&](const Context& c) { return walReceiveLoop(a, c, spool, timing); },
               [&](const Context& c) { return walUploadLoop(a, c, spool, databaseID, systemID, timing, progress); },
               [&](const Context& c) { return walSlotHealthLoop(a, c, timing, progress); },
           });
  // Once the caller has cancelled, an error from a task counts as part of the shutdown and not as
  // a failed run.
  if (!st.ok() && ctx.done()) return Status();
  return st;
}

namespace {

// The server's refusal to drop a slot a receiver still streams from.
bool walSlotStillActive(const Error& err) {
  // Matches the server's wording, 'replication slot "x" is active for PID 123', in lower case.
  // Only this refusal is worth asking again about; dropWALSlot gives up on others.
  return lowerASCII(err.message()).find("is active for pid") != std::string::npos;
}

}  // namespace

// Best effort with no result: the outcome is only logged, and an absent slot counts as dropped.
// `ctx` must still be live, so it cannot be the cancelled context of the run, as the 30-second
// limit is derived from it.
void dropWALSlot(link::AgentClient& a, const Context& ctx) {
  const std::string slot = slotName(a);
  auto [c, cancel] = ctx.with_timeout(base::seconds(30));
  // The drop follows the cancel of the run at once, while the server may
  // still serve the receiver being stopped; the server refuses to drop a
  // slot in use, and a slot left behind pins WAL, so ask again until the
  // receiver's connection is gone or the limit is reached.
  auto r = query(a, c, "SELECT pg_drop_replication_slot(" + dbclient::sqlLiteral(slot) + ")");
  // With 100 ms between attempts, the 30-second limit allows at most about 300 of them. Any other
  // error, or the end of the limit, leaves the loop with the last answer in `r`.
  while (!r.ok() && walSlotStillActive(r.error()) && c.sleep_for(base::milliseconds(100))) {
    r = query(a, c, "SELECT pg_drop_replication_slot(" + dbclient::sqlLiteral(slot) + ")");
  }
  cancel.cancel();
  if (r.ok()) {
    log::printf("wal-archive: dropped replication slot %q on shutdown", slot);
  } else if (walSlotDropAlreadyGone(r.error())) {
    log::printf("wal-archive: replication slot %q already absent on shutdown", slot);
  } else {
    log::printf("wal-archive: best-effort drop replication slot %q failed: %v", slot, r.error());
  }
}

}  // namespace pellomar::agent::pitr
