// `pellomar-agent doctor`: whether a host is ready to run the agent, before
// the first real backup. One line (or one JSON report) per check with PASS,
// WARN or FAIL and what to fix, and an exit status scripts can test: 0 for
// PASS or WARN, 1 for FAIL, 2 for a bad command line.
//
// It runs instead of the agent: no instance lock, no heartbeat, the API key
// sent nowhere. It changes nothing on the host except that it creates the
// checked directory when missing, writes and removes one file there, and
// creates and drops a temporary table in its PostgreSQL session.
//
// The checks reach the outside world only through doctorDeps, so that every
// outcome can be shown through its seams; they run one after another on the
// calling thread under one time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/doctor/check.hpp"
#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/env.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::doctor {

// The whole run's limit; every probe that takes the run's context shares it.
inline constexpr Duration kDoctorBudget = platform::base::seconds(20);

struct doctorReport {
  doctorStatus Overall;
  std::vector<doctorCheck> Checks;
};

struct doctorDeps {
  // psql session: SELECT and a temporary table.
  std::function<Status(const Context&)> dbProbe;
  // TLS handshake with the console's host (its own 10 s limit).
  std::function<Status(const std::string& serverURL)> tlsProbe;
  // GET of the console's health route.
  std::function<Status(const Context&, const std::string& serverURL)> httpProbe;
  std::function<Result<int64_t>(const std::string& path)> freeBytes;
  std::function<Result<int64_t>()> lastBackupBytes;
  // Version text of a tool on the PATH.
  std::function<Result<std::string>(const Context&, const std::string& tool)> toolVersion;
  // The console's clock from its Date header.
  std::function<Result<TimePoint>(const Context&, const std::string& serverURL)> serverTime;
  // One SQL query through psql, output trimmed.
  std::function<Result<std::string>(const Context&, const std::string& sql)> pgQuery;
};

// What the checks read of the host beside the probes: the environment (PG*,
// MYSQL_*, TMPDIR) and, for the client majors, the tool lookup.
struct doctorHost {
  dbclient::ToolEnvironment env;
  std::function<TimePoint()> now;
};

doctorDeps defaultDoctorDeps(const dbclient::ToolEnvironment& env, int64_t lastBackupBytesFlag,
                             const std::string& diskPath);

// The checks in their order and the overall status.
doctorReport runAgentDoctor(const Context& ctx, const std::string& diskPath, const link::Config& cfg,
                            const doctorDeps& deps, const doctorHost& host);

doctorStatus overallDoctorStatus(const std::vector<doctorCheck>& checks);
std::string doctorStatusLabel(const doctorStatus& s);
// "overall: <label>\n", then "- <name>: <label> — <message>\n" per check.
std::string doctorText(const doctorReport& report);
// Indented by two blanks, one trailing newline, <, > and & escaped.
Result<std::string> doctorJSON(const doctorReport& report);

// The checks, for the table tests.
doctorCheck checkConfigConsistency(const link::Config& cfg);
doctorCheck checkDBPermissions(const Context& ctx, const doctorDeps& deps);
doctorCheck checkEngineTooling(const Context& ctx, const doctorDeps& deps, const platform::base::EnvLookup& env);
doctorCheck checkTLS(const doctorDeps& deps, const std::string& serverURL);
doctorCheck checkBackendHealth(const Context& ctx, const doctorDeps& deps, const std::string& serverURL);
doctorCheck checkClockSkew(const Context& ctx, const doctorDeps& deps, const std::string& serverURL, TimePoint now);
doctorCheck checkUploadReadiness(const link::Config& cfg);
doctorCheck checkTempWritable(const std::string& diskPath, const platform::base::EnvLookup& env);
doctorCheck checkDiskSpace(const std::string& diskPath, const doctorDeps& deps);
doctorCheck checkPostgresClientMajorTooling(const Context& ctx, const doctorDeps& deps,
                                            const dbclient::ToolEnvironment& env);
std::vector<doctorCheck> postgresPITRDoctorChecks(const link::Config& cfg);

// The trimmed variable as a base-10 integer; empty or unparsable gives
// `fallback`, silently.
int64_t envInt64(const platform::base::EnvLookup& env, const char* name, int64_t fallback);
// The size of the newest file named like a backup in the places backups are
// kept; "no previous backup file found" when there is none.
Result<int64_t> detectLastBackupBytes(const std::string& diskPath, const platform::base::EnvLookup& env);
// psql's options and connection arguments for the doctor's probes.
std::vector<std::string> psqlArgs(const dbclient::ToolEnvironment& env, std::string_view database);

// The whole command: `args` are those after "doctor". `deps`, when given,
// replaces the default probes (tests).
int runAgentDoctorCLI(const std::vector<std::string>& args, platform::io::Writer& out, platform::io::Writer& err,
                      const dbclient::ToolEnvironment& env, const doctorDeps* deps = nullptr);

}  // namespace pellomar::agent::doctor
