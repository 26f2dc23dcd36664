// The database inventory over a migrated database: the list and its
// last-backup columns, filters and count, the single lookup, the two
// setters, and the evidence of the health list, each with the smallest
// seed that shows its rule.
#include "internal/authifadapter/inventory_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/agent_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

// Needs no database: only the text, the argument list and the returned number are compared. The
// three must agree, because a placeholder number is a position in `args`. With all four fields
// set, the search takes $2 in three places, engine, status and agent take $3, $4 and $5, and 6
// comes back.
TEST(DatabaseFilterSQL, ConditionsTakeConsecutivePlaceholders) {
  struct Case {
    const char* name;
    DatabaseFilter f;
    std::string tail;
    std::vector<std::string> args;
    int next;
  };
  const Case cases[] = {
      {"none", {}, "", {}, 2},
      {"search alone, one argument thrice",
       {.Search = "gres"},
       " AND (d.name ILIKE $2 OR d.host ILIKE $2 OR d.engine ILIKE $2)",
       {"%gres%"},
       3},
      {"all four",
       {.Search = "a_b", .Engine = "mysql", .Status = "paused", .AgentID = "t-m1"},
       " AND (d.name ILIKE $2 OR d.host ILIKE $2 OR d.engine ILIKE $2) AND d.engine = $3"
       " AND d.lifecycle_status = $4::database_lifecycle_status AND d.agent_id = $5",
       {"%a_b%", "mysql", "paused", "t-m1"},
       6},
      {"engine and agent",
       {.Engine = "mariadb", .AgentID = "x"},
       " AND d.engine = $2 AND d.agent_id = $3",
       {"mariadb", "x"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string q = "WHERE x";
    // The tenant already fills $1, so numbering starts at 2. The start number must be one more
    // than the arguments already held, or the placeholders would point at the wrong values.
    std::vector<std::string> args{"tenant"};
    EXPECT_EQ(appendDatabaseFilter(q, args, 2, c.f), c.next);
    EXPECT_EQ(q, "WHERE x" + c.tail);
    std::vector<std::string> want{"tenant"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(args, want);
  }
}

// Rows go in through SQL and come back through the store. The helpers file them under `tenant`
// unless `in` names another; ages such as "2 hours" count back from the database's own now().
class Inventory : public testing::AgentDB {
 protected:
  InventoryStore store() { return InventoryStore(pool()); }

  // A null `in` means the test's own tenant. The agent id needs no agents row behind it. The host
  // is made from the name, "orders" giving "orders.internal", so a search can match by host alone.
  UUID db(const std::string& name, const std::string& engine = "postgresql", const std::string& lifecycle = "active",
          const std::string& agent = "", bool fixture = false, const UUID* in = nullptr) {
    const UUID id = seed_database(
        {.tenant = in ? *in : tenant, .name = name, .engine = engine, .lifecycle = lifecycle, .is_fixture = fixture});
    exec("UPDATE databases SET agent_id = NULLIF($2, ''), host = $3 WHERE id = $1", id, agent, name + ".internal");
    return id;
  }
  // A backup of `database`; times are intervals before now ("" = NULL).
  UUID backup(const UUID& database, const std::string& status, const std::string& completedAgo,
              const std::string& createdAgo = "1 day", int64_t size = 100, const UUID* in = nullptr) {
    // An empty completedAgo becomes NULL, and now() minus NULL stays NULL, so the row has no
    // completion time. createdAgo has no such guard and must be a valid interval. The storage path
    // is derived from the status: "success" gives "path/success".
    auto id = pool().query_value<UUID>(
        ctx(),
        "INSERT INTO backups (database_id, tenant_id, status, size_bytes, storage_path, completed_at, created_at) "
        "VALUES ($1, $2, $3::text, $4, 'path/' || $3::text, now() - NULLIF($5, '')::interval, now() - $6::interval) "
        "RETURNING id",
        database, in ? *in : tenant, status, size, completedAgo, createdAgo);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : UUID();
  }
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    // ASSERT leaves only this helper, not the test that called it: after a failed statement the
    // test is marked failed but goes on with its next line.
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  std::vector<DatabaseRow> list(const DatabaseFilter& f = {}) {
    auto rows = store().ListDatabasesFiltered(ctx(), tenant, f);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? *rows : std::vector<DatabaseRow>{};
  }
  std::vector<DatabaseRow> health() {
    auto rows = store().ListDatabasesHealthFiltered(ctx(), tenant, {});
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? *rows : std::vector<DatabaseRow>{};
  }
  // Points into `rows`, so the vector must outlive the pointer and stay unchanged. Null when the
  // name is absent; callers dereference without a check, so ask only for databases the list is
  // known to hold.
  static const DatabaseRow* named(const std::vector<DatabaseRow>& rows, const std::string& name) {
    for (const DatabaseRow& r : rows) {
      if (r.Name == name) return &r;
    }
    return nullptr;
  }
  static std::vector<std::string> names(const std::vector<DatabaseRow>& rows) {
    std::vector<std::string> out;
    for (const DatabaseRow& r : rows) out.push_back(r.Name);
    return out;
  }
};

// The last-backup columns come from two different backups: size and success time from the newest
// success, status and attempt time from the newest attempt. Each database below holds one
// combination in which mixing them up would show.
TEST_F(Inventory, LastBackupColumnsTakeNewestSuccessAndNewestAttempt) {
  db("empty");
  const UUID nulls = db("null_completion");
  backup(nulls, "success", "", "3 hours", 7);  // a success without completion time
  // Completed five hours ago, but created before the other success. PostgreSQL puts NULL first in
  // a descending sort, so a plain newest-first order by completion would pick the other row; the
  // sizes tell them apart, 9 for this one and 7 for that.
  backup(nulls, "success", "5 hours", "6 hours", 9);
  const UUID failedAfter = db("failed_after_success");
  backup(failedAfter, "success", "2 hours", "3 hours", 42);
  backup(failedAfter, "failed", "10 minutes", "20 minutes", 0);
  const UUID onlyNull = db("only_null_success");
  backup(onlyNull, "success", "", "1 hour", 5);

  auto rows = list();
  // ASSERT, because the lookups below dereference their result unchecked.
  ASSERT_EQ(names(rows),
            (std::vector<std::string>{"empty", "failed_after_success", "null_completion", "only_null_success"}));

  const DatabaseRow& e = *named(rows, "empty");
  EXPECT_FALSE(e.LastSuccessfulBackupAt);
  EXPECT_EQ(e.LastBackupSize, 0);
  EXPECT_EQ(e.LastBackupStatus, "");
  EXPECT_FALSE(e.LastBackupAttemptAt);
  EXPECT_EQ(e.Host, "empty.internal");

  // The success with a completion time wins over the one without.
  const DatabaseRow& n = *named(rows, "null_completion");
  ASSERT_TRUE(n.LastSuccessfulBackupAt);
  EXPECT_EQ(n.LastBackupSize, 9);

  const DatabaseRow& f = *named(rows, "failed_after_success");
  EXPECT_EQ(f.LastBackupStatus, "failed");
  EXPECT_EQ(f.LastBackupSize, 42);
  ASSERT_TRUE(f.LastSuccessfulBackupAt && f.LastBackupAttemptAt);
  EXPECT_GT(*f.LastBackupAttemptAt, *f.LastSuccessfulBackupAt);

  const DatabaseRow& o = *named(rows, "only_null_success");
  // A size without a success time is a valid row: the success exists but has no completion time.
  // Code that reads the row must check the time itself and not infer it from a size above 0.
  EXPECT_FALSE(o.LastSuccessfulBackupAt);
  EXPECT_EQ(o.LastBackupSize, 5);
  EXPECT_EQ(o.LastBackupStatus, "success");
}

// Six databases are seeded and at most four may appear. The fixture and the other tenant's
// database would match several of these filters, the empty one among them, so a lost condition
// shows as an extra name or a higher count.
TEST_F(Inventory, FiltersCombineAndFixturesStayHidden) {
  db("orders", "postgresql");
  db("Shop", "mysql", "paused");
  db("shop_archive", "mysql", "active");
  db("maria", "mariadb", "tombstoned", tenant.str() + "-m1");
  const UUID fixture = db("e2e_hidden", "postgresql", "active", "", true);
  db("elsewhere", "postgresql", "active", "", false, &other);

  struct Case {
    const char* name;
    DatabaseFilter f;
    std::vector<std::string> want;
  };
  // GRES finds orders by its engine alone: postgresql contains it, and no listed name or host
  // does. The lone percent becomes the pattern %%%, which matches any text. The search for shop
  // matches two databases, and the status then leaves shop_archive.
  const Case cases[] = {
      {"all", {}, {"maria", "orders", "Shop", "shop_archive"}},
      {"fragment anywhere, any case", {.Search = "GRES"}, {"orders"}},
      {"the search also matches hosts", {.Search = ".INTERNAL"}, {"maria", "orders", "Shop", "shop_archive"}},
      {"a lone percent matches everything", {.Search = "%"}, {"maria", "orders", "Shop", "shop_archive"}},
      {"engine and status", {.Engine = "mysql", .Status = "paused"}, {"Shop"}},
      {"search, engine and status", {.Search = "shop", .Engine = "mysql", .Status = "active"}, {"shop_archive"}},
      {"engine is exact", {.Engine = "MySQL"}, {}},
      {"agent", {.AgentID = tenant.str() + "-m1"}, {"maria"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got = names(list(c.f));
    // Where "Shop" falls among lower-case names depends on the database's collation, so both sides
    // are sorted and the order is not tested here.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    auto n = store().CountDatabasesFiltered(ctx(), tenant, c.f);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(c.want.size()));
  }
  auto all = store().ListDatabases(ctx(), tenant);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);

  // A status outside the four values fails instead of listing nothing.
  auto bad = store().ListDatabasesFiltered(ctx(), tenant, {.Status = "deleted"});
  // The query casts the status to the database's enum type, and PostgreSQL raises an error for a
  // label that type does not have.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("list databases filtered: "), std::string::npos);
  auto badCount = store().CountDatabasesFiltered(ctx(), tenant, {.Status = "deleted"});
  ASSERT_FALSE(badCount.ok());
  EXPECT_NE(badCount.error().message().find("count databases filtered: "), std::string::npos);

  // The fixture is still found by id, and the setters reach it.
  auto found = DatabaseStore(pool()).GetDatabaseForTenant(ctx(), tenant, fixture);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_TRUE(found->IsFixture);
  EXPECT_TRUE(store().SetDatabaseLifecycle(ctx(), tenant, fixture, "paused").ok());
  EXPECT_TRUE(store().SetBackupScheduleHour(ctx(), tenant, fixture, 4).ok());
}

// The status follows the newest backup by creation, the success time the newest success. Here the
// running backup, created five minutes ago, gives the status, and the one completed two hours ago
// gives the time.
TEST_F(Inventory, LookupReadsNewestSuccessAndNewestStatusInItsTenantOnly) {
  const UUID id = db("app", "postgresql", "active", tenant.str() + "-m1");
  backup(id, "success", "2 hours", "3 hours");
  backup(id, "running", "", "5 minutes");  // newest by creation, still running
  DatabaseStore s(pool());
  auto d = s.GetDatabaseForTenant(ctx(), tenant, id);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->LastBackupStatus, "running");
  ASSERT_TRUE(d->LastSuccessfulBackupAt);  // the success, not the running backup's NULL
  EXPECT_EQ(d->AgentID, tenant.str() + "-m1");
  EXPECT_EQ(d->Host, "app.internal");
  EXPECT_EQ(d->TenantID, tenant);
  EXPECT_FALSE(d->BackupScheduleHour);

  auto none = s.GetDatabaseForTenant(ctx(), tenant, db("fresh"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->LastBackupStatus, "");
  EXPECT_FALSE(none->LastSuccessfulBackupAt);

  auto theirs = s.GetDatabaseForTenant(ctx(), other, id);
  ASSERT_FALSE(theirs.ok());
  EXPECT_TRUE(is(theirs.error(), ErrDatabaseNotFound));
}

// Pairs each of four states with both allowed targets, then tries two targets that are not
// allowed. Tombstoned and needs_review can't be left through this setter. Every case also reads
// the stored row, so a refusal that still wrote would show.
TEST_F(Inventory, LifecycleMovesOnlyBetweenActiveAndPaused) {
  struct Case {
    const char* from;
    const char* to;
    const char* result;  // "ok", "transition", "invalid"
    const char* after;
  };
  const Case cases[] = {
      {"active", "paused", "ok", "paused"},
      {"paused", "active", "ok", "active"},
      {"paused", "paused", "ok", "paused"},
      {"active", "active", "ok", "active"},
      {"tombstoned", "active", "transition", "tombstoned"},
      {"tombstoned", "paused", "transition", "tombstoned"},
      {"needs_review", "active", "transition", "needs_review"},
      {"needs_review", "paused", "transition", "needs_review"},
      {"active", "tombstoned", "invalid", "active"},
      {"active", "needs_review", "invalid", "active"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const UUID id = db("db" + std::to_string(n++), "postgresql", c.from);
    // A date that now() can't produce: if the setter touched updated_at, the comparison below
    // would turn false.
    exec("UPDATE databases SET updated_at = '2020-01-01' WHERE id = $1", id);
    Status st = store().SetDatabaseLifecycle(ctx(), tenant, id, c.to);
    if (std::string_view(c.result) == "ok") {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else if (std::string_view(c.result) == "transition") {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(is(st.error(), ErrLifecycleTransition)) << st.error().message();
      EXPECT_NE(st.error().message().find(std::string("database is ") + c.from), std::string::npos);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), std::string("invalid lifecycle status: ") + c.to);
    }
    auto row = pool().query_value<std::string>(
        ctx(), "SELECT lifecycle_status::text || '|' || (updated_at = '2020-01-01')::text FROM databases WHERE id = $1",
        id);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row, std::string(c.after) + "|true");
  }
  const UUID mine = db("mine");
  for (const auto& [t, d] : {std::pair{other, mine}, std::pair{tenant, *UUID::random()}}) {
    Status st = store().SetDatabaseLifecycle(ctx(), t, d, "paused");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(is(st.error(), ErrDatabaseNotFound));
  }
}

TEST_F(Inventory, ScheduleHourIsAnHourOrNone) {
  const UUID id = db("app");
  // A failed read gives 99, which lies outside 0-23 and so can't equal an expected hour. An empty
  // optional would not do, as it would pass for a cleared hour.
  auto hour = [&]() {
    auto v = pool().query_value<std::optional<int64_t>>(ctx(),
                                                        "SELECT backup_schedule_hour FROM databases WHERE id = $1", id);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::optional<int64_t>(99);
  };
  ASSERT_TRUE(store().SetBackupScheduleHour(ctx(), tenant, id, 0).ok());
  EXPECT_EQ(hour(), std::optional<int64_t>(0));  // midnight, not NULL
  ASSERT_TRUE(store().SetBackupScheduleHour(ctx(), tenant, id, 23).ok());
  EXPECT_EQ(hour(), std::optional<int64_t>(23));
  Status tooLate = store().SetBackupScheduleHour(ctx(), tenant, id, 24);
  ASSERT_FALSE(tooLate.ok());
  EXPECT_EQ(tooLate.error().message(), "invalid hour: 24 (must be 0-23)");
  EXPECT_EQ(hour(), std::optional<int64_t>(23));
  ASSERT_TRUE(store().SetBackupScheduleHour(ctx(), tenant, id, -1).ok());
  EXPECT_EQ(hour(), std::nullopt);
  Status theirs = store().SetBackupScheduleHour(ctx(), other, id, 5);
  ASSERT_FALSE(theirs.ok());
  EXPECT_TRUE(is(theirs.error(), ErrDatabaseNotFound));
  EXPECT_EQ(hour(), std::nullopt);
}

// Twenty backups, one hour apart, of which the newest fourteen stay. With the oldest first, index
// k holds backup 14 - k: index 13 is backup 1, index 10 is backup 4, index 0 is backup 14, and
// backups 15 to 20 drop out.
TEST_F(Inventory, HistoryHoldsTheFourteenNewestOldestFirst) {
  const UUID id = db("busy");
  // Backup i completed i hours ago: 1 is the newest, 20 the oldest; 2 failed
  // without a completion time, 3 is running, 4 was cancelled.
  for (int i = 1; i <= 20; ++i) {
    const std::string status = i == 2 ? "failed" : i == 3 ? "running" : i == 4 ? "cancelled" : "success";
    const std::string ago = std::to_string(i) + " hours";
    // These two get no completion time but are still created i hours ago, so they keep their
    // places in the sequence. An order by completion alone couldn't place them.
    if (i == 2 || i == 3) {
      auto b = backup(id, status, "", ago);
      (void)b;
    } else {
      backup(id, status, ago, ago);
    }
  }
  db("quiet");
  auto rows = health();
  const DatabaseRow& b = *named(rows, "busy");
  ASSERT_EQ(b.History.size(), 14u);
  for (size_t k = 1; k < b.History.size(); ++k) {
    // TimePoint{} marks a missing completion time and can't be ordered. Pairs touching backup 2 or
    // 3 are skipped, which is k = 11, 12 and 13; the ten pairs before them are compared.
    if (b.History[k].CompletedAt != TimePoint{} && b.History[k - 1].CompletedAt != TimePoint{}) {
      EXPECT_GT(b.History[k].CompletedAt, b.History[k - 1].CompletedAt) << k;
    }
  }
  const BackupHistoryPoint& newest = b.History[13];
  EXPECT_TRUE(newest.Success);
  auto completed =
      pool().query_value<TimePoint>(ctx(), "SELECT max(completed_at) FROM backups WHERE database_id = $1", id);
  ASSERT_TRUE(completed.ok()) << completed.error().message();
  EXPECT_EQ(newest.CompletedAt, *completed);  // to the microsecond
  const BackupHistoryPoint& failed = b.History[12];
  // Failed is a flag of its own and not the reverse of Success: the running and the cancelled
  // backup below have neither.
  EXPECT_TRUE(failed.Failed);
  EXPECT_EQ(failed.CompletedAt, TimePoint{});
  EXPECT_FALSE(b.History[11].Failed || b.History[11].Success);  // running
  EXPECT_FALSE(b.History[10].Failed || b.History[10].Success);  // cancelled
  EXPECT_EQ(b.LastBackupStatus, "success");

  const DatabaseRow& q = *named(rows, "quiet");
  EXPECT_TRUE(q.History.empty());
  EXPECT_FALSE(q.HasRestoreTest || q.HasDrill || q.LastSuccessAt || q.AgentLastSeenAt || q.WALToggle);
  EXPECT_EQ(q.LastBackupID, "");
  EXPECT_EQ(q.AgentHost, "");
}

// Evidence reaches a row by three keys: the database id for backups, restore tests and base
// backups, the name for drills, and the agent id for what the agent reports. The three databases
// have different evidence, so a wrong match shows as a field filled on the wrong row.
TEST_F(Inventory, EvidenceIsMatchedByIdNameAndAgent) {
  const std::string named_agent = tenant.str() + "-named", bare = tenant.str() + "-bare";
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = named_agent, .hostname = "host-a"}).ok());
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = bare, .hostname = "host-b"}).ok());
  exec(
      "UPDATE agents SET display_name = 'Primary', backup_interval_seconds = 3600, "
      "config = '{\"wal_archive\": true}', wal_archive_enabled = true, wal_archive_error = 'slow' WHERE id = $1",
      named_agent);
  // An empty display name counts as none, so the label falls back to host-b. The interval is not
  // set, which must read as never reported and not as 0.
  exec("UPDATE agents SET display_name = '', config = '{\"wal_archive\": false}' WHERE id = $1", bare);

  const UUID app = db("app", "postgresql", "active", named_agent);
  const UUID shop = db("shop", "mysql", "active", bare);
  const UUID lost = db("lost", "postgresql", "active", tenant.str() + "-gone");
  (void)lost;

  // Restore tests: the newest by test time decides.
  const UUID b1 = backup(app, "success", "3 hours", "4 hours");
  const UUID b2 = backup(app, "success", "1 hour", "2 hours");
  // A restore test names a backup, not a database, so the store has to go through the backup to
  // find the row it belongs to. The passing test is the older one, 2 hours against 30 minutes.
  exec(
      "INSERT INTO restore_tests (id, tenant_id, backup_id, success, tested_at) VALUES "
      "(gen_random_uuid(), $1, $2, true, now() - interval '2 hours'), "
      "(gen_random_uuid(), $1, $3, false, now() - interval '30 minutes')",
      tenant, b1, b2);
  // Drills by name: a finished one counts, a running one does not, one of
  // the same name in another tenant never matches.
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, success) VALUES "
      "(gen_random_uuid(), $1, 'shop', 'success', now() - interval '5 hours', true), "
      "(gen_random_uuid(), $1, 'shop', 'running', now() - interval '1 hour', NULL), "
      "(gen_random_uuid(), $2, 'app', 'success', now() - interval '1 hour', true)",
      tenant, other);
  // Base backups: a pending one created after the last completion is newest.
  exec(
      "INSERT INTO pitr_basebackups (tenant_id, database_id, status, created_at, completed_at) VALUES "
      "($1, $2, 'uploaded', now() - interval '2 days', now() - interval '1 day'), "
      "($1, $2, 'pending', now() - interval '1 hour', NULL)",
      tenant, app);

  auto rows = health();
  const DatabaseRow& a = *named(rows, "app");
  EXPECT_TRUE(a.HasRestoreTest);
  EXPECT_FALSE(a.RestoreTestOK);
  EXPECT_FALSE(a.HasDrill);
  EXPECT_EQ(a.LastBackupID, b2.str());
  EXPECT_EQ(a.StoragePath, "path/success");
  ASSERT_TRUE(a.LastSuccessAt);
  EXPECT_EQ(a.AgentHost, "Primary");
  EXPECT_EQ(a.AgentBackupIntervalSeconds, std::optional<int64_t>(3600));
  EXPECT_TRUE(a.AgentLastSeenAt);
  EXPECT_EQ(a.WALToggle, std::optional<bool>(true));
  EXPECT_TRUE(a.WALArchiveEnabled);
  EXPECT_EQ(a.WALArchiveError, "slow");
  EXPECT_EQ(a.PITRBasebackupStatus, "pending");
  // Status and completion time must come from the same base backup: the uploaded one finished a
  // day ago, and its time beside "pending" would be a false pairing.
  EXPECT_FALSE(a.PITRBasebackupCompletedAt);

  const DatabaseRow& s = *named(rows, "shop");
  EXPECT_FALSE(s.HasRestoreTest);
  EXPECT_TRUE(s.HasDrill);
  // Taken from the drill of five hours ago. Had the running one of an hour ago been chosen, its
  // NULL success would count as failed.
  EXPECT_TRUE(s.DrillOK);
  EXPECT_EQ(s.AgentHost, "host-b");
  EXPECT_FALSE(s.AgentBackupIntervalSeconds);
  // A stored false is an answer of its own and must not collapse into the empty optional of an
  // agent without the setting.
  EXPECT_EQ(s.WALToggle, std::optional<bool>(false));
  EXPECT_EQ(s.PITRBasebackupStatus, "");
  (void)shop;

  const DatabaseRow& l = *named(rows, "lost");
  EXPECT_EQ(l.AgentHost, "");
  EXPECT_FALSE(l.AgentLastSeenAt);
  EXPECT_FALSE(l.WALToggle);
}

// The switch has three states: on, off and not set. A missing key and a value that is not a
// boolean, here 3, both read as not set. The second matters beyond its own row: one statement
// reads the whole tenant's configurations, and an error there would leave the health list without
// rows.
TEST_F(Inventory, WALSwitchOfStoredConfigurations) {
  struct Case {
    const char* config;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"{}", std::nullopt}, {"{\"wal_archive\": false}", false}, {"{\"wal_archive\": 3}", std::nullopt}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string agent = tenant.str() + "-w" + std::to_string(n);
    ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = agent}).ok());
    exec("UPDATE agents SET config = $2::jsonb WHERE id = $1", agent, std::string(c.config));
    db("w" + std::to_string(n++), "postgresql", "active", agent);
  }
  auto rows = health();
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].config);
    EXPECT_EQ(named(rows, "w" + std::to_string(i))->WALToggle, cases[i].want);
  }
}

// Calls the evidence queries one by one. In the health list a leak would stay hidden, because the
// fixture's row is left out there and its evidence would have no row to join.
TEST_F(Inventory, EvidenceLeavesFixturesOut) {
  const std::string fixtureAgent = tenant.str() + "-fx";
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = fixtureAgent, .hostname = "fx"}).ok());
  exec("UPDATE agents SET is_fixture = true WHERE id = $1", fixtureAgent);
  const UUID hidden = db("e2e_app", "postgresql", "active", fixtureAgent, true);
  const UUID hiddenBackup = backup(hidden, "success", "1 hour");
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success) VALUES "
      "(gen_random_uuid(), $1, 'e2e_app', 'success', true)",
      tenant);
  // Besides the fixture's test: one whose backup is gone, and one filed
  // under this tenant for another tenant's backup. Neither names a
  // database.
  const UUID foreign = db("theirs", "postgresql", "active", "", false, &other);
  // Belongs to the other tenant, while the restore test below is filed under this one: checking
  // only the tenant of the test would let it through.
  const UUID foreignBackup = backup(foreign, "success", "1 hour", "1 day", 100, &other);
  const UUID goneBackup = backup(db("gone"), "success", "1 hour");
  exec(
      "INSERT INTO restore_tests (id, tenant_id, backup_id, success, tested_at) VALUES "
      "(gen_random_uuid(), $1, $2, true, now()), (gen_random_uuid(), $1, $3, true, now()), "
      "(gen_random_uuid(), $1, $4, true, now())",
      tenant, hiddenBackup, foreignBackup, goneBackup);
  // Deleted once the restore test refers to it. `gone` is not a fixture, so with its backup still
  // there the successes and the history would not be empty.
  exec("DELETE FROM backups WHERE id = $1", goneBackup);
  InventoryStore s = store();
  auto tests = s.latestRestoreTestsByDB(ctx(), tenant);
  auto successes = s.latestSuccessfulBackupsByDB(ctx(), tenant);
  auto drills = s.latestDrillsByDBName(ctx(), tenant);
  auto agents = s.agentHostnamesByID(ctx(), tenant);
  auto history = s.backupHistoryByDB(ctx(), tenant, kBackupHistoryPoints);
  ASSERT_TRUE(tests.ok() && successes.ok() && drills.ok() && agents.ok() && history.ok());
  EXPECT_TRUE(tests->empty());
  EXPECT_TRUE(successes->empty());
  EXPECT_TRUE(drills->empty());
  EXPECT_EQ(agents->count(fixtureAgent), 0u);
  EXPECT_TRUE(history->empty());
  auto options = s.ListAgentOptions(ctx(), tenant);
  ASSERT_TRUE(options.ok());
  EXPECT_TRUE(options->empty());
}

// Options come from the databases, not from the agents table: an agent with two databases appears
// once, one without databases not at all, and an id without an agents row is labelled by the id
// itself.
TEST_F(Inventory, AgentOptionsAreTheAgentsOfListedDatabases) {
  const std::string a = tenant.str() + "-a", b = tenant.str() + "-b";
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = a, .hostname = "zeta"}).ok());
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = b, .hostname = "beta"}).ok());
  // By this name the agent sorts first; by its hostname zeta it would come last, so the expected
  // order shows that sorting follows the label.
  exec("UPDATE agents SET display_name = 'Alpha' WHERE id = $1", a);
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = tenant.str() + "-idle"}).ok());
  db("one", "postgresql", "active", a);
  db("two", "postgresql", "active", a);
  db("three", "mysql", "active", b);
  db("four", "mysql", "active", "ghost");
  db("five");
  auto options = store().ListAgentOptions(ctx(), tenant);
  ASSERT_TRUE(options.ok()) << options.error().message();
  std::vector<std::string> got;
  for (const AgentOption& o : *options) got.push_back(o.ID + "=" + o.Name);
  EXPECT_EQ(got, (std::vector<std::string>{a + "=Alpha", b + "=beta", "ghost=ghost"}));
}

}  // namespace
}  // namespace pellomar::authifadapter
