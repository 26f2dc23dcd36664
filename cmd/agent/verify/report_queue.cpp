#include "cmd/agent/verify/report_queue.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/client.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::agent::verify {

namespace fs = platform::fs;

namespace {

constexpr size_t kReportFileLimit = size_t{16} << 20;

Result<std::string> reportDir(const link::AgentClient& a) {
  PLM_ASSIGN_OR_RETURN(std::string dir, link::backupCompletionQueueDir(a, dbclient::toolEnvironment(a).lookup()));
  return dir + "/reports";
}

std::string fileName(const agentReport& r) { return r.kind + "-" + platform::crypto::sha256_hex(r.id) + ".json"; }

Status keep(const link::AgentClient& a, const agentReport& r) {
  PLM_ASSIGN_OR_RETURN(std::string dir, reportDir(a));
  if (auto st = fs::make_dirs(dir, 0700); !st.ok()) return errorf("create report queue dir: %w", st.error());
  platform::json::Writer w;
  w.begin_object();
  w.field("kind", r.kind);
  w.field("id", r.id);
  w.field("path", r.path);
  w.field("body", r.body);
  w.end_object();
  PLM_ASSIGN_OR_RETURN(std::string text, w.finish());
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

Result<std::vector<std::string>> queued(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return errorf("open %s: %s", dir, base::errno_text(errno));
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.ends_with(".json")) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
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

bool reportsQueued(const link::AgentClient& a) {
  auto dir = reportDir(a);
  if (!dir.ok()) return false;
  auto names = queued(*dir);
  return names.ok() && !names->empty();
}

void reconcileReports(const link::AgentClient& a) {
  auto dir = reportDir(a);
  if (!dir.ok()) {
    log::printf("warning: report replay disabled: %v", dir.error());
    return;
  }
  auto names = queued(*dir);
  if (!names.ok()) {
    log::printf("warning: read report queue: %v", names.error());
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = *dir + "/" + name;
    auto text = fs::read_file(path, kReportFileLimit);
    if (!text.ok()) {
      log::printf("warning: read queued report %s: %v", name, text.error());
      continue;
    }
    const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.value("path", nlohmann::json()).is_string() ||
        !doc.value("body", nlohmann::json()).is_string()) {
      log::printf("warning: decode queued report %s", name);
      continue;
    }
    const agentReport r{doc.value("kind", ""), doc.value("id", ""), doc.value("path", ""), doc.value("body", "")};
    Status err;
    int status = 0;
    const reportOutcome o = sendOnce(a, r, err, status);
    if (o == reportOutcome::kept) {
      log::printf("warning: replay queued report %s failed: %v", name, err.error());
      continue;
    }
    if (o == reportOutcome::dropped) logDropped(r, status);
    if (::unlink(path.c_str()) != 0) {
      log::printf("warning: remove queued report %s: %s", name, base::errno_text(errno));
    } else if (o == reportOutcome::delivered) {
      log::printf("reconciled queued report: %s %s", r.kind, r.id);
    }
  }
}

}  // namespace pellomar::agent::verify
