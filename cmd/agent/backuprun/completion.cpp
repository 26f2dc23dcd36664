/*
 * Delivers the final report of a backup to the console and keeps it on disk when delivery fails. A
 * report is sent first; on failure it is written to a queue directory as one file per backup ID,
 * and a later reconcile pass reads those files, sends them again and removes each one that was
 * accepted. Files reach their final name only by a rename after a flush, so a pass never picks up
 * a half-written report. A crash between delivery and removal leads to a second delivery, so the
 * receiver may see the same report twice.
 */
#include "cmd/agent/backuprun/completion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::road {

namespace fs = platform::fs;

namespace {

// A queued report is a few hundred bytes; anything far larger is not one.
constexpr size_t kQueuedReportLimit = size_t{1} << 20;

// The error number is a parameter so that callers can save errno before a cleanup call overwrites
// it.
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(strf("%s %s: %s", op, path, base::errno_text(err)));
}

// Writes `data` to a new `path` (0600, replacing an earlier file there)
// and flushes it to stable storage.
Status writeFlushed(const std::string& path, std::string_view data) {
  // With O_NOFOLLOW a symbolic link at `path` makes the open fail instead of redirecting the
  // write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open", path, errno);
  Status st;
  // The mode given to open counts only for a file it creates, so a leftover file would otherwise
  // keep its old permissions.
  if (::fchmod(fd, 0600) != 0) st = sysError("chmod", path, errno);
  while (st.ok() && !data.empty()) {
    const ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      st = sysError("write", path, errno);
      break;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(k));
  }
  if (st.ok() && ::fsync(fd) != 0) st = sysError("fsync", path, errno);
  // The descriptor is closed on every path, but a close error is reported only if nothing failed
  // before it, so the first cause is kept.
  if (::close(fd) != 0 && st.ok()) st = sysError("close", path, errno);
  return st;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory counts as no directory. A failed lstat
  // does too, which leaves the name in the list for the later read to report.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The queue's report files, sorted; a missing directory is an empty queue.
Result<std::vector<std::string>> queuedFiles(const std::string& dir, bool& missing) {
  missing = false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) {
      missing = true;
      return std::vector<std::string>{};
    }
    return sysError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The suffix test also passes over "<hash>.json.tmp", which an interrupted queue write can
    // leave behind.
    if (name == "." || name == ".." || !name.ends_with(".json")) continue;
    if (isDirectory(dir + "/" + name)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  // The names are hashes, so this order is stable but says nothing about the age of the reports.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Status sendBackupCompletion(link::AgentClient& a, const wire::backupCompletion& c, const completionRetry& retry) {
  const std::string body = link::mustJSON(c);
  const std::string path(wire::kAgentBackupCompletePath);
  auto resp = link::doAgentRequestWith429Retry(
      a.processContext, retry.waits, "backup completion", retry.delays,
      [&]() -> Result<platform::http::ClientResponse> {
        // The request is built inside the callback, so every attempt starts with a new one and its
        // own headers.
        PLM_ASSIGN_OR_RETURN(link::agentRequest req,
                             link::newRequest(a, link::apiRequestTimeout(a.cfg), "POST", a.cfg.ServerURL + path, body));
        req.http.headers.set("Content-Type", "application/json");
        link::setAgentHeaders(a, req.http);
        return link::doBufferedCancel(a, req);
      });
  if (!resp.ok()) return resp.error();
  // Any status below 400 counts as delivered; the answer's body is not looked at.
  if (resp->status >= 400) return errorf("request %s: HTTP %d", path, resp->status);
  return Status();
}

Status completeBackupWithMetadataAndRetry(link::AgentClient& a, const wire::backupCompletion& c,
                                          const completionRetry& retry) {
  Status sent = sendBackupCompletion(a, c, retry);
  if (sent.ok()) return sent;
  Status queued = queueBackupCompletion(a, c);
  // The send error is returned even though the report is now queued. Callers therefore see success
  // only for a report the console accepted, and "; queue completion:" in the text only if the
  // report was neither delivered nor reliably queued.
  if (queued.ok()) return sent;
  return errorf("%w; queue completion: %v", sent.error(), queued.error());
}

Result<std::string> backupCompletionQueueDir(const link::AgentClient& a) {
  return link::backupCompletionQueueDir(a, dbclient::toolEnvironment(a).lookup());
}

// Hashing gives a fixed-length name, 64 hex digits plus ".json", whatever characters the ID holds,
// so an ID with a slash cannot leave the directory. The same ID gives the same name, so a newer
// report replaces the queued one.
std::string backupCompletionQueueName(std::string_view backupID) {
  return platform::crypto::sha256_hex(backupID) + ".json";
}

Status queueBackupCompletion(link::AgentClient& a, const wire::backupCompletion& c) {
  PLM_ASSIGN_OR_RETURN(const std::string dir, backupCompletionQueueDir(a));
  if (auto st = fs::make_dirs(dir, 0700); !st.ok()) return errorf("create completion queue dir: %w", st.error());
  auto text = wire::writeJSONIndented(c);
  if (!text.ok()) return errorf("marshal completion: %w", text.error());
  const std::string final = dir + "/" + backupCompletionQueueName(c.backup_id);
  // The temporary file lies in the same directory because rename cannot cross file systems.
  const std::string tmp = final + ".tmp";
  if (auto st = writeFlushed(tmp, *text); !st.ok()) {
    ::unlink(tmp.c_str());
    return errorf("write completion queue file: %w", st.error());
  }
  // The rename replaces an earlier report in one step: a reader sees the old text or the new one,
  // never a mix.
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errorf("commit completion queue file: %w", sysError("rename", tmp, err));
  }
  // Without this the rename may not survive a power loss, and the report
  // would be gone although the caller was told it is queued.
  if (auto st = fs::fsync_dir(dir); !st.ok()) return errorf("commit completion queue file: %w", st.error());
  return Status();
}

// Looks at names only, so a file that cannot be decoded counts as queued too. A queue that cannot
// be located or listed counts as empty.
bool backupCompletionsQueued(link::AgentClient& a) {
  auto dir = backupCompletionQueueDir(a);
  if (!dir.ok()) return false;
  bool missing = false;
  auto files = queuedFiles(*dir, missing);
  return files.ok() && !files->empty();
}

// A problem with one file is logged and the pass moves on, so a single bad report does not hold up
// the others. Files that could not be read, decoded or sent stay for the next pass.
void reconcileBackupCompletions(link::AgentClient& a, const completionRetry& retry) {
  auto dir = backupCompletionQueueDir(a);
  if (!dir.ok()) {
    log::printf("warning: backup completion reconcile disabled: %v", dir.error());
    return;
  }
  bool missing = false;
  auto files = queuedFiles(*dir, missing);
  // No directory just means that nothing is queued, so this ends without the warning that an
  // unreadable one gets.
  if (missing) return;
  if (!files.ok()) {
    log::printf("warning: read backup completion queue: %v", files.error());
    return;
  }
  for (const std::string& name : *files) {
    const std::string path = *dir + "/" + name;
    auto text = fs::read_file(path, kQueuedReportLimit);
    if (!text.ok()) {
      log::printf("warning: read queued backup completion %s: %v", name, text.error());
      continue;
    }
    auto c = wire::decodeBackupCompletion(*text);
    if (!c.ok()) {
      log::printf("warning: decode queued backup completion %s: %v", name, c.error());
      continue;
    }
    // Only success reports wait here; one with another status goes out whatever the state of the
    // row counts. The file stays, so the next pass asks again.
    if (c->status == "success" && verify::rowCountsWait(a, c->backup_id)) {
      log::printf("queued backup completion %s waits behind its row-count manifest", c->backup_id);
      continue;
    }
    if (auto st = sendBackupCompletion(a, *c, retry); !st.ok()) {
      log::printf("warning: replay queued backup completion %s failed: %v", c->backup_id, st.error());
      continue;
    }
    // Delivered but still queued: the next replay sends it again.
    platform::base::crash_point("agent.completion.replayed");
    // Removal comes only after the console accepted the report; the other order could lose it in a
    // crash.
    if (::unlink(path.c_str()) != 0) {
      log::printf("warning: remove queued backup completion %s: %v", name, sysError("remove", path, errno));
    } else {
      log::printf("reconciled queued backup completion: %s status=%s", c->backup_id, c->status);
    }
  }
}

// Does nothing without a key. What goes out is the key's identity hash, and a failure is only
// logged, with no effect on the caller.
void backfillKeyHash(link::AgentClient& a) {
  if (!a.encryption || !a.encryption->has_key()) return;
  const wire::backfillKeyHashRequest req{a.encryption->keyIdentityHash()};
  if (auto st = link::post(a, wire::kAgentBackfillKeyHashPath, link::mustJSON(req)); !st.ok()) {
    log::printf("warning: backfill-key-hash failed: %v", st.error());
    return;
  }
  log::printf("key hash backfill complete");
}

}  // namespace pellomar::agent::road
