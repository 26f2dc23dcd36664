#include "cmd/agent/verify/report_queue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/verify/restore_to_db.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"

namespace pellomar::agent::verify {

namespace fs = platform::fs;

namespace {

constexpr size_t kReportFileLimit = size_t{16} << 20;

Result<std::string> reportDir(const link::AgentClient& a) {
  PLM_ASSIGN_OR_RETURN(std::string dir, link::backupCompletionQueueDir(a, dbclient::toolEnvironment(a).lookup()));
  return dir + "/reports";
}

std::string fileName(const agentReport& r) { return r.kind + "-" + platform::crypto::sha256_hex(r.id) + ".json"; }

// A report as its queue file holds it.
Result<std::string> encode(const agentReport& r) { return wire::encodeQueuedReport(r); }

std::optional<agentReport> decode(const std::string& text) {
  auto r = wire::decodeQueuedReport(text);
  if (!r.ok()) return std::nullopt;
  return *std::move(r);
}

Status keep(const link::AgentClient& a, const agentReport& r) {
  PLM_ASSIGN_OR_RETURN(std::string dir, reportDir(a));
  if (auto st = fs::make_dirs(dir, 0700); !st.ok()) return errorf("create report queue dir: %w", st.error());
  PLM_ASSIGN_OR_RETURN(std::string text, encode(r));
  if (auto st = fs::write_file_atomic(dir + "/" + fileName(r), text, 0600); !st.ok()) {
    return errorf("write report queue file: %w", st.error());
  }
  return Status();
}

// One attempt: delivered, dropped (a 4xx other than 429) or worth another
// try.
reportOutcome sendOnce(const link::AgentClient& a, const agentReport& r, Status& err, int& status) {
  status = 0;
  auto req = link::newRequest(a, link::apiRequestTimeout(a.cfg), "POST", a.cfg.ServerURL + r.path, r.body);
  if (!req.ok()) {
    err = req.error();
    return reportOutcome::kept;
  }
  req->http.headers.set("Content-Type", "application/json");
  link::setAgentHeaders(a, req->http);
  auto resp = link::doBufferedCancel(a, *req);
  if (!resp.ok()) {
    err = errorf("request %s: %w", r.path, resp.error());
    return reportOutcome::kept;
  }
  status = resp->status;
  if (resp->status < 300) return reportOutcome::delivered;
  err = errorf("request %s: HTTP %d", r.path, resp->status);
  if (resp->status == 429 || resp->status >= 500) return reportOutcome::kept;
  return reportOutcome::dropped;
}

Result<std::string> claimDir(const link::AgentClient& a) {
  PLM_ASSIGN_OR_RETURN(std::string dir, link::backupCompletionQueueDir(a, dbclient::toolEnvironment(a).lookup()));
  return dir + "/claims";
}

Result<std::string> claimTokenDir(const link::AgentClient& a) {
  PLM_ASSIGN_OR_RETURN(std::string dir, link::backupCompletionQueueDir(a, dbclient::toolEnvironment(a).lookup()));
  return dir + "/claim-tokens";
}

// A restore report the console refuses with 409 is for a job it no longer
// runs (its watchdog or a cancel ended it): worth saying so plainly.
void logDropped(const agentReport& r, int status) {
  if (r.kind == "pitr_restore" && status == 409) {
    log::printf("pitr-restore: report for %s refused (job no longer running)", r.id);
    return;
  }
  log::printf("report %s dropped: HTTP %d", r.kind, status);
}

}  // namespace

reportOutcome deliverReport(const link::AgentClient& a, const agentReport& r, Status* errOut) {
  Status err;
  int status = 0;
  reportOutcome o = sendOnce(a, r, err, status);
  if (o == reportOutcome::dropped) logDropped(r, status);
  if (o == reportOutcome::kept) {
    if (auto st = keep(a, r); !st.ok()) err = errorf("%w; keep report: %v", err.error(), st.error());
  }
  if (errOut != nullptr) *errOut = err;
  return o;
}

Status deliverJobReport(const link::AgentClient& a, const agentReport& r) {
  Status err;
  const reportOutcome outcome = deliverReport(a, r, &err);
  if (outcome == reportOutcome::delivered) return Status();
  if (outcome == reportOutcome::kept) return errorf("queued for a later try: %w", err.error());
  return err.ok() ? Error("report dropped") : err;
}

Status keepReport(const link::AgentClient& a, const agentReport& r) {
  if (Status st = keep(a, r); !st.ok()) return errorf("keep report: %w", st.error());
  return Status();
}

bool rowCountsWait(const link::AgentClient& a, std::string_view backupID) {
  auto dir = reportDir(a);
  if (!dir.ok()) return false;
  const agentReport counts{std::string(kRowCountManifestReport), std::string(backupID), "", ""};
  struct stat st {};
  return ::lstat((*dir + "/" + fileName(counts)).c_str(), &st) == 0;
}

bool reportsQueued(const link::AgentClient& a) {
  auto dir = reportDir(a);
  if (!dir.ok()) return false;
  auto names = link::recordFiles(*dir);
  return names.ok() && !names->empty();
}

size_t reconcileReports(const link::AgentClient& a, std::string_view kind) {
  auto dir = reportDir(a);
  if (!dir.ok()) {
    log::printf("warning: report replay disabled: %v", dir.error());
    return 1;
  }
  auto names = link::recordFiles(*dir);
  if (!names.ok()) {
    log::printf("warning: read report queue: %v", names.error());
    return 1;
  }
  const auto ofKind = [](const std::string& name, std::string_view k) {
    return name.starts_with(k) && name.size() > k.size() && name[k.size()] == '-';
  };
  // Counts first: a success that waits behind them may then follow in the
  // same pass.
  std::stable_partition(names->begin(), names->end(),
                        [&](const std::string& name) { return ofKind(name, kRowCountManifestReport); });
  size_t waiting = 0;
  for (const std::string& name : *names) {
    if (!kind.empty() && !ofKind(name, kind)) continue;
    const std::string path = *dir + "/" + name;
    auto text = fs::read_file(path, kReportFileLimit);
    if (!text.ok()) {
      log::printf("warning: read queued report %s: %v", name, text.error());
      ++waiting;
      continue;
    }
    const std::optional<agentReport> decoded = decode(*text);
    if (!decoded) {
      log::printf("warning: decode queued report %s", name);
      ++waiting;
      continue;
    }
    const agentReport& r = *decoded;
    if (r.kind == kChunkManifestReport && rowCountsWait(a, r.id)) {
      log::printf("queued report %s waits behind its row-count manifest", name);
      ++waiting;
      continue;
    }
    Status err;
    int status = 0;
    const reportOutcome o = sendOnce(a, r, err, status);
    if (o == reportOutcome::kept) {
      log::printf("warning: replay queued report %s failed: %v", name, err.error());
      ++waiting;
      continue;
    }
    if (o == reportOutcome::dropped) logDropped(r, status);
    if (::unlink(path.c_str()) != 0) {
      log::printf("warning: remove queued report %s: %s", name, base::errno_text(errno));
      ++waiting;
    } else if (o == reportOutcome::delivered) {
      log::printf("reconciled queued report: %s %s", r.kind, r.id);
    }
  }
  return waiting;
}

Result<bool> claimJob(const link::AgentClient& a, link::ClaimToken& tokens, const claimRoute& route,
                      const std::function<Result<std::string>(const std::string& body)>& take) {
  // Without a state directory the token lives in memory only (begin warns).
  auto dir = claimTokenDir(a);
  auto token = tokens.begin(dir.ok() ? *dir : std::string());
  if (!token.ok()) return errorf("%s: %w", route.what, token.error());
  auto req = link::newRequest(a, link::apiRequestTimeout(a.cfg), "POST", a.cfg.ServerURL + route.path,
                              link::claimTokenBody(token->token()));
  if (!req.ok()) return errorf("%s: %w", route.what, req.error());
  req->http.headers.set("Content-Type", "application/json");
  link::setAgentHeaders(a, req->http);
  // A longer answer is read away, not failed: failed, it would count as
  // none and be asked for again with the same token, for ever.
  auto resp = link::doBufferedCancelKeeping(a, *req, route.answerLimit);
  if (!resp.ok()) return errorf("%s: %w", route.what, resp.error());
  const int status = resp->status;
  if (status == 204) {
    token->answered(status);
    return false;
  }
  if (status >= 300) {
    token->answered(status);
    if (status < 400) return errorf("%s: HTTP %d: redirect refused", route.what, status);
    if (route.errorBodyKept == 0) return errorf("%s: HTTP %d", route.what, status);
    return errorf("%s: HTTP %d: %s", route.what, status, resp->body.substr(0, route.errorBodyKept));
  }
  auto jobID = resp->body_bytes > resp->body.size()
                   ? Result<std::string>(errorf("%s: answer exceeds %d bytes", route.what, route.answerLimit))
                   : take(resp->body);
  if (!jobID.ok()) {
    token->answered(status);
    return jobID.error();
  }
  token->handedOut(*jobID);
  return true;
}

Result<std::unique_ptr<claimRecord>> claimRecord::take(const link::AgentClient& a, const agentReport& failure) {
  auto dir = claimDir(a);
  if (!dir.ok()) return errorf("record claim: %w", dir.error());
  auto text = encode(failure);
  if (!text.ok()) return errorf("record claim: %w", text.error());
  auto held = link::heldRecord::write(*dir, fileName(failure), *text);
  if (!held.ok()) return errorf("record claim: %w", held.error());
  return std::unique_ptr<claimRecord>(new claimRecord(std::move(*held)));
}

Status claimRecord::replace(const agentReport& report) {
  auto text = encode(report);
  if (!text.ok()) return errorf("record claim: %w", text.error());
  if (Status st = held_->replace(*text); !st.ok()) return errorf("record claim: %w", st.error());
  return Status();
}

claimRecord::~claimRecord() = default;

std::unique_ptr<claimRecord> recordClaim(const link::AgentClient& a, const agentReport& failure) {
  auto r = claimRecord::take(a, failure);
  if (!r.ok()) {
    log::printf("warning: %s %s: %v", failure.kind, failure.id, r.error());
    return nullptr;
  }
  return std::move(*r);
}

std::unique_ptr<claimRecord> recordClaim(const link::AgentClient& a, const agentReport& failure,
                                         link::ClaimToken& tokens) {
  std::unique_ptr<claimRecord> record = recordClaim(a, failure);
  tokens.recorded(failure.id);
  return record;
}

// Runs at start before this instance claims anything (the claims' tokens
// are taken over by their first claim).
void replayUnfinishedClaims(const link::AgentClient& a) {
  auto dir = claimDir(a);
  if (!dir.ok()) {
    log::printf("warning: claim replay disabled: %v", dir.error());
    return;
  }
  auto tokenDir = claimTokenDir(a);
  link::takeUnheldRecords(*dir, [&](const std::string& name, const std::string& text) {
    const std::optional<agentReport> r = decode(text);
    if (!r) {
      log::printf("warning: decode claim record %s", name);
      return false;
    }
    // A restore into a new database that had succeeded when its agent
    // ended keeps its target, whose record the sweep would otherwise take
    // for an unfinished one.
    bool succeeded = false;
    if (r->kind == kRestoreToDBReport) {
      auto done = wire::decodeRestoreToDBCompleteRequest(r->body);
      succeeded = done.ok() && done->success;
    }
    if (succeeded) {
      log::printf("%s %s was claimed by a previous run that succeeded and did not report it: reporting the success",
                  r->kind, r->id);
    } else {
      log::printf("%s %s was claimed by a previous run and not finished: reporting it failed", r->kind, r->id);
    }
    // A token still naming this job lived beside its record for a moment.
    // Its job is closed by this report, so the token must not hand it
    // out again: asked before the report reaches the console (one kept
    // for a later try), it would start the job a second time. A token
    // whose job has no record is left: the job was handed out and never
    // started, and asking with it is what brings it back.
    if (tokenDir.ok()) link::forgetClaimTokensOf(*tokenDir, r->id);
    if (succeeded) keepRestoreTargetOf(a, r->id);
    Status err;
    if (deliverReport(a, *r, &err) == reportOutcome::kept) {
      log::printf("warning: report of unfinished %s %s kept for a later try: %v", r->kind, r->id, err.error());
    }
    return true;
  });
}

}  // namespace pellomar::agent::verify
