/*
 * Keeps the process-wide claims that verification restores take, makes and recognises the names of
 * their throwaway databases, and records those names on disk. The claims live in one in-memory
 * structure, so a restart of the process forgets them, while the ledger file survives it. A name
 * goes into the ledger before its database is created and out after the drop, so ledgerNames
 * returns what is still outstanding. Appends, reads and rewrites of the file share one mutex,
 * separate from the one for the claims.
 */
#include "cmd/agent/verify/verify_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::agent::verify {

namespace {

struct gate {
  std::mutex mu;
  std::map<std::string, TimePoint> lastVerifyStart;  // guarded by mu
  std::set<std::string> drillsRunning;               // guarded by mu
};

gate& theGate() {
  // Allocated once and not freed, so a thread still running at process exit cannot meet a
  // destroyed mutex or map.
  static gate* g = new gate;
  return *g;
}

// One writer of the ledger at a time within the process.
std::mutex& ledgerMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The ledger's entries as (engine, name) lines; a missing file is empty.
Result<std::vector<std::pair<std::string, std::string>>> readLedger(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> entries;
  auto text = platform::fs::read_file(path, size_t{16} << 20);
  if (!text.ok()) {
    // Other read errors go to the caller, so that ledgerNames does not report an unreadable ledger
    // as an empty one.
    if (is(text.error(), platform::fs::ErrNotExist)) return entries;
    return text.error();
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    const size_t sp = line.find(' ');
    // A line without a space, or with a name that is not valid hex, is skipped instead of failing
    // the read; ledgerRemove then leaves it out when it rewrites the file.
    if (sp == std::string_view::npos) continue;
    auto name = platform::text::hex_decode(line.substr(sp + 1));
    if (name.ok() && !name->empty()) entries.emplace_back(std::string(line.substr(0, sp)), std::move(*name));
  }
  return entries;
}

}  // namespace

// The start is recorded on acquiring and there is no release, so a verification that fails still
// uses up its interval.
bool tryAcquireVerify(const std::string& database, TimePoint now, bool requested) {
  gate& g = theGate();
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.lastVerifyStart.find(database);
  // A refusal leaves the stored start alone: after a start at hour 0, a try at hour 19 fails and
  // one at exactly hour 20 passes.
  if (!requested && it != g.lastVerifyStart.end() && now - it->second < kVerifyInterval) return false;
  g.lastVerifyStart[database] = now;
  return true;
}

// Only a caller that got true may call releaseVerifyDrill; after a false, releasing would end the
// claim of the drill that is running.
bool tryAcquireVerifyDrill(const std::string& database) {
  gate& g = theGate();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.drillsRunning.insert(database).second;
}

void releaseVerifyDrill(const std::string& database) {
  gate& g = theGate();
  std::lock_guard<std::mutex> lock(g.mu);
  g.drillsRunning.erase(database);
}

std::string verifyTargetName(std::string_view database, TimePoint now) {
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::string suffix = "_" + std::to_string(nanos);
  std::string clean;
  // One "_" per character: a UTF-8 letter of several bytes is one
  // character.
  for (size_t i = 0; i < database.size(); ++i) {
    const auto c = static_cast<unsigned char>(database[i]);
    if (std::isalnum(c) || c == '_') {
      clean.push_back(static_cast<char>(c));
    } else {
      clean.push_back('_');
      // A lead byte takes its continuation bytes (10xxxxxx) with it, so c3 a9 gives one "_"; a
      // continuation byte without a lead gets its own.
      if (c >= 0xc0) {
        while (i + 1 < database.size() && (static_cast<unsigned char>(database[i + 1]) & 0xc0) == 0x80) ++i;
      }
    }
  }
  // With a 19-digit time the suffix has 20 bytes, which leaves 36 for the name: 7 + 36 + 20 = 63.
  // The comparison keeps the unsigned subtraction from wrapping.
  const size_t keep = suffix.size() >= 56 ? 0 : 56 - suffix.size();
  if (clean.size() > keep) clean.resize(keep);
  return "verify_" + clean + suffix;
}

// Works from both ends, because the middle may itself hold "_" and digits: the last 20 bytes must
// be "_" and 19 digits, and what lies between them and the prefix may be empty.
bool isVerifyTargetName(std::string_view name) {
  constexpr std::string_view kPrefix = "verify_";
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + 20) return false;
  const std::string_view tail = name.substr(name.size() - 20);
  if (tail[0] != '_') return false;
  for (char c : tail.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 20);
  if (middle.size() > 36) return false;
  for (char c : middle) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::string verifyDecPath(const std::string& dumpPath) {
  const size_t slash = dumpPath.rfind('/');
  // Only the last path component is examined, so a dot in a directory name, as in "/w.d/app", is
  // not taken for an extension.
  const std::string ext = rowcount::backupFileExt(dumpPath.substr(slash == std::string::npos ? 0 : slash + 1));
  return dumpPath.substr(0, dumpPath.size() - ext.size()) + ".verify" + ext;
}

Result<std::string> verifyLedgerPath(const link::AgentClient& a) {
  PLM_ASSIGN_OR_RETURN(std::string dir, link::backupCompletionQueueDir(a, dbclient::toolEnvironment(a).lookup()));
  return dir + "/verify-ledger";
}

// The caller must not create the database unless this returns ok, since only then has the line
// been written whole and flushed.
Status ledgerAdd(const link::AgentClient& a, std::string_view engine, std::string_view name) {
  auto add = [&]() -> Status {
    PLM_ASSIGN_OR_RETURN(std::string path, verifyLedgerPath(a));
    PLM_TRY(platform::fs::make_dirs(platform::fs::dir_of(path), 0700));
    std::lock_guard<std::mutex> lock(ledgerMu());
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errorf("open %s: %s", path, platform::base::errno_text(errno));
    // Hex keeps spaces and line feeds in a name from breaking the one-line, space-separated
    // format.
    const std::string line = std::string(engine) + " " + platform::text::hex_encode(name) + "\n";
    const ssize_t n = ::write(fd, line.data(), line.size());
    // Saved at once, because fsync and close may overwrite errno.
    const int writeErr = errno;
    const bool synced = ::fsync(fd) == 0;
    const int syncErr = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
      // A short write sets no errno, so EIO stands in for it.
      return errorf("write %s: %s", path, platform::base::errno_text(n < 0 ? writeErr : EIO));
    }
    if (!synced) return errorf("sync %s: %s", path, platform::base::errno_text(syncErr));
    return Status();
  };
  if (auto st = add(); !st.ok()) return errorf("verify ledger: %v", st.error());
  return Status();
}

void ledgerRemove(const link::AgentClient& a, std::string_view engine, const std::set<std::string>& names) {
  if (names.empty()) return;
  auto remove = [&]() -> Status {
    PLM_ASSIGN_OR_RETURN(std::string path, verifyLedgerPath(a));
    // Held from the read to the rewrite; an entry that ledgerAdd appended in between would
    // otherwise be lost.
    std::lock_guard<std::mutex> lock(ledgerMu());
    PLM_ASSIGN_OR_RETURN(auto entries, readLedger(path));
    std::string kept;
    bool changed = false;
    for (const auto& [e, n] : entries) {
      if (e == engine && names.contains(n)) {
        changed = true;
        continue;
      }
      kept += e + " " + platform::text::hex_encode(n) + "\n";
    }
    // Also covers a missing ledger, so removal does not create the file.
    if (!changed) return Status();
    return platform::fs::write_file_atomic(path, kept, 0600);
  };
  if (auto st = remove(); !st.ok()) log::printf("restore-verify: verify ledger: %v", st.error());
}

Result<std::set<std::string>> ledgerNames(const link::AgentClient& a, std::string_view engine) {
  PLM_ASSIGN_OR_RETURN(std::string path, verifyLedgerPath(a));
  std::lock_guard<std::mutex> lock(ledgerMu());
  PLM_ASSIGN_OR_RETURN(auto entries, readLedger(path));
  std::set<std::string> names;
  for (const auto& [e, n] : entries) {
    if (e == engine) names.insert(n);
  }
  return names;
}

}  // namespace pellomar::agent::verify
