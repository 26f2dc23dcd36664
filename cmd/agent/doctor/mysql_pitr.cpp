/*
 * Asks a MySQL or MariaDB server whether it is set up for PITR: binary logging on, GTIDs usable,
 * no tables outside InnoDB, and binlogs kept long enough. Small readers turn the text answers of
 * an injected query function into values, and two callers judge them. The doctor's list reports
 * every outcome and goes on after a failure; the runtime gate stops at the first fault and does
 * not look at binlog expiry. For real use, both have a wrapper that binds the query function to
 * the host's client environment.
 */
#include "cmd/agent/doctor/mysql_pitr.hpp"

#include <charconv>

#include "cmd/agent/dbclient/query.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::doctor {

namespace text = platform::text;

namespace {

// A query error is passed on untouched, since some callers take it as a sign that the server lacks
// the variable and try another.
Result<std::string> trimmedAnswer(const Context& ctx, const MySQLQueryFn& query, std::string_view sql) {
  PLM_ASSIGN_OR_RETURN(std::string out, query(ctx, sql));
  return std::string(text::trim_space(out));
}

// The whole text must be a number: "0.5" is accepted, "7d" is not, because parsing stops before
// the "d". After a false return `out` may already hold the leading number, so it must not be used.
bool parseNumber(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// An aggregate without GROUP BY returns one row even when nothing matches, so a count of 0 arrives
// with NULL for the names. The server cuts GROUP_CONCAT at its configured length, so the count is
// the figure to judge by and the names only illustrate it.
constexpr const char* kNonInnoDBQuery =
    "SELECT COUNT(*), GROUP_CONCAT(CONCAT(table_schema,'.',table_name)) FROM information_schema.tables WHERE "
    "table_type='BASE TABLE' AND table_schema NOT IN ('mysql','information_schema','performance_schema','sys') AND "
    "engine <> 'InnoDB'";

}  // namespace

Result<std::string> mysqlPITRQuery(const Context& ctx, const dbclient::ToolEnvironment& env, std::string_view sql) {
  return dbclient::mysqlQuery(ctx, env, "", sql);
}

Result<bool> mysqlLogBinEnabledWithQuery(const Context& ctx, const MySQLQueryFn& query) {
  PLM_ASSIGN_OR_RETURN(std::string v, trimmedAnswer(ctx, query, "SELECT @@GLOBAL.log_bin"));
  // The variable may come back as a number or as a word. Anything else, even an empty answer,
  // means off and not an error.
  return v == "1" || text::ascii_lower(v) == "on";
}

Result<bool> mysqlIsMariaDBWithQuery(const Context& ctx, const MySQLQueryFn& query) {
  PLM_ASSIGN_OR_RETURN(std::string v, trimmedAnswer(ctx, query, "SELECT @@version"));
  return text::ascii_lower(v).find("mariadb") != std::string::npos;
}

// gtid_mode is asked first because MariaDB does not have it: there the query fails, and only then
// is the version looked at.
Result<GTIDReadiness> mysqlGTIDReadyWithQuery(const Context& ctx, const MySQLQueryFn& query) {
  auto mode = trimmedAnswer(ctx, query, "SELECT @@GLOBAL.gtid_mode");
  if (mode.ok()) {
    // Only a plain ON counts; ON_PERMISSIVE is not ready.
    if (text::ascii_lower(*mode) == "on") return GTIDReadiness{true, "gtid_mode=ON"};
    return GTIDReadiness{false, "gtid_mode=" + *mode};
  }
  // If the version query fails too, as with an unreachable server, this branch is skipped and the
  // first error is returned below.
  if (auto maria = mysqlIsMariaDBWithQuery(ctx, query); maria.ok() && *maria) {
    // Only success matters; the position itself may be empty on a server that has written nothing
    // yet.
    if (trimmedAnswer(ctx, query, "SELECT @@GLOBAL.gtid_current_pos").ok()) {
      return GTIDReadiness{true, "MariaDB GTID available (gtid_current_pos present; gtid_mode not applicable)"};
    }
    return GTIDReadiness{false, "MariaDB GTID infrastructure unavailable (gtid_current_pos query failed)"};
  }
  return errorf("could not read @@GLOBAL.gtid_mode: %w", mode.error());
}

Result<NonInnoDBTables> mysqlNonInnoDBTablesWithQuery(const Context& ctx, const MySQLQueryFn& query) {
  PLM_ASSIGN_OR_RETURN(std::string raw, query(ctx, kNonInnoDBQuery));
  const std::string_view out = text::trim_space(raw);
  // "2\tapp.a,app.b" gives count 2 and names "app.a,app.b". Without a tab the whole text is read
  // as the count and the names stay empty.
  const size_t tab = out.find('\t');
  const std::string_view first = text::trim_space(out.substr(0, tab));
  if (first.empty()) return errorf("unexpected non-InnoDB probe output: %q", raw);
  auto count = text::parse_int64(first);
  if (!count.ok()) return errorf("parse non-InnoDB count %q: %w", first, count.error());
  NonInnoDBTables t;
  t.count = *count;
  if (tab != std::string_view::npos) t.names = std::string(text::trim_space(out.substr(tab + 1)));
  // Keeps messages from ending in nothing or "NULL". With a count of 0 the names may still read
  // "NULL", so callers use them only for a nonzero count.
  if (t.count > 0 && (t.names.empty() || text::ascii_lower(t.names) == "null")) t.names = "(table names unavailable)";
  return t;
}

// Never gives FAIL. The days variable is tried only when the query for seconds fails; an answer
// that cannot be parsed ends the check with WARN.
doctorCheck mysqlBinlogExpireCheckWithQuery(const Context& ctx, const MySQLQueryFn& query) {
  const std::string name = "mysql_binlog_expire";
  if (auto secs = trimmedAnswer(ctx, query, "SELECT @@GLOBAL.binlog_expire_logs_seconds"); secs.ok()) {
    auto v = text::parse_int64(*secs);
    if (!v.ok()) return {name, kWarn, "unparseable binlog_expire_logs_seconds=" + *secs};
    // Zero means no expiry, so it must be tested before the lower limit, which would otherwise
    // warn about it. 3600 passes, 3599 warns.
    if (*v == 0) {
      return {name, kPass, "binlog_expire_logs_seconds=0 (binlogs never auto-purge; no archive-lag expiry risk)"};
    }
    if (*v >= 3600) return {name, kPass, strf("binlog_expire_logs_seconds=%d", *v)};
    return {name, kWarn,
            strf("binlog_expire_logs_seconds=%d (<3600s): binlogs may expire before the archiver uploads them", *v)};
  }
  if (auto days = trimmedAnswer(ctx, query, "SELECT @@GLOBAL.expire_logs_days"); days.ok()) {
    double v = 0;
    if (!parseNumber(*days, v)) return {name, kWarn, "unparseable expire_logs_days=" + *days};
    if (v == 0) return {name, kPass, "expire_logs_days=0 (binlogs never auto-purge; no archive-lag expiry risk)"};
    if (v < 1) {
      return {name, kWarn,
              strf("expire_logs_days=%g (<1 day): binlogs may expire before the archiver uploads them", v)};
    }
    return {name, kPass, strf("expire_logs_days=%g", v)};
  }
  return {name, kWarn,
          "could not read binlog expiry window (binlog_expire_logs_seconds / expire_logs_days both unavailable)"};
}

// The order decides which fault is reported when there are several: logging, then GTIDs, then
// table engines.
Status checkMySQLPITRRuntimeReadyWithQuery(const Context& ctx, const MySQLQueryFn& query) {
  auto logBin = mysqlLogBinEnabledWithQuery(ctx, query);
  if (!logBin.ok()) return errorf("MySQL PITR preflight: could not read @@GLOBAL.log_bin: %w", logBin.error());
  if (!*logBin) return Error("log_bin=OFF: MySQL PITR requires binary logging (log_bin=ON)");
  auto gtid = mysqlGTIDReadyWithQuery(ctx, query);
  if (!gtid.ok()) return errorf("MySQL PITR preflight: %w", gtid.error());
  if (!gtid->ready) return errorf("%s: MySQL PITR requires GTID mode (gtid_mode=ON)", gtid->detail);
  auto tables = mysqlNonInnoDBTablesWithQuery(ctx, query);
  if (!tables.ok()) {
    return errorf("MySQL PITR preflight: could not enumerate table storage engines: %w", tables.error());
  }
  if (tables->count > 0) return errorf("non-InnoDB tables break --single-transaction consistency: %s", tables->names);
  return {};
}

Status checkMySQLPITRRuntimeReady(const Context& ctx, const dbclient::ToolEnvironment& env) {
  return checkMySQLPITRRuntimeReadyWithQuery(
      ctx, [&env](const Context& c, std::string_view sql) { return mysqlPITRQuery(c, env, sql); });
}

// Gives four checks in a fixed order whatever fails; an unreachable server yields three FAILs and,
// from the expiry check, a WARN.
std::vector<doctorCheck> mysqlPITRDoctorChecksFromQuery(const Context& ctx, const MySQLQueryFn& query) {
  std::vector<doctorCheck> out;
  if (auto on = mysqlLogBinEnabledWithQuery(ctx, query); !on.ok()) {
    out.push_back({"mysql_log_bin", kFail, "could not read @@GLOBAL.log_bin: " + on.error().message()});
  } else if (*on) {
    out.push_back({"mysql_log_bin", kPass, "log_bin=ON (binary logging enabled)"});
  } else {
    out.push_back({"mysql_log_bin", kFail, "log_bin=OFF: MySQL PITR requires binary logging (log_bin=ON)"});
  }
  if (auto gtid = mysqlGTIDReadyWithQuery(ctx, query); !gtid.ok()) {
    out.push_back({"mysql_gtid_mode", kFail, gtid.error().message()});
  } else if (gtid->ready) {
    out.push_back({"mysql_gtid_mode", kPass, gtid->detail});
  } else {
    out.push_back({"mysql_gtid_mode", kFail, gtid->detail + ": MySQL PITR requires GTID mode (gtid_mode=ON)"});
  }
  if (auto t = mysqlNonInnoDBTablesWithQuery(ctx, query); !t.ok()) {
    out.push_back(
        {"mysql_storage_engine_innodb", kFail, "could not enumerate table storage engines: " + t.error().message()});
  } else if (t->count != 0) {
    out.push_back({"mysql_storage_engine_innodb", kFail,
                   strf("%d non-InnoDB table(s) break --single-transaction consistency: %s", t->count, t->names)});
  } else {
    out.push_back({"mysql_storage_engine_innodb", kPass, "all user tables use InnoDB"});
  }
  out.push_back(mysqlBinlogExpireCheckWithQuery(ctx, query));
  return out;
}

std::vector<doctorCheck> mysqlPITRDoctorChecks(const Context& ctx, const dbclient::ToolEnvironment& env) {
  // The lambda holds `env` by reference, which is enough because it is used only while this call
  // runs.
  return mysqlPITRDoctorChecksFromQuery(
      ctx, [&env](const Context& c, std::string_view sql) { return mysqlPITRQuery(c, env, sql); });
}

}  // namespace pellomar::agent::doctor
