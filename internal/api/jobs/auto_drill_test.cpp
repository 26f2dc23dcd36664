// Automatic drills: the due rule in calendar days, the choice of one cycle,
// a cycle over a migrated database, and the setting's form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/api/jobs/jobs_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;
using testing::jobsForm;
using testing::SeededUser;
namespace ad = authifadapter;

// Checks automatic drills from the pure rules up to the HTTP form. AutoDrillDue and
// chooseAutoDrills are called directly with fixed times and hand-made candidates. The AutoDrill
// fixture then seeds databases, runs whole cycles or submits the setting's form, and reads the
// outcome back from the drill_runs, databases and audit_log tables. The cycle is called directly,
// so no test waits for the scheduler.
constexpr Duration kDay = base::kHour * 24;

// Builds the instant from UTC fields without using the process's zone, so a changed TZ affects
// only the rule under test.
TimePoint utc(int y, unsigned m, unsigned d, int h, int min) {
  using namespace std::chrono;
  return TimePoint(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(h) + minutes(min));
}

// Runs with the process's time zone set to `tz`, restored afterwards.
class TimeZone {
 public:
  // TZ belongs to the whole process: while an object of this class lives, all local time
  // conversion follows `tz`.
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because the later setenv may invalidate the pointer that getenv returned.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Tells an unset TZ from an empty one, so the destructor can remove the variable again instead
  // of setting it to "".
  bool had_ = false;
  std::string old_;
};

TEST(AutoDrillDue, CountsCalendarDaysInTheConsolesZone) {
  TimeZone berlin("Europe/Berlin");
  const TimePoint now = utc(2026, 6, 10, 12, 0);
  // 22 October 2026, 10:00 summer time (08:00 UTC); a week later it is
  // winter time, so 10:00 local is 09:00 UTC, not 08:00.
  const TimePoint beforeFallBack = utc(2026, 10, 22, 8, 0);
  // The June rows cross no clock change, so multiples of kDay equal calendar days there. In the
  // October rows 168 hours end at 08:00 UTC, which is 09:00 local and an hour too early; 09:00 UTC
  // is 10:00 local and due. The row with exactly 7 days pins that the boundary itself counts.
  const struct {
    const char* name;
    TimePoint now;
    int interval;
    std::optional<TimePoint> last;
    bool due;
  } cases[] = {
      {"never attempted", now, 7, std::nullopt, true},
      {"6 days ago", now, 7, now - 6 * kDay, false},
      {"8 days ago", now, 7, now - 8 * kDay, true},
      {"interval 0 counts as 7: 6 days ago", now, 0, now - 6 * kDay, false},
      {"interval 0 counts as 7: 7 days ago", now, 0, now - 7 * kDay, true},
      {"a week of 168 hours across the fall-back", utc(2026, 10, 29, 8, 0), 7, beforeFallBack, false},
      {"the same clock time a week later", utc(2026, 10, 29, 9, 0), 7, beforeFallBack, true},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoDrillDue(c.now, c.interval, c.last), c.due) << c.name;
}

// LastAutoDrill stays unset, which makes the candidate due at any time, so a test has to set it to
// get one that is not.
ad::AutoDrillCandidate candidate(const UUID& tenant, const std::string& name, const std::string& agent,
                                 bool busy = false) {
  ad::AutoDrillCandidate c;
  c.TenantID = tenant;
  c.DatabaseID = *UUID::random();
  c.DatabaseName = name;
  c.AgentID = agent;
  c.AgentBusy = busy;
  return c;
}

// The ids are random, so the choice is compared by name; the order is kept and thereby checked
// too.
std::vector<std::string> names(const std::vector<ad::AutoDrillCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.DatabaseName);
  return out;
}

TEST(AutoDrillChoice, OnePerAgentNoneForABusyOneAtMostTwenty) {
  const UUID t = *UUID::random(), other = *UUID::random();
  const TimePoint now = utc(2026, 6, 10, 12, 0);
  ad::AutoDrillCandidate notDue = candidate(t, "recent", "agent-4");
  notDue.LastAutoDrill = now - kDay;
  // In list order: a and b take their agents, a2 finds agent-1 taken, c takes the place of the
  // empty agent name and c2 finds it taken, busy is skipped, x counts under its own tenant, and
  // recent was attempted only a day ago.
  const std::vector<ad::AutoDrillCandidate> cs = {
      candidate(t, "a", "agent-1"),     candidate(t, "b", "agent-2"),
      candidate(t, "a2", "agent-1"),    candidate(t, "c", ""),
      candidate(t, "c2", ""),           candidate(t, "busy", "agent-3", true),
      candidate(other, "x", "agent-1"), notDue,
  };
  // agent-1 of another tenant is another agent.
  EXPECT_EQ(names(chooseAutoDrills(cs, now)), (std::vector<std::string>{"a", "b", "c", "x"}));

  std::vector<ad::AutoDrillCandidate> many;
  // Each has its own agent and none was attempted before, so only the limit per cycle can cut the
  // list.
  for (int i = 0; i < 25; ++i) many.push_back(candidate(t, "db" + std::to_string(i), "agent-" + std::to_string(i)));
  const auto chosen = chooseAutoDrills(many, now);
  // An assertion that ends the test, because front and back below must not be called on an empty
  // vector.
  ASSERT_EQ(chosen.size(), kAutoDrillsPerCycle);
  EXPECT_EQ(chosen.front().DatabaseName, "db0");
  EXPECT_EQ(chosen.back().DatabaseName, "db19");
}

// Seeds databases for the cycle and reads back the two traces it leaves: a row in drill_runs and
// the time of the attempt on the database.
class AutoDrill : public testing::JobsForms {
 protected:
  // An opted-in database of `agent` with a successful backup.
  UUID optedIn(const std::string& name, const std::string& agent, bool backup = true) {
    const UUID db = seed_database({.tenant = a_.tenant, .name = name});
    // An empty agent name is stored as NULL, that is, as a database without an agent.
    exec("UPDATE databases SET auto_drill_enabled = true, agent_id = NULLIF($2, '') WHERE id = $1", db, agent);
    // Without a backup the database is still picked by the cycle, but its trigger fails.
    if (backup) {
      exec("INSERT INTO backups (database_id, tenant_id, status, completed_at) VALUES ($1, $2, 'success', now())", db,
           a_.tenant);
    }
    return db;
  }
  // Gives "" when no status can be read, which the tests take as no drill queued.
  std::string drillStatus(const std::string& name) {
    auto v = pool().query_value<std::string>(
        ctx(), "SELECT status FROM drill_runs WHERE tenant_id = $1 AND database_name = $2", a_.tenant, name);
    return v.ok() ? *v : "";
  }
  // Looked at apart from the drill's status, since a failed trigger leaves an attempt but no
  // drill.
  bool attempted(const UUID& db) {
    return value<bool>("SELECT last_auto_drill_at IS NOT NULL FROM databases WHERE id = $1", db);
  }
};

// Each database stands for one case: a and a2 share an agent, b has its own, nobackup fails to
// trigger, busy waits for an agent at work, and paused is opted in but must be left alone.
TEST_F(AutoDrill, ACycleQueuesOneDrillPerFreeAgentAndRecordsEachAttempt) {
  const UUID a = optedIn("a", "agent-1");
  const UUID a2 = optedIn("a2", "agent-1");
  const UUID b = optedIn("b", "agent-2");
  const UUID none = optedIn("nobackup", "agent-5", false);
  const UUID busy = optedIn("busy", "agent-3");
  // Not opted in: it exists only so that its running drill, linked by name, keeps agent-3 occupied
  // for "busy".
  const UUID running = seed_database({.tenant = a_.tenant, .name = "running"});
  exec("UPDATE databases SET agent_id = 'agent-3' WHERE id = $1", running);
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status) VALUES (gen_random_uuid(), $1, "
      "'running', 'running')",
      a_.tenant);
  const UUID paused = optedIn("paused", "agent-6");
  exec("UPDATE databases SET lifecycle_status = 'paused' WHERE id = $1", paused);

  // Must exist before the cycle runs, or its lines are not captured.
  platform::base::testing::LogCapture log;
  jobs_->runAutoDrillCycle(ctx());
  EXPECT_EQ(drillStatus("a"), "queued");
  EXPECT_EQ(drillStatus("a2"), "");
  EXPECT_EQ(drillStatus("b"), "queued");
  EXPECT_EQ(drillStatus("busy"), "");
  EXPECT_EQ(drillStatus("paused"), "");
  // nobackup has an attempt although no drill was queued. a2, busy and paused have none, so having
  // been passed over does not start their interval anew.
  for (const auto& [db, want] :
       {std::pair{a, true}, {a2, false}, {b, true}, {none, true}, {busy, false}, {paused, false}}) {
    EXPECT_EQ(attempted(db), want) << db.str();
  }
  const auto lines = log.lines();
  // Compares only the start of a line, so the error text after "trigger fehlgeschlagen: " is not
  // pinned.
  auto logged = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  // The cycle creates the drill's id, so it is read back to build the expected log line.
  const std::string drillA = value<std::string>(
      "SELECT drill_id::text FROM drill_runs WHERE database_name = 'a' AND tenant_id = $1", a_.tenant);
  EXPECT_TRUE(logged("[auto-drill] drill " + drillA + " gestartet (db=a tenant=" + a_.tenant.str() + ", job=Drill)"));
  EXPECT_TRUE(logged("[auto-drill] db=nobackup tenant=" + a_.tenant.str() + ": trigger fehlgeschlagen: "));

  // The next cycle takes the agent's other database once the first drill
  // ended; the failed one waits for its interval.
  exec("UPDATE drill_runs SET status = 'success' WHERE tenant_id = $1", a_.tenant);
  // a was attempted a moment ago and is not due, so it does not claim agent-1 again and a2 gets
  // its turn.
  jobs_->runAutoDrillCycle(ctx());
  EXPECT_EQ(drillStatus("a2"), "queued");
  EXPECT_EQ(
      value<int64_t>("SELECT count(*) FROM drill_runs WHERE tenant_id = $1 AND database_name = 'nobackup'", a_.tenant),
      0);
}

// A node that is not the leader returns before listing anything. The missing attempt matters as
// much as the missing drill: the database stays due for the leader.
TEST_F(AutoDrill, AStandbyQueuesNothing) {
  const UUID a = optedIn("a", "agent-1");
  core_->SetHA(std::make_shared<testing::FixedElection>(false));
  jobs_->runAutoDrillCycle(ctx());
  EXPECT_EQ(drillStatus("a"), "");
  EXPECT_FALSE(attempted(a));
}

TEST_F(AutoDrill, TheSettingChecksItsFormAndAudits) {
  Browser b = as(a_);
  // The rows run in order on the same database and build on each other. The second falls back from
  // 14 to 7 days because it sends no interval. The third leaves the drills on with 7 days, and the
  // rejected rows after it expect just that, even where they send "off", which shows that nothing
  // was written.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string answer;  // the text, or the redirect for 303
    bool enabled;
    int interval;
  } cases[] = {
      {"ON switches on",
       {{"auto_drill", " ON "}, {"interval_days", "14"}},
       303,
       "/admin/recoverability?success=auto_drill",
       true,
       14},
      {"true is not on", {{"auto_drill", "true"}}, 303, "/admin/recoverability?success=auto_drill", false, 7},
      {"no interval is 7", {{"auto_drill", "on"}}, 303, "/admin/recoverability?success=auto_drill", true, 7},
      {"interval 0",
       {{"auto_drill", "on"}, {"interval_days", "0"}},
       400,
       "Ungültiges Intervall (1-3650 Tage).",
       true,
       7},
      {"interval 3651",
       {{"auto_drill", "off"}, {"interval_days", "3651"}},
       400,
       "Ungültiges Intervall (1-3650 Tage).",
       true,
       7},
      {"interval abc",
       {{"auto_drill", "off"}, {"interval_days", "abc"}},
       400,
       "Ungültiges Intervall (1-3650 Tage).",
       true,
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that the entry read below can only come from this row's submission.
    exec("DELETE FROM audit_log WHERE tenant_id = $1", a_.tenant);
    http::Values f;
    f.add("database_id", app_.str());
    for (const auto& [k, v] : c.form) f.add(k, v);
    const Answer a = b.submit("/admin/databases/auto-drill", f);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(c.status == 303 ? a.location() : a.text(), c.answer);
    EXPECT_EQ(value<bool>("SELECT auto_drill_enabled FROM databases WHERE id = $1", app_), c.enabled);
    EXPECT_EQ(value<int64_t>("SELECT auto_drill_interval_days FROM databases WHERE id = $1", app_), c.interval);
    const nlohmann::json d = audited("database.auto_drill");
    if (c.status == 303) {
      EXPECT_EQ(d,
                nlohmann::json({{"database_id", app_.str()}, {"enabled", c.enabled}, {"interval_days", c.interval}}));
    } else {
      // A rejected form must leave no audit entry.
      EXPECT_TRUE(d.is_null());
    }
  }
  EXPECT_EQ(b.submit("/admin/databases/auto-drill", jobsForm({{"auto_drill", "on"}})).text(), "Datenbank-ID fehlt.");
  EXPECT_EQ(b.submit("/admin/databases/auto-drill", jobsForm({{"database_id", "x"}})).text(),
            "Ungültige Datenbank-ID.");
  // An unknown id passes the permission check for this member, who is not limited to certain
  // databases, and is only refused by the store: hence 404 and not 403.
  const Answer foreign =
      b.submit("/admin/databases/auto-drill", jobsForm({{"database_id", UUID::random()->str()}, {"auto_drill", "on"}}));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.text(), "Datenbank nicht gefunden.");
  // Without the form token nothing is written.
  EXPECT_EQ(
      b.post("/admin/databases/auto-drill", jobsForm({{"database_id", app_.str()}, {"auto_drill", "off"}})).status,
      403);
  // Still on from the last accepted row, although the post without a token asked for "off".
  EXPECT_TRUE(value<bool>("SELECT auto_drill_enabled FROM databases WHERE id = $1", app_));
}

TEST_F(AutoDrill, AScopedMemberCannotSwitchAnotherDatabase) {
  const UUID sales = seed_database({.tenant = a_.tenant, .name = "sales"});
  const SeededUser limited = member("limited@example.com", "admin");
  // One scope row limits this admin to "sales"; app_ lies in the same tenant but outside the
  // scope.
  exec("INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_id) VALUES ($1, $2, $3)", limited.id,
       a_.tenant, sales);
  Browser l = as(limited);
  const Answer a =
      l.submit("/admin/databases/auto-drill", jobsForm({{"database_id", app_.str()}, {"auto_drill", "on"}}));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.text(), "Keine Berechtigung für diese Aktion.");
  EXPECT_FALSE(value<bool>("SELECT auto_drill_enabled FROM databases WHERE id = $1", app_));
  EXPECT_TRUE(audited("database.auto_drill").is_null());
  // The same member and the same form succeed for the database in scope, so the refusal above came
  // from the scope and not from the role.
  EXPECT_EQ(
      l.submit("/admin/databases/auto-drill", jobsForm({{"database_id", sales.str()}, {"auto_drill", "on"}})).status,
      303);
}

}  // namespace
}  // namespace pellomar::api
