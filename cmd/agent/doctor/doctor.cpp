/*
 * Checks whether this host and configuration are ready for backups and restores, and renders the
 * findings. runAgentDoctor calls the checks one after another; each turns its problems into a
 * finding with a status and a hint instead of stopping the run. Database, network, tool version
 * and disk figures come through doctorDeps, so those checks judge results and leave the probing to
 * the functions handed in. The worst status becomes the overall one, and doctorText or doctorJSON
 * then formats the report.
 */
#include "cmd/agent/doctor/doctor.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <filesystem>

#include "cmd/agent/dbclient/postgres_tools.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/doctor/mysql_pitr.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/indent.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::doctor {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::base::EnvLookup;

namespace {

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// The separator goes in only once out holds text: "a" and "b" with "; " give "a; b", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A variable that is set but empty counts as unset and yields the fallback.
std::string envOr(const EnvLookup& env, const char* name, std::string_view fallback) {
  auto v = env(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

// The encryption key as the agent takes it: trimmed, hexadecimal, 32 bytes.
bool validEncryptionKey(std::string_view key) {
  // 32 bytes are 64 hex characters, the length checkConfigConsistency asks for. Trimming lets a
  // key keep the newline that often ends a file.
  auto bytes = crypto::DecodeHex(text::trim_space(key));
  return bytes.ok() && bytes->size() == 32;
}

}  // namespace

// The worst status wins: a FAIL returns at once, a WARN is remembered while the search for a FAIL
// goes on. WARN, PASS, FAIL gives FAIL; an empty list gives PASS.
doctorStatus overallDoctorStatus(const std::vector<doctorCheck>& checks) {
  doctorStatus overall = kPass;
  for (const auto& c : checks) {
    if (c.Status == kFail) return kFail;
    if (c.Status == kWarn) overall = kWarn;
  }
  return overall;
}

std::string doctorStatusLabel(const doctorStatus& s) {
  if (s == kPass) return "green/PASS";
  if (s == kWarn) return "yellow/WARN";
  if (s == kFail) return "red/FAIL";
  // A status outside the three known ones is shown as it is.
  return s;
}

std::string doctorText(const doctorReport& report) {
  std::string out = "overall: " + doctorStatusLabel(report.Overall) + "\n";
  for (const auto& c : report.Checks) {
    // A passing configuration reads "- config: green/PASS — required fields are set".
    out += "- " + c.Name + ": " + doctorStatusLabel(c.Status) + " \u2014 " + c.Message + "\n";
  }
  return out;
}

Result<std::string> doctorJSON(const doctorReport& report) {
  platform::json::Writer w;
  w.begin_object();
  w.field("overall", report.Overall);
  w.key("checks");
  w.begin_array();
  for (const auto& c : report.Checks) {
    w.begin_object();
    w.field("name", c.Name);
    w.field("status", c.Status);
    w.field("message", c.Message);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // Writer errors surface here, so they must be checked before take() hands over the text. The
  // compact JSON is then laid out again with two spaces per level.
  PLM_TRY(w.status());
  std::string out;
  PLM_TRY(platform::json::append_indented(out, w.take(), "", "  "));
  out += "\n";
  return out;
}

// Never fails: an unset variable or text that does not parse gives the fallback silently.
// Surrounding spaces are dropped, so " 42 " is 42.
int64_t envInt64(const EnvLookup& env, const char* name, int64_t fallback) {
  auto v = env(name);
  if (!v) return fallback;
  auto n = text::parse_int64(text::trim_space(*v));
  return n.ok() ? *n : fallback;
}

// Collects every problem before answering, so one run names all the settings to correct.
doctorCheck checkConfigConsistency(const link::Config& cfg) {
  std::vector<std::string> problems;
  if (blank(cfg.APIKey))
    problems.emplace_back("PELLOMAR_API_KEY (set agent API key; do not pass it on a shared command line)");
  if (blank(cfg.ServerURL)) problems.emplace_back("PELLOMAR_SERVER (set the https:// URL of the console)");
  // The encryption key matters only when uploading. Missing and malformed are separate branches,
  // so a blank key is reported once, as missing.
  if (cfg.Upload && blank(cfg.EncryptionKey)) {
    problems.emplace_back("PELLOMAR_ENCRYPTION_KEY (set 64 hex chars; keep in env/file, never logs)");
  } else if (cfg.Upload && !validEncryptionKey(cfg.EncryptionKey)) {
    problems.emplace_back("PELLOMAR_ENCRYPTION_KEY must be a valid 256-bit hex key");
  }
  // A heartbeat interval of zero is rejected, while a backup interval of zero is accepted and only
  // a negative one is a problem.
  if (cfg.HeartbeatInterval <= Duration::zero()) problems.emplace_back("heartbeat interval > 0");
  if (cfg.BackupInterval < Duration::zero()) problems.emplace_back("backup interval >= 0");
  if (problems.empty()) return {"config", kPass, "required fields are set"};
  return {"config", kFail, "missing or invalid: " + joined(problems, ", ")};
}

doctorCheck checkDBPermissions(const Context& ctx, const doctorDeps& deps) {
  if (Status st = deps.dbProbe(ctx); !st.ok()) {
    return {"db_permissions", kFail,
            st.error().message() + "; fix DB host/user/password and grant SELECT plus temporary object privileges"};
  }
  return {"db_permissions", kPass, "SELECT and CREATE TEMP TABLE succeeded"};
}

doctorCheck checkEngineTooling(const Context& ctx, const doctorDeps& deps, const EnvLookup& env) {
  const bool pg = link::postgresEnvConfigured(env);
  const bool my = link::mysqlEnvConfigured(env);
  std::vector<std::string> missing, found;
  auto listed = [](const std::string& tool, const std::string& version) {
    return tool + " " + link::firstLine(version);
  };
  // The PostgreSQL tools are skipped only when MySQL alone is configured. With neither engine
  // configured they are still required, so the check never passes without looking for any tool.
  if (pg || !my) {
    for (const char* tool : {"psql", "pg_dump", "pg_restore"}) {
      auto v = deps.toolVersion(ctx, tool);
      if (v.ok()) {
        found.push_back(listed(tool, *v));
      } else {
        missing.emplace_back(tool);
      }
    }
  }
  if (my) {
    // Each version is looked up once and kept, because has and add consult the same entry
    // repeatedly. add dereferences the result, so it may be called only after has returned true
    // for that tool.
    std::map<std::string, Result<std::string>> v;
    for (const char* tool : {"mysql", "mariadb", "mysqldump", "mysqlbinlog", "mariadb-dump", "mariadb-binlog"}) {
      v.emplace(tool, deps.toolVersion(ctx, tool));
    }
    auto has = [&](const char* t) { return v.at(t).ok(); };
    auto add = [&](const char* t) { found.push_back(listed(t, *v.at(t))); };
    if (has("mysql")) {
      add("mysql");
    } else if (has("mariadb")) {
      add("mariadb");
    } else {
      missing.emplace_back("mysql or mariadb");
    }
    // The dump and binlog tools must come as a pair from one family: mysqldump with only
    // mariadb-binlog counts as missing. The client above is chosen independently, so mysql next to
    // the MariaDB pair passes.
    if (has("mysqldump") && has("mysqlbinlog")) {
      add("mysqldump");
      add("mysqlbinlog");
    } else if (has("mariadb-dump") && has("mariadb-binlog")) {
      add("mariadb-dump");
      add("mariadb-binlog");
    } else {
      missing.emplace_back("mysqldump+mysqlbinlog or mariadb-dump+mariadb-binlog");
    }
  }
  if (!missing.empty()) {
    return {"engine_tooling", kFail,
            "missing required backup/restore tool(s): " + joined(missing, ", ") +
                "; install matching PostgreSQL/MySQL/MariaDB client packages"};
  }
  return {"engine_tooling", kPass, "backup/restore tools available: " + joined(found, "; ")};
}

doctorCheck checkTLS(const doctorDeps& deps, const std::string& serverURL) {
  if (Status st = deps.tlsProbe(serverURL); !st.ok()) return {"backend_tls", kFail, st.error().message()};
  return {"backend_tls", kPass, "TLS handshake succeeded"};
}

doctorCheck checkBackendHealth(const Context& ctx, const doctorDeps& deps, const std::string& serverURL) {
  if (Status st = deps.httpProbe(ctx, serverURL); !st.ok()) {
    return {
        "backend_network", kFail,
        "console health probe failed: " + st.error().message() + "; check DNS, firewall, proxy and PELLOMAR_SERVER"};
  }
  return {"backend_network", kPass, "console health endpoint reachable"};
}

doctorCheck checkClockSkew(const Context& ctx, const doctorDeps& deps, const std::string& serverURL, TimePoint now) {
  auto server = deps.serverTime(ctx, serverURL);
  // An unreadable server time says nothing about the local clock, so this is a WARN and not a
  // FAIL.
  if (!server.ok()) {
    return {"clock", kWarn,
            "could not compare clock with the console's Date header: " + server.error().message() +
                "; verify NTP/chrony manually"};
  }
  // Subtracts the earlier time from the later, so a clock that runs ahead is judged like one that
  // lags. Both limits are inclusive: 60 s passes, 61 s and 300 s warn, 301 s fails.
  const Duration skew = now > *server ? now - *server : *server - now;
  if (skew <= platform::base::seconds(60)) return {"clock", kPass, strf("clock skew <= %v", skew)};
  if (skew <= platform::base::seconds(300)) {
    return {"clock", kWarn, strf("local clock differs from the console by %v; check NTP/chrony", skew)};
  }
  return {"clock", kFail, strf("local clock differs from the console by %v; fix NTP/chrony before backups", skew)};
}

doctorCheck checkUploadReadiness(const link::Config& cfg) {
  // Returns before the key and dedup checks, because their settings play no part while uploads are
  // off.
  if (!cfg.Upload) {
    return {"upload_pipeline", kWarn,
            "upload disabled; object-store upload and restore-proof cannot run until --upload=true"};
  }
  std::vector<std::string> problems;
  if (!validEncryptionKey(cfg.EncryptionKey)) problems.emplace_back("invalid encryption key");
  if (cfg.Dedup) {
    const int64_t mn = cfg.DedupChunkMinSize, avg = cfg.DedupChunkAvgSize, mx = cfg.DedupChunkMaxSize;
    // Equal sizes are allowed. 65536, 262144 and 1048576 pass; a minimum of 300000 with that
    // average of 262144 does not. The sizes and the worker count are judged only with dedup on.
    if (mn <= 0 || avg <= 0 || mx <= 0 || mn > avg || avg > mx) {
      problems.emplace_back("dedup chunk sizes must satisfy min <= avg <= max and all >0");
    }
    if (cfg.DedupUploadWorkers <= 0) problems.emplace_back("dedup upload workers must be >0");
  }
  if (problems.empty()) {
    return {"upload_pipeline", kPass,
            "upload config can encrypt and stream backup objects; first real backup still verifies remote "
            "object-store writes"};
  }
  return {"upload_pipeline", kFail, joined(problems, "; ") + "; fix agent upload flags/env before first backup"};
}

// Proves the path usable by really creating, writing, closing and removing a file there. A missing
// directory is created on the way and stays behind.
doctorCheck checkTempWritable(const std::string& diskPath, const EnvLookup& env) {
  const std::string dir = blank(diskPath) ? envOr(env, "TMPDIR", "/tmp") : diskPath;
  const char* name = "temp_writable";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A path that exists but is no directory becomes an error code too, so one branch below reports
  // both kinds of failure.
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return {
        name, kFail,
        strf("cannot create temp path %s: %s; set --disk-path/PELLOMAR_*_DIR to writable storage", dir, ec.message())};
  }
  // mkstemp replaces the six X characters in place. The string must therefore be writable, and
  // afterwards it holds the real file name that unlink needs.
  std::string pattern = dir + "/pellomar-agent-doctor-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    return {name, kFail,
            strf("cannot create temp file under %s: %s; fix permissions or choose another temp path", dir,
                 std::strerror(errno))};
  }
  if (::write(fd, "ok", 2) != 2) {
    // Saved before close and unlink, either of which may overwrite errno and hide the reason the
    // write failed.
    const int e = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    return {name, kFail, strf("cannot write temp file under %s: %s; fix disk/permissions", dir, std::strerror(e))};
  }
  // Some filesystems report a failed write only at close, so the result counts. It is kept
  // together with errno while the file is removed, which happens whether or not the close
  // succeeded.
  const int closed = ::close(fd);
  const int e = errno;
  ::unlink(pattern.c_str());
  if (closed != 0) {
    return {name, kFail, strf("cannot close temp file under %s: %s; check filesystem health", dir, std::strerror(e))};
  }
  return {name, kPass, "temp path is writable"};
}

doctorCheck checkDiskSpace(const std::string& diskPath, const doctorDeps& deps) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  auto last = deps.lastBackupBytes();
  // Without a last size there is no requirement to compare against, hence WARN. Failing to read
  // the free space is a FAIL.
  if (!last.ok()) return {"disk_space", kWarn, "last backup volume unknown: " + last.error().message()};
  auto free = deps.freeBytes(diskPath);
  if (!free.ok()) return {"disk_space", kFail, free.error().message()};
  // The 1 GiB floor covers small or zero sizes: a last backup of 300 MiB would need 600 MiB and is
  // raised to 1 GiB, while 3 GiB requires 6 GiB.
  const int64_t required = std::max(2 * *last, kGiB);
  if (*free < required) {
    return {"disk_space", kFail,
            strf("free %d bytes < required %d bytes (max(2x last backup, 1GiB)); free space or move temp/spool dirs "
                 "before first backup",
                 *free, required)};
  }
  return {"disk_space", kPass, strf("free %d bytes >= required %d bytes (max(2x last backup, 1GiB))", *free, required)};
}

// Asks the server for its version first, because the major decides which client binaries are
// resolved. Without a readable major the check ends early; after that, a problem with one tool
// does not keep the others from being examined.
doctorCheck checkPostgresClientMajorTooling(const Context& ctx, const doctorDeps& deps,
                                            const dbclient::ToolEnvironment& env) {
  const char* name = "postgres_client_major";
  auto num = deps.pgQuery(ctx, "SELECT current_setting('server_version_num')");
  if (!num.ok()) return {name, kFail, "could not read server_version_num: " + num.error().message()};
  auto major = dbclient::postgresMajorFromServerVersionNum(*num);
  if (!major.ok()) return {name, kFail, major.error().message()};
  std::vector<std::string> problems, entries;
  for (const char* tool : {"psql", "pg_dump", "pg_restore"}) {
    auto path = dbclient::resolvePostgresClientTool(ctx, env, tool, *major);
    if (!path.ok()) {
      problems.push_back(std::string(tool) + ": " + path.error().message());
      continue;
    }
    auto version = dbclient::postgresToolVersion(ctx, env, *path);
    if (!version.ok()) {
      problems.push_back(std::string(tool) + ": " + version.error().message());
      continue;
    }
    entries.push_back(std::string(tool) + "=" + *path + " " + link::firstLine(*version));
  }
  const std::string head = strf("target PostgreSQL major %d; ", *major);
  if (!problems.empty()) return {name, kFail, head + joined(problems, "; ")};
  return {name, kPass, head + "clients: " + joined(entries, "; ")};
}

// Gives a WARN whatever the configuration holds. A host with PostgreSQL configured therefore never
// gets an overall PASS, though a WARN does not change the command's exit code.
std::vector<doctorCheck> postgresPITRDoctorChecks(const link::Config& cfg) {
  (void)cfg;  // the doctor's configuration never turns WAL archiving on
  return {{"postgres_wal_archive", kWarn,
           "WAL archiving disabled; point-in-time restore requires --wal-archive=true plus replication privileges"}};
}

// Returns the size of the most recently modified matching file across the candidate directories.
// The scan does not descend into subdirectories, and it passes over empty files and entries it
// cannot read.
Result<int64_t> detectLastBackupBytes(const std::string& diskPath, const EnvLookup& env) {
  std::vector<std::string> dirs = {diskPath, envOr(env, "TMPDIR", "/tmp")};
  if (auto home = env("HOME"); home && !home->empty()) {
    dirs.push_back((fs::path(*home) / "db_backups").string());
    dirs.push_back((fs::path(*home) / ".pellomar" / "backups").string());
  }
  dirs.emplace_back("/var/lib/pellomar/backups");
  bool any = false;
  fs::file_time_type newest{};
  int64_t size = 0;
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    // A directory that is missing or unreadable is skipped, so the candidates need not all exist.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name.find("backup") == std::string::npos && name.find("pellomar") == std::string::npos) continue;
      std::error_code sec;
      if (it->is_directory(sec)) continue;
      const auto bytes = it->file_size(sec);
      if (sec || bytes == 0) continue;
      const auto mtime = it->last_write_time(sec);
      if (sec) continue;
      // newest starts at the file clock's epoch, which need not lie before real file times, so any
      // marks the first hit. The strict comparison keeps the earlier find on a tie and makes it
      // harmless to scan the same directory twice.
      if (!any || mtime > newest) {
        any = true;
        newest = mtime;
        size = static_cast<int64_t>(bytes);
      }
    }
  }
  // An error instead of 0 keeps "nothing found" apart from a real size.
  if (!any) return Error("no previous backup file found");
  return size;
}

std::vector<std::string> psqlArgs(const dbclient::ToolEnvironment& env, std::string_view database) {
  // ON_ERROR_STOP makes psql stop a script at the first failing statement and exit with an error
  // instead of carrying on. An empty database name falls back to PGDATABASE.
  std::vector<std::string> args = {"-v", "ON_ERROR_STOP=1", "-q"};
  const std::string db = database.empty() ? env.value("PGDATABASE") : std::string(database);
  for (auto& a : dbclient::postgresClientArgs(env, db)) args.push_back(std::move(a));
  return args;
}

// Every check runs even after an earlier one failed, and the order here is the order of the
// report. checkTempWritable comes before checkDiskSpace, so a missing disk path has been created
// by the time its free space is asked for.
doctorReport runAgentDoctor(const Context& ctx, const std::string& diskPath, const link::Config& cfg,
                            const doctorDeps& deps, const doctorHost& host) {
  const EnvLookup env = host.env.lookup();
  doctorReport r;
  auto& c = r.Checks;
  c.push_back(checkConfigConsistency(cfg));
  c.push_back(checkDBPermissions(ctx, deps));
  c.push_back(checkEngineTooling(ctx, deps, env));
  c.push_back(checkTLS(deps, cfg.ServerURL));
  c.push_back(checkBackendHealth(ctx, deps, cfg.ServerURL));
  c.push_back(checkClockSkew(ctx, deps, cfg.ServerURL, host.now()));
  c.push_back(checkUploadReadiness(cfg));
  c.push_back(checkTempWritable(diskPath, env));
  c.push_back(checkDiskSpace(diskPath, deps));
  // The engine checks are added only for configured engines, unlike checkEngineTooling, which
  // falls back to PostgreSQL.
  if (link::postgresEnvConfigured(env)) {
    c.push_back(checkPostgresClientMajorTooling(ctx, deps, host.env));
    for (auto& p : postgresPITRDoctorChecks(cfg)) c.push_back(std::move(p));
  }
  if (link::mysqlEnvConfigured(env)) {
    for (auto& m : mysqlPITRDoctorChecks(ctx, host.env)) c.push_back(std::move(m));
  }
  // Must come after the last push_back, since later findings would not count towards the verdict.
  r.Overall = overallDoctorStatus(c);
  return r;
}

}  // namespace pellomar::agent::doctor
