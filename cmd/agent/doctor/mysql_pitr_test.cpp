/*
 * Checks which server answers the point-in-time recovery probes accept, and the exact wording they
 * report. A FakeServer turns a map of query fragments into canned answers and hands itself out as
 * the query function, so one set of answers can drive the runtime check and the doctor's list
 * alike. The table tests alter a server that passes, or fill an empty one, and compare whole
 * messages. The last test runs the same entry points through the real client, against a configured
 * MariaDB and then a port that refuses.
 */
#include "cmd/agent/doctor/mysql_pitr.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cmd/agent/dbclient/dbclient_testing.hpp"

namespace pellomar::agent::doctor {
namespace {

// A server as its answers to the probes' queries; a query it has no answer
// for fails as an unknown variable does.
struct FakeServer {
  // Keyed by a fragment of the SQL text, not the whole statement, so a probe's query may be
  // reworded as long as the fragment stays in it.
  std::map<std::string, std::string, std::less<>> answers;
  std::vector<std::string> asked;
  MySQLQueryFn query() {
    // The function holds a pointer to this object, so the FakeServer must outlive it and must not
    // be moved while it is in use.
    return [this](const Context&, std::string_view sql) -> Result<std::string> {
      // Recorded before the lookup, so queries that end in an error are counted too.
      asked.emplace_back(sql);
      // Keys are tried in sorted order and the first one contained in the query answers. A query
      // holding both "@@version" and "log_bin" would get the version, since "@" sorts before
      // letters; keep new keys from overlapping.
      for (const auto& [key, answer] : answers) {
        if (sql.find(key) != std::string_view::npos) return answer;
      }
      return Error("mysql: exit status 1: ERROR 1193 (HY000) at line 1: Unknown system variable");
    };
  }
};

const std::string kTables = "information_schema.tables";

FakeServer readyMySQL() {
  // Values carry the newline of batch output. The table answer is a count, a tab and the joined
  // names, with NULL for the names when the count is 0. The expiry of 2592000 seconds is 30 days
  // (30 * 86400).
  return {{{"log_bin", "1\n"},
           {"gtid_mode", "ON\n"},
           {"@@version", "8.0.36\n"},
           {kTables, "0\tNULL\n"},
           {"binlog_expire_logs_seconds", "2592000\n"}},
          {}};
}

TEST(MySQLPITR, ServersThroughTheQuerySeam) {
  // The two expectations are kept apart because the wording differs: the runtime check puts "MySQL
  // PITR preflight:" before a failed read, which the doctor leaves out, and the doctor's storage
  // engine message starts with the table count.
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> change;
    std::string runtime;  // "" when ready
    std::vector<doctorCheck> doctor;
  };
  // These three results recur in the cases that leave their probe's answer alone. A failing check
  // must not disturb its neighbours, so each case still lists all four.
  const doctorCheck logBinOn{"mysql_log_bin", kPass, "log_bin=ON (binary logging enabled)"};
  const doctorCheck innodb{"mysql_storage_engine_innodb", kPass, "all user tables use InnoDB"};
  const doctorCheck expire30d{"mysql_binlog_expire", kPass, "binlog_expire_logs_seconds=2592000"};
  const Case cases[] = {
      {"ready MySQL",
       [](FakeServer&) {},
       "",
       {logBinOn, {"mysql_gtid_mode", kPass, "gtid_mode=ON"}, innodb, expire30d}},
      {"MariaDB without gtid_mode",
       [](FakeServer& s) {
         // Without this key a query for gtid_mode fails with the unknown variable error. On a
         // server whose version names MariaDB that must not count against readiness, as long as
         // gtid_current_pos can be read.
         s.answers.erase("gtid_mode");
         s.answers["@@version"] = "10.11.6-MariaDB-log\n";
         s.answers["gtid_current_pos"] = "0-1-233\n";
       },
       "",
       {logBinOn,
        {"mysql_gtid_mode", kPass, "MariaDB GTID available (gtid_current_pos present; gtid_mode not applicable)"},
        innodb,
        expire30d}},
      {"MariaDB without GTID position",
       [](FakeServer& s) {
         // The gtid_current_pos answer is left out as well, so that query fails too and readiness
         // turns into a refusal. Compare the MySQL case further down, where the missing gtid_mode
         // is reported as a read error instead.
         s.answers.erase("gtid_mode");
         s.answers["@@version"] = "10.3.0-MariaDB\n";
       },
       "MariaDB GTID infrastructure unavailable (gtid_current_pos query failed): MySQL PITR requires GTID mode "
       "(gtid_mode=ON)",
       {logBinOn,
        {"mysql_gtid_mode", kFail,
         "MariaDB GTID infrastructure unavailable (gtid_current_pos query failed): MySQL PITR requires GTID mode "
         "(gtid_mode=ON)"},
        innodb,
        expire30d}},
      {"MySQL with OFF_PERMISSIVE",
       [](FakeServer& s) { s.answers["gtid_mode"] = "OFF_PERMISSIVE\n"; },
       "gtid_mode=OFF_PERMISSIVE: MySQL PITR requires GTID mode (gtid_mode=ON)",
       {logBinOn,
        {"mysql_gtid_mode", kFail, "gtid_mode=OFF_PERMISSIVE: MySQL PITR requires GTID mode (gtid_mode=ON)"},
        innodb,
        expire30d}},
      {"MySQL without gtid_mode",
       [](FakeServer& s) { s.answers.erase("gtid_mode"); },
       "MySQL PITR preflight: could not read @@GLOBAL.gtid_mode: mysql: exit status 1: ERROR 1193 (HY000) at line 1: "
       "Unknown system variable",
       {logBinOn,
        {"mysql_gtid_mode", kFail,
         "could not read @@GLOBAL.gtid_mode: mysql: exit status 1: ERROR 1193 (HY000) at line 1: Unknown system "
         "variable"},
        innodb,
        expire30d}},
      {"binary logging off",
       [](FakeServer& s) { s.answers["log_bin"] = "OFF\n"; },
       "log_bin=OFF: MySQL PITR requires binary logging (log_bin=ON)",
       {{"mysql_log_bin", kFail, "log_bin=OFF: MySQL PITR requires binary logging (log_bin=ON)"},
        {"mysql_gtid_mode", kPass, "gtid_mode=ON"},
        innodb,
        expire30d}},
      {"three MyISAM tables",
       [](FakeServer& s) { s.answers[kTables] = "3\tshop.a,shop.b,logs.c\n"; },
       "non-InnoDB tables break --single-transaction consistency: shop.a,shop.b,logs.c",
       {logBinOn,
        {"mysql_gtid_mode", kPass, "gtid_mode=ON"},
        {"mysql_storage_engine_innodb", kFail,
         "3 non-InnoDB table(s) break --single-transaction consistency: shop.a,shop.b,logs.c"},
        expire30d}},
      {"names cut off by the server",
       [](FakeServer& s) { s.answers[kTables] = "2\tNULL\n"; },
       "non-InnoDB tables break --single-transaction consistency: (table names unavailable)",
       {logBinOn,
        {"mysql_gtid_mode", kPass, "gtid_mode=ON"},
        {"mysql_storage_engine_innodb", kFail,
         "2 non-InnoDB table(s) break --single-transaction consistency: (table names unavailable)"},
        expire30d}},
      {"garbled table count",
       [](FakeServer& s) { s.answers[kTables] = "x\t\n"; },
       "MySQL PITR preflight: could not enumerate table storage engines: parse non-InnoDB count \"x\": "
       "strconv.ParseInt: parsing \"x\": invalid syntax",
       {logBinOn,
        {"mysql_gtid_mode", kPass, "gtid_mode=ON"},
        {"mysql_storage_engine_innodb", kFail,
         "could not enumerate table storage engines: parse non-InnoDB count \"x\": strconv.ParseInt: parsing \"x\": "
         "invalid syntax"},
        expire30d}},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's change cannot leak into the next.
    FakeServer s = readyMySQL();
    c.change(s);
    Status st = checkMySQLPITRRuntimeReadyWithQuery(Context::background(), s.query());
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.runtime) << c.name;
    // Compares the whole vector, so the number and order of the checks are pinned along with name,
    // status and message.
    EXPECT_EQ(mysqlPITRDoctorChecksFromQuery(Context::background(), s.query()), c.doctor) << c.name;
  }

  // With binary logging off the runtime check asks nothing more.
  FakeServer off = readyMySQL();
  // A bare "0" must count as off just like the "OFF" used in the table above, with or without a
  // trailing newline.
  off.answers["log_bin"] = "0";
  EXPECT_FALSE(checkMySQLPITRRuntimeReadyWithQuery(Context::background(), off.query()).ok());
  EXPECT_EQ(off.asked, (std::vector<std::string>{"SELECT @@GLOBAL.log_bin"}));

  FakeServer empty = readyMySQL();
  // A line without a tab cannot be split into count and names, so the error quotes the raw output.
  // The "x" case above has its tab and fails one step later, when the count is parsed.
  empty.answers[kTables] = "\n";
  auto garbled = mysqlNonInnoDBTablesWithQuery(Context::background(), empty.query());
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().message(), "unexpected non-InnoDB probe output: \"\\n\"");
}

TEST(MySQLPITR, BinlogExpiryWindow) {
  struct Case {
    // An unset value means the server does not know that variable and its query fails. No case
    // sets both; the days cases show what is reported when the seconds cannot be read.
    std::optional<std::string> seconds, days;
    doctorStatus status;
    std::string message;
  };
  // The limit is one hour for seconds and one day for days: 3599 warns and 3600 passes. Zero
  // passes although it is below the limit, because it means no purging, while -5 gets no such
  // exception. "0.000000" must be recognised as zero and printed as 0.
  const Case cases[] = {
      {"3599",
       {},
       kWarn,
       "binlog_expire_logs_seconds=3599 (<3600s): binlogs may expire before the archiver uploads them"},
      {"3600", {}, kPass, "binlog_expire_logs_seconds=3600"},
      {"0", {}, kPass, "binlog_expire_logs_seconds=0 (binlogs never auto-purge; no archive-lag expiry risk)"},
      {"-5", {}, kWarn, "binlog_expire_logs_seconds=-5 (<3600s): binlogs may expire before the archiver uploads them"},
      {"soon", {}, kWarn, "unparseable binlog_expire_logs_seconds=soon"},
      {{}, "0.5", kWarn, "expire_logs_days=0.5 (<1 day): binlogs may expire before the archiver uploads them"},
      {{}, "0.000000", kPass, "expire_logs_days=0 (binlogs never auto-purge; no archive-lag expiry risk)"},
      {{}, "7", kPass, "expire_logs_days=7"},
      {{}, "week", kWarn, "unparseable expire_logs_days=week"},
      {{},
       {},
       kWarn,
       "could not read binlog expiry window (binlog_expire_logs_seconds / expire_logs_days both unavailable)"},
  };
  for (const auto& c : cases) {
    FakeServer s;
    if (c.seconds) s.answers["binlog_expire_logs_seconds"] = *c.seconds + "\n";
    if (c.days) s.answers["expire_logs_days"] = *c.days + "\n";
    EXPECT_EQ(mysqlBinlogExpireCheckWithQuery(Context::background(), s.query()),
              (doctorCheck{"mysql_binlog_expire", c.status, c.message}))
        << c.message;
  }
}

TEST(MySQLPITR, TestMariaDBIsReady) {
  // Stops the test with a failure, not a skip, when the database servers are not configured.
  ASSERT_TRUE(dbclient::testing::customerServersSet()) << dbclient::testing::kServersMissing;
  const auto env = dbclient::testing::customerMariaDB();
  const auto checks = mysqlPITRDoctorChecks(Context::background(), env);
  // An assertion that ends the test, because the lines below index up to checks[3].
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0], (doctorCheck{"mysql_log_bin", kPass, "log_bin=ON (binary logging enabled)"}));
  EXPECT_EQ(checks[1], (doctorCheck{"mysql_gtid_mode", kPass,
                                    "MariaDB GTID available (gtid_current_pos present; gtid_mode not applicable)"}));
  // Other tests may leave tables of any engine behind on the shared server.
  EXPECT_EQ(checks[2].Name, "mysql_storage_engine_innodb");
  EXPECT_EQ(checks[3].Name, "mysql_binlog_expire");
  // Only the start is compared, as the number depends on the server's configuration. It still
  // shows that the seconds variable was the one read, not the days.
  EXPECT_TRUE(checks[3].Message.starts_with("binlog_expire_logs_seconds=")) << checks[3].Message;

  // Nothing listens there: every probe fails with the client's words.
  auto nowhere = dbclient::testing::environmentWith({{"MYSQL_HOST", "127.0.0.1"}, {"MYSQL_PORT", "1"}});
  // The log_bin probe comes first, so its read error is the one returned.
  Status st = checkMySQLPITRRuntimeReady(Context::background(), nowhere);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("MySQL PITR preflight: could not read @@GLOBAL.log_bin: "))
      << st.error().message();
}

}  // namespace
}  // namespace pellomar::agent::doctor
