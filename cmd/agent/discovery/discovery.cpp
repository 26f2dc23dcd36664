/*
 * Turns the text output of the database clients into one filtered list of databases. A pass asks
 * PostgreSQL first and the MySQL family second, merges the two lists by name with the PostgreSQL
 * entry winning a clash, and runs the configured filters on the merged result. Count and error
 * text are then stored together under discoveryMu, on the empty path too. The retry wrapper
 * repeats the whole pass while it yields an empty list.
 */
#include "cmd/agent/discovery/discovery.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "cmd/agent/dbclient/query.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/retry.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::discovery {

namespace text = platform::text;

namespace {

constexpr std::string_view kListPostgres =
    "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname";

// Any stat failure counts as absent, so a directory below an unreadable parent looks the same as a
// missing one.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string postgresAbsentReason(const Error& err, const platform::base::EnvLookup& env,
                                 std::span<const std::string> installDirs) {
  // With PG* settings present each failure stays an error, a missing psql included, so this check
  // has to come before the others.
  if (link::postgresEnvConfigured(env)) return "";
  if (is(err, dbclient::ErrExecutableNotFound)) return "psql not installed and no PG* env configured";
  const std::string& msg = err.message();
  // Both fragments are needed: the first shows that a local socket was tried, the second that its
  // file is missing. A refused connection lacks the second and stays an error.
  if (msg.find(".s.PGSQL.") != std::string::npos && msg.find("No such file or directory") != std::string::npos) {
    for (const auto& dir : installDirs) {
      if (exists(dir)) return "";
    }
    return "no local PostgreSQL server (no socket, no installation) and no PG* env configured";
  }
  return "";
}

Result<DatabaseList> discoverPostgresDatabases(const Context& ctx, const dbclient::ToolEnvironment& env) {
  PLM_ASSIGN_OR_RETURN(std::string out, dbclient::psqlQueryWithMajor(ctx, env, "", kListPostgres, 0));
  DatabaseList list;
  for (auto& name : link::splitTrimmed(out, '\n'))
    list.push_back(DatabaseInfo{std::move(name), "postgres", std::nullopt});
  return list;
}

Result<DatabaseList> discoverMySQLDatabases(const Context& ctx, const dbclient::ToolEnvironment& env) {
  std::string engine = "mysql";
  // This query only picks the engine label, so its failure is swallowed and the label stays
  // "mysql"; the listing below decides whether the call fails.
  if (auto version = dbclient::mysqlQuery(ctx, env, "", "SELECT @@version"); version.ok()) {
    if (text::ascii_lower(*version).find("mariadb") != std::string::npos) engine = "mariadb";
  }
  PLM_ASSIGN_OR_RETURN(std::string out, dbclient::mysqlQuery(ctx, env, "", "SHOW DATABASES"));
  DatabaseList list;
  for (auto& name : link::splitTrimmed(out, '\n')) list.push_back(DatabaseInfo{std::move(name), engine, std::nullopt});
  return list;
}

DatabaseList filterSystemDatabases(const DatabaseList& list) {
  const auto& system = link::systemDatabases();
  DatabaseList kept;
  for (const auto& db : list) {
    // The names are looked up per engine, so "mysql" is dropped under "mariadb" but kept under an
    // engine that has no such entry.
    auto names = system.find(text::ascii_lower(db.Engine));
    if (names != system.end() && names->second.count(text::ascii_lower(db.Name)) > 0) {
      log::printf("skipping system database: %s (%s)", db.Name, db.Engine);
      continue;
    }
    kept.push_back(db);
  }
  return kept;
}

DatabaseList filterIncludedDatabases(const DatabaseList& list, const std::vector<std::string>& names) {
  if (names.empty()) return list;
  DatabaseList kept;
  for (const auto& db : list) {
    bool listed = false;
    for (const auto& n : names) listed = listed || n == db.Name;
    if (!listed) {
      log::printf("skipping database outside discovery include list: %s (%s)", db.Name, db.Engine);
      continue;
    }
    kept.push_back(db);
  }
  return kept;
}

DatabaseList filterDiscoveredDatabases(const link::Config& cfg, const DatabaseList& list) {
  // The system filter runs first, so an include list that names "sys" brings it back only together
  // with IncludeSystemDBs.
  DatabaseList out = cfg.IncludeSystemDBs ? list : filterSystemDatabases(list);
  return filterIncludedDatabases(out, cfg.DiscoveryInclude);
}

DatabaseList mergeDatabaseLists(const DatabaseList& base, const DatabaseList& additions, int* added) {
  DatabaseList out;
  // Maps a name to its index in out. Entries are only appended or overwritten in place, so an
  // index stays valid when push_back moves the elements.
  std::map<std::string, size_t, std::less<>> at;
  for (const auto& db : base) {
    // out.size() is the slot the next push_back fills. For the names a, b, a the third entry
    // overwrites slot 0 and the order stays a, b.
    auto [it, fresh] = at.try_emplace(db.Name, out.size());
    if (fresh) {
      out.push_back(db);
    } else {
      out[it->second] = db;  // of two entries of one name the later wins
    }
  }
  int count = 0;
  for (const auto& db : additions) {
    auto it = at.find(db.Name);
    if (it == at.end()) {
      // The index has to be taken before push_back. Recording additions here lets a second one of
      // the same name meet the first: "a" without an hour, then "a" with hour 5, give one entry
      // with hour 5 and a count of 1.
      at.emplace(db.Name, out.size());
      out.push_back(db);
      ++count;
    } else if (!out[it->second].BackupScheduleHour && db.BackupScheduleHour) {
      out[it->second].BackupScheduleHour = db.BackupScheduleHour;
    }
  }
  if (added != nullptr) *added = count;
  return out;
}

DatabaseList discoverDatabases(link::AgentClient& a, const dbclient::ToolEnvironment& env,
                               std::span<const std::string> installDirs) {
  const auto lookup = env.lookup();
  std::vector<std::string> errors;
  DatabaseList combined;

  // Neither engine gets a deadline of its own: the client runs end with
  // the agent (the process context).
  if (auto pg = discoverPostgresDatabases(a.processContext, env); !pg.ok()) {
    // A reason for absence is logged but kept out of errors, so a host with MySQL alone does not
    // report a PostgreSQL failure.
    if (std::string reason = postgresAbsentReason(pg.error(), lookup, installDirs); !reason.empty()) {
      log::printf("postgres discovery skipped: %s", reason);
    } else {
      log::printf("postgres discovery failed: %v", pg.error());
      errors.push_back("postgres: " + pg.error().message());
    }
  } else {
    combined = mergeDatabaseLists({}, *pg);
  }

  if (link::mysqlEnvConfigured(lookup)) {
    if (auto my = discoverMySQLDatabases(a.processContext, env); !my.ok()) {
      log::printf("mysql discovery failed: %v", my.error());
      errors.push_back("mysql: " + my.error().message());
    } else {
      combined = mergeDatabaseLists(combined, *my);
    }
  }

  DatabaseList filtered = combined.empty() ? DatabaseList{} : filterDiscoveredDatabases(a.cfg, combined);
  {
    // The count is what the agent will protect: a host that shows only its
    // servers' own databases has discovered none, and the console says so.
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    std::lock_guard lock(a.discoveryMu);
    a.lastDiscoveryCount = static_cast<int64_t>(filtered.size());
    a.lastDiscoveryError = std::move(joined);
  }

  // Tests combined and not filtered: the hint is for a pass in which no client returned a name.
  // When the filters drop everything, the line below reports 0.
  if (combined.empty()) {
    log::line("no databases discovered — configure PG*/MYSQL_* env vars or add databases manually in the dashboard");
    return {};
  }
  log::printf("discovered %d database(s) via native database queries", filtered.size());
  return filtered;
}

DatabaseList discoverDatabases(link::AgentClient& a) { return discoverDatabases(a, dbclient::toolEnvironment(a)); }

DatabaseList discoverDatabasesWithRetry(link::AgentClient& a, std::span<const Duration> delays) {
  DatabaseList found;
  (void)base::retry_with_waits(
      a.processContext, real_clock(), delays,
      [&](int) -> Status {
        found = discoverDatabases(a);
        // The error exists to make the retry helper go on. A pass whose names were all dropped by
        // the filters counts as empty as well.
        return found.empty() ? Status(Error("no databases found")) : Status();
      },
      [&](const Error&, int n, Duration wait) {
        log::printf("discovery found no databases; retrying in %v (attempt %d/%d)", wait, n, delays.size());
        return true;
      });
  return found;
}

}  // namespace pellomar::agent::discovery
