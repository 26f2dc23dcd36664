// Whether the local MySQL or MariaDB server can serve point-in-time
// recovery: binary logging, GTIDs, and only InnoDB user tables (which a
// single-transaction dump copies consistently). The same probes serve a
// runtime check that stops at the first unmet condition and the doctor's
// four checks, which run every probe and also judge the binlog expiry.
//
// The probes take the query as a parameter (one SQL text in, the client's
// batch output out), so that servers that cannot run here are shown through
// a seam. Stateless; safe on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/doctor/check.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::doctor {

using MySQLQueryFn = std::function<Result<std::string>(const Context&, std::string_view sql)>;

// One SQL text through the MySQL client with no database selected; the
// batch output as it stands (not trimmed).
Result<std::string> mysqlPITRQuery(const Context& ctx, const dbclient::ToolEnvironment& env, std::string_view sql);

Result<bool> mysqlLogBinEnabledWithQuery(const Context& ctx, const MySQLQueryFn& query);
struct GTIDReadiness {
  bool ready = false;
  std::string detail;
};
Result<GTIDReadiness> mysqlGTIDReadyWithQuery(const Context& ctx, const MySQLQueryFn& query);
Result<bool> mysqlIsMariaDBWithQuery(const Context& ctx, const MySQLQueryFn& query);
struct NonInnoDBTables {
  int64_t count = 0;
  std::string names;
};
Result<NonInnoDBTables> mysqlNonInnoDBTablesWithQuery(const Context& ctx, const MySQLQueryFn& query);
doctorCheck mysqlBinlogExpireCheckWithQuery(const Context& ctx, const MySQLQueryFn& query);

// The first unmet condition as an error; the expiry window is not judged.
Status checkMySQLPITRRuntimeReadyWithQuery(const Context& ctx, const MySQLQueryFn& query);
Status checkMySQLPITRRuntimeReady(const Context& ctx, const dbclient::ToolEnvironment& env);

// mysql_log_bin, mysql_gtid_mode, mysql_storage_engine_innodb and
// mysql_binlog_expire, in that order, each probe run regardless of the
// others.
std::vector<doctorCheck> mysqlPITRDoctorChecksFromQuery(const Context& ctx, const MySQLQueryFn& query);
std::vector<doctorCheck> mysqlPITRDoctorChecks(const Context& ctx, const dbclient::ToolEnvironment& env);

}  // namespace pellomar::agent::doctor
