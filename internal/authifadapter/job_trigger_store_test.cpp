// The manual triggers over a migrated database: their preconditions, what
// they write, and that a refused trigger writes nothing.
#include "internal/authifadapter/job_trigger_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "internal/authifadapter/backup_request_store.hpp"
#include "internal/authifadapter/job_store_testing.hpp"
#include "internal/authifadapter/service.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/storage_testing.hpp"
#include "test/support/s3_fixture.hpp"

namespace pellomar::authifadapter {
namespace {

// Seeds agents, databases and backups through the JobsDB helpers, fires a trigger, then judges it
// twice: by the returned result or sentinel, and by what the tables hold afterwards. Backup-now
// and restore tests run on a store built straight over the pool; drills go through Service,
// because they also have to look for an artifact on disk or in a bucket. Table-driven tests give
// each case a database of its own, so one case's rows neither block nor satisfy another. The
// timestamps that matter are backdated in SQL, so nothing here sleeps.
class Triggers : public testing::JobsDB {
 protected:
  // Builds a new store on each call, so the calls of a test, those from two threads included, meet
  // only in the pool and the database.
  JobTriggerStore store() { return JobTriggerStore(pool()); }
  // `where` is pasted into the SQL as it stands, so pass only text the test itself wrote; the
  // tenant is bound as $1 and limits the count to the fixture's tenant.
  int64_t requests(const std::string& where) {
    return returning<int64_t>("SELECT count(*) FROM backup_requests WHERE tenant_id = $1 AND " + where, tenant);
  }
};

// 179 and 181 seconds lie one second on either side of the 180-second limit, so a shift of the
// limit by a few seconds either way turns one of the two cases around.
TEST_F(Triggers, BackupNowNeedsAnActiveDatabaseAndAnAgentSeenWithinThreeMinutes) {
  agentSeen("fresh", 179);
  agentSeen("stale", 181);
  struct Case {
    const char* name;
    std::string agent;
    std::string lifecycle;
    const Sentinel* want;  // null: accepted
  } cases[] = {
      {"seen179", "fresh", "active", nullptr},
      {"seen181", "stale", "active", &ErrTriggerNoOnlineAgent},
      {"noagent", "", "active", &ErrTriggerNoOnlineAgent},
      {"unknownagent", "ghost", "active", &ErrTriggerNoOnlineAgent},
      {"paused", "fresh", "paused", &ErrTriggerDatabaseNotFound},
      {"review", "fresh", "needs_review", &ErrTriggerDatabaseNotFound},
  };
  // The database carries the case's name, which lets the refusal branch count requests by name
  // without seeing the accepted case's row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID db = database(c.name, c.agent, c.lifecycle);
    auto r = store().TriggerBackupNow(ctx(), tenant, db, "user-1");
    if (c.want == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The JobID is generated, so the expected value borrows it from the result and this line
      // proves only the other four fields. The query below proves the id, by finding the stored
      // row with it.
      EXPECT_EQ(*r, (TriggerResult{r->JobID, "Backup-Now", c.name, db, "pending"}));
      EXPECT_EQ(column("SELECT concat_ws('|', database_name, status, requested_by) FROM backup_requests "
                       "WHERE request_id = $1",
                       r->JobID),
                std::string(c.name) + "|pending|user-1");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is(r.error(), *c.want)) << r.error().message();
      // A refusal must leave no row behind, whatever step it failed at.
      EXPECT_EQ(requests(strf("database_name = '%s'", c.name)), 0);
    }
  }
  // Another tenant's database is not found.
  const UUID foreign = database("foreign", "fresh", "active", false, &other);
  // The row exists and is active, but belongs to `other`; asking as `tenant` must look the same as
  // asking for a database that does not exist.
  auto r = store().TriggerBackupNow(ctx(), tenant, foreign, "user-1");
  EXPECT_TRUE(!r.ok() && is(r.error(), ErrTriggerDatabaseNotFound));
}

// What blocks a second request is the first one's "pending" status, not its age or its requester:
// both calls name the same requester, and moving the first to "claimed" is enough to let a third
// through.
TEST_F(Triggers, OnePendingBackupRequestPerDatabase) {
  agentSeen("a1", 0);
  const UUID db = database("app", "a1");
  auto first = store().TriggerBackupNow(ctx(), tenant, db, "u");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = store().TriggerBackupNow(ctx(), tenant, db, "u");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(is(second.error(), ErrTriggerBackupRequestPending)) << second.error().message();
  // Once claimed, the next request may queue.
  exec("UPDATE backup_requests SET status = 'claimed' WHERE request_id = $1", first->JobID);
  auto third = store().TriggerBackupNow(ctx(), tenant, db, "u");
  ASSERT_TRUE(third.ok()) << third.error().message();
  // The third call must insert a row of its own rather than hand back the claimed one.
  EXPECT_NE(third->JobID, first->JobID);
}

// Either thread may win, so the test counts outcomes instead of naming a winner. The loser must
// get the sentinel: a raw constraint error from the database would leave `pending` at 0 and fail
// the test.
TEST_F(Triggers, TwoBackupNowAtOnceQueueOneRequest) {
  agentSeen("a1", 0);
  const UUID db = database("app", "a1");
  // Both slots start as an error that matches neither counter, so a result that was never stored
  // cannot pass for an outcome. Each thread writes only its own slot, hence no lock.
  Result<TriggerResult> results[2] = {Error("unset"), Error("unset")};
  std::thread a([&] { results[0] = store().TriggerBackupNow(ctx(), tenant, db, "a"); });
  std::thread b([&] { results[1] = store().TriggerBackupNow(ctx(), tenant, db, "b"); });
  // Both joins must come before the results are read, and before the threads go out of scope:
  // destroying a joinable std::thread ends the process.
  a.join();
  b.join();
  int ok = 0, pending = 0;
  for (const auto& r : results) {
    if (r.ok()) ++ok;
    if (!r.ok() && is(r.error(), ErrTriggerBackupRequestPending)) ++pending;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(requests("status = 'pending'"), 1);
}

// A refusal has to leave two things untouched, the database row and the request table; an
// acceptance has to change both.
TEST_F(Triggers, RestoreTestMovesTheDatabaseToReviewAndRequestsABackup) {
  agentSeen("fresh", 10);
  agentSeen("stale", 181);
  struct Case {
    const char* name;
    std::string agent;
    std::string lifecycle;
    const Sentinel* want;
  } cases[] = {
      {"ok", "fresh", "active", nullptr},
      {"paused", "fresh", "paused", &ErrTriggerWrongLifecycle},
      {"again", "fresh", "needs_review", &ErrTriggerWrongLifecycle},
      {"noagent", "", "active", &ErrTriggerNoOnlineAgent},
      {"stale", "stale", "active", &ErrTriggerNoOnlineAgent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID db = database(c.name, c.agent, c.lifecycle);
    // Puts updated_at a day back, so the query after the trigger can tell a row that was written
    // (true) from one left alone (false).
    exec("UPDATE databases SET updated_at = now() - interval '1 day' WHERE id = $1", db);
    auto r = store().TriggerRestoreTest(ctx(), tenant, db);
    const std::string state = column(
        "SELECT lifecycle_status::text || '|' || (updated_at > now() - interval '1 hour')::text FROM databases "
        "WHERE id = $1",
        db);
    if (c.want == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, (TriggerResult{db, "Restore-Test", c.name, db, "needs_review"}));
      EXPECT_EQ(state, "needs_review|true");
      // The requester is spelled out rather than taken from kRestoreTestRequester, so a change of
      // the stored text shows up here.
      EXPECT_EQ(requests(strf("database_name = '%s' AND status = 'pending' AND requested_by = 'restore_test'", c.name)),
                1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(is(r.error(), *c.want)) << r.error().message();
      // For the paused case this expects "paused|false": same lifecycle, and an updated_at still a
      // day old.
      EXPECT_EQ(state, c.lifecycle + "|false");
      EXPECT_EQ(requests(strf("database_name = '%s'", c.name)), 0);
    }
  }
  // Only an unknown id is "not found" here; a paused database gives ErrTriggerWrongLifecycle,
  // whereas TriggerBackupNow answers ErrTriggerDatabaseNotFound for both.
  auto missing = store().TriggerRestoreTest(ctx(), tenant, *UUID::random());
  EXPECT_TRUE(!missing.ok() && is(missing.error(), ErrTriggerDatabaseNotFound));
}

// The restore test must succeed beside a request that is already waiting, unlike TriggerBackupNow,
// which refuses. One pending row in total, still with the first id, shows that it was neither
// doubled nor replaced.
TEST_F(Triggers, RestoreTestKeepsAPendingBackupRequest) {
  agentSeen("a1", 0);
  const UUID db = database("app", "a1");
  const UUID pending = backupRequest("app");
  auto r = store().TriggerRestoreTest(ctx(), tenant, db);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(requests("status = 'pending'"), 1);
  EXPECT_EQ(column("SELECT status FROM backup_requests WHERE request_id = $1", pending), "pending");
}

// A review's backup that ends without a backup ends the review: no
// restore-test report will come for it. Every way a request ends goes
// through its status, so a table of endings covers the agent's report, the
// watchdog and the operator's cancel alike; one ending also goes through the
// agent's report route's store.
TEST_F(Triggers, ARestoreTestsBackupThatFailsEndsTheReview) {
  agentSeen("a1", 0);
  struct Case {
    const char* name;
    std::string ending;     // the request's new status
    bool otherOpen;         // another request of the database still pending
    std::string lifecycle;  // of the database after the trigger
    std::string want;       // lifecycle after the ending
  } cases[] = {
      {"failed", "failed", false, "needs_review", "active"},
      {"cancelled", "cancelled", false, "needs_review", "active"},
      {"expired", "expired", false, "needs_review", "active"},
      {"timedout", "timed_out", false, "needs_review", "active"},
      // The backup was made: its restore-test report ends the review.
      {"completed", "completed", false, "needs_review", "needs_review"},
      {"superseded", "superseded", false, "needs_review", "needs_review"},
      // Another request's backup still carries the test.
      {"stillopen", "failed", true, "needs_review", "needs_review"},
      // An operator's pause stays.
      {"paused", "failed", false, "paused", "paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID db = database(c.name, "a1");
    auto r = store().TriggerRestoreTest(ctx(), tenant, db);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Fetches the id while the request is still pending; the claim below would hide it from this
    // query.
    const UUID request = returning<UUID>(
        "SELECT request_id FROM backup_requests WHERE tenant_id = $1 AND database_name = $2 AND status = 'pending'",
        tenant, std::string(c.name));
    // Has to follow the trigger, which accepts only an active database and sets updated_at itself.
    // For the "paused" case it plays an operator's pause in the middle of the review.
    exec(
        "UPDATE databases SET lifecycle_status = $2::text::database_lifecycle_status, "
        "updated_at = now() - interval '1 day' WHERE id = $1",
        db, c.lifecycle);
    // Claiming frees the database's single pending slot, which the "stillopen" case needs for its
    // second request.
    exec("UPDATE backup_requests SET status = 'claimed', claimed_by = 'a1', claimed_at = now() WHERE request_id = $1",
         request);
    // Filed after the claim, or the one-pending rule would refuse it, and before the ending, so
    // that the ending finds another request open.
    if (c.otherOpen) backupRequest(c.name);
    // No store method runs between this UPDATE and the check, so the status change alone has to
    // move the lifecycle inside the database.
    exec("UPDATE backup_requests SET status = $2, completed_at = now() WHERE request_id = $1", request, c.ending);
    // updated_at may move only with the lifecycle: "failed" expects "active|true", "stillopen"
    // expects "needs_review|false" and "paused" expects "paused|false".
    EXPECT_EQ(column("SELECT lifecycle_status::text || '|' || (updated_at > now() - interval '1 hour')::text "
                     "FROM databases WHERE id = $1",
                     db),
              c.want + (c.want == c.lifecycle ? "|false" : "|true"));
  }
  // The same through the store the agent's failure report reaches; then a
  // new restore test may be asked for.
  const UUID db = database("reported", "a1");
  ASSERT_TRUE(store().TriggerRestoreTest(ctx(), tenant, db).ok());
  // Claimed by 'a1', the same agent that reports the failure below.
  const UUID request = returning<UUID>(
      "UPDATE backup_requests SET status = 'claimed', claimed_by = 'a1', claimed_at = now() "
      "WHERE tenant_id = $1 AND database_name = 'reported' RETURNING request_id",
      tenant);
  Status st = BackupRequestStore(pool()).CompleteBackupRequest(ctx(), tenant, request, "a1", false, "dump failed");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(column("SELECT lifecycle_status::text FROM databases WHERE id = $1", db), "active");
  // A restore test is accepted only for an active database, so this success also confirms that the
  // review is over.
  auto again = store().TriggerRestoreTest(ctx(), tenant, db);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// Drills over a directory target and the console's own storage directory,
// through the Service that wires the artifact lookup and the key provider.
class DrillTriggers : public testing::JobsDB {
 protected:
  // A fatal assertion in the base SetUp only returns from that function, so its failure is checked
  // before pool() is used.
  void SetUp() override {
    JobsDB::SetUp();
    if (HasFatalFailure()) return;
    svc = std::make_unique<Service>(pool());
    // An ok result may still carry no Target, when the preflight turns the path down; both are
    // asserted, since the drills rely on the saved directory.
    auto saved = svc->storageTargets().SetStorageTarget(ctx(), tenant, "local", target.path());
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    ASSERT_TRUE(saved->Target) << "the preflight refused the scratch directory";
  }
  // A successful backup of `db` whose artifact holds `bytes` in `dir` (none
  // when empty), with the agent's digest `reported`.
  UUID storedBackup(const UUID& db, const std::string& bytes, const std::string& reported, const std::string& dir,
                    int ageSeconds = 60, const std::string& keyRef = "") {
    // The row comes first because the artifact's path is built from its id. The recorded size is
    // that of `bytes`, and the drill row is later checked against it.
    const UUID b = backup(db, "success", ageSeconds, static_cast<int64_t>(bytes.size()));
    exec("UPDATE backups SET artifact_sha256 = $2, key_ref = $3, format = 'blob' WHERE id = $1", b, reported, keyRef);
    if (!dir.empty()) {
      const std::string path = dir + "/" + storage::ObjectKey(tenant, b);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // Binary mode keeps the newline as it is, so the file hashes to `digest`. The temporary
      // stream closes at the end of the statement, which puts the content on disk before a trigger
      // reads it.
      std::ofstream(path, std::ios::binary) << bytes;
    }
    return b;
  }
  // Offers the console's directory as the place to look besides the tenant's target.
  Result<TriggerResult> trigger(const UUID& db) {
    return svc->jobTriggers().TriggerDrill(ctx(), tenant, db, console.path());
  }
  int64_t drills() { return returning<int64_t>("SELECT count(*) FROM drill_runs WHERE tenant_id = $1", tenant); }

  // Declared before `svc` and so destroyed after it: the Service goes before the directories it
  // was pointed at.
  storage::testing::TempDir target, console;
  std::unique_ptr<Service> svc;
  const std::string bytes = "dump of app\n";
  // Computed from `bytes`, so it must stay declared below it; members are initialised in
  // declaration order.
  const std::string digest = platform::crypto::sha256_hex(bytes);
};

TEST_F(DrillTriggers, QueuesTheNewestCompletedBackup) {
  const UUID app = database("app");  // no agent: a drill needs none online
  // Only this backup gets a manifest, so "abc" and 3 in the drill row also show which backup was
  // chosen.
  const UUID older = storedBackup(app, bytes, digest, target.path(), 3600);
  exec("INSERT INTO backup_manifests (backup_id, tenant_id, sha256, chunk_count) VALUES ($1, $2, 'abc', 3)", older,
       tenant);
  // Newer, but without a completion time: it comes last.
  const UUID undated = storedBackup(app, bytes, digest, target.path(), 10);
  // PostgreSQL puts nulls first in a descending sort, so ordering by completion time without care
  // for nulls would pick this backup.
  exec("UPDATE backups SET completed_at = NULL WHERE id = $1", undated);
  auto r = trigger(app);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (TriggerResult{r->JobID, "Drill", "app", app, "queued"}));
  // With the 12 bytes of `bytes` this reads
  // "<older>|queued|12|12|0|blob|postgresql|abc|3|not_started|t". concat_ws leaves nulls out, so a
  // column that was not filled shortens the text and fails the comparison.
  EXPECT_EQ(column("SELECT concat_ws('|', backup_id, status, db_size_bytes, object_size_bytes, rows_asserted, "
                   "backup_format, engine, manifest_sha256, manifest_chunks, cleanup_status, "
                   "started_at > now() - interval '1 minute') FROM drill_runs WHERE drill_id = $1",
                   r->JobID),
            strf("%s|queued|%d|%d|0|blob|postgresql|abc|3|not_started|t", older.str(), bytes.size(), bytes.size()));
  auto again = trigger(app);
  EXPECT_TRUE(!again.ok() && is(again.error(), ErrTriggerJobAlreadyQueued)) << again.error().message();
  EXPECT_EQ(drills(), 1);
}

TEST_F(DrillTriggers, RefusesWhatCannotBeDrilled) {
  // The check constraint would reject the engine name 'postgres' set below, and the trigger's own
  // engine check could not be reached.
  exec("ALTER TABLE databases DROP CONSTRAINT databases_engine_check");
  // Has a good backup with its artifact in place, so the lifecycle is the only ground for refusal;
  // the alias database is built the same way for its engine.
  const UUID paused = database("paused", "", "paused");
  storedBackup(paused, bytes, digest, target.path());
  const UUID alias = database("alias");
  exec("UPDATE databases SET engine = 'postgres' WHERE id = $1", alias);
  storedBackup(alias, bytes, digest, target.path());
  const UUID never = database("never");
  // A backup row exists but it failed, so the test tells "no successful backup" from "no backup at
  // all".
  backup(never, "failed");
  const UUID foreign = database("foreign", "", "active", false, &other);
  const std::tuple<const char*, UUID, const Sentinel*> cases[] = {
      {"paused", paused, &ErrTriggerDatabaseNotFound},
      {"alias engine", alias, &ErrTriggerEngineNotSupported},
      {"no successful backup", never, &ErrTriggerNoSuccessfulBackup},
      {"another tenant's", foreign, &ErrTriggerDatabaseNotFound},
  };
  for (const auto& [name, db, want] : cases) {
    auto r = trigger(db);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(is(r.error(), *want)) << name << ": " << r.error().message();
  }
  EXPECT_EQ(drills(), 0);
}

TEST_F(DrillTriggers, TheArtifactMustBeThereAndUnchanged) {
  std::string changed = bytes;
  // Flips the lowest bit of the first byte, 'd' to 'e'. The length stays the same, so only the
  // hash can reveal the change.
  changed[0] ^= 1;
  struct Case {
    const char* name;
    std::string content, reported, keyRef;
    bool inTarget, inConsole;
    const Sentinel* want;
    std::string detail;  // in the refusal's text
  } cases[] = {
      {"as reported, upper case", bytes, "", "", true, false, nullptr, ""},
      {"in the console's directory", bytes, "", "", false, true, nullptr, ""},
      {"nothing reported", changed, "-", "", true, false, nullptr, ""},
      {"missing everywhere", bytes, "", "", false, false, &ErrTriggerArtifactNotFound, ""},
      {"one byte changed", changed, "", "", true, false, &ErrTriggerArtifactChecksum, "agent="},
      {"sealed, no key provider", bytes, "", "ref-1", true, false, &ErrTriggerArtifactChecksum,
       "kein KMS-Provider konfiguriert"},
  };
  int n = 0;
  // The sealed case stores unchanged bytes under a matching digest: its key_ref, with no provider
  // to open it, is what gets it refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID db = database(strf("db%d", n++));
    std::string reported = digest;
    // The digest is reported in upper case in every case but the "-" one, so the accepted cases
    // also show that the comparison ignores case. The cast to unsigned char is needed because
    // toupper is undefined for negative values.
    for (char& ch : reported) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (c.reported == "-") reported = "";
    // The target's directory wins over the console's; with neither flag set, the row exists but no
    // file is written.
    const UUID b = storedBackup(db, c.content, reported,
                                c.inTarget    ? target.path()
                                : c.inConsole ? console.path()
                                              : std::string(),
                                60, c.keyRef);
    auto r = trigger(db);
    if (c.want == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), *c.want)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
    if (c.want == &ErrTriggerArtifactNotFound) {
      // Both places it looked are named.
      EXPECT_NE(r.error().message().find(target.path()), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find(console.path()), std::string::npos) << r.error().message();
    }
    // The refusal must quote the hash of what is really on disk, here of the changed bytes, so an
    // operator can compare it with the agent's.
    if (c.detail == "agent=") {
      EXPECT_NE(r.error().message().find("on_disk=" + platform::crypto::sha256_hex(changed)), std::string::npos);
    }
    // Counts by backup rather than by tenant, since the accepted cases before it have left drill
    // rows.
    EXPECT_EQ(returning<int64_t>("SELECT count(*) FROM drill_runs WHERE backup_id = $1", b), 0);
  }
}

TEST_F(DrillTriggers, WithoutAPlaceToLookTheDrillIsQueued) {
  // Takes away the target that SetUp saved; the locations deleted next would otherwise still give
  // the lookup somewhere to search.
  ASSERT_TRUE(svc->storageTargets().DeactivateStorageTarget(ctx(), tenant).ok());
  // Nor any place the tenant wrote to before.
  exec("DELETE FROM storage_locations WHERE tenant_id = $1", tenant);
  const UUID app = database("app");
  storedBackup(app, bytes, digest, "");
  // Calls the store directly because trigger() would pass the console's directory. With nowhere to
  // look, a missing artifact cannot be established, so the drill is queued although no file was
  // written.
  auto r = svc->jobTriggers().TriggerDrill(ctx(), tenant, app, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(drills(), 1);
}

TEST_F(DrillTriggers, APlainObjectIsNotHashed) {
  auto srv = test::test_s3_server();
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  // Turns the saved directory target into an S3 one by SQL, which bypasses SetStorageTarget and
  // its preflight.
  exec(
      "UPDATE storage_targets SET kind = 's3', path = '', s3_endpoint = $2, s3_bucket = $3, s3_access_key = $4, "
      "s3_secret_key = $5, s3_use_ssl = false WHERE tenant_id = $1",
      tenant, srv->endpoint, srv->bucket, srv->access_key, srv->secret_key);
  const UUID app = database("app");
  // The reported digest is not the object's: unseen, since the object is
  // not read back.
  const UUID b = storedBackup(app, bytes, std::string(64, 'a'), "");
  storage::S3Config cfg{.Endpoint = srv->endpoint,
                        .Bucket = srv->bucket,
                        .AccessKey = srv->access_key,
                        .SecretKey = srv->secret_key,
                        .UseSSL = false};
  platform::io::StringReader in(bytes);
  // Stored under the same ObjectKey the directory tests use for their files, or the lookup would
  // not find it.
  ASSERT_TRUE(storage::S3Write(ctx(), cfg, storage::ObjectKey(tenant, b), in, -1).ok());
  auto r = trigger(app);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // An object that is not there is missing.
  const UUID shop = database("shop");
  // The digest is right but nothing is uploaded: an object's contents go unread, yet its presence
  // is still checked.
  storedBackup(shop, bytes, digest, "");
  auto missing = trigger(shop);
  EXPECT_TRUE(!missing.ok() && is(missing.error(), ErrTriggerArtifactNotFound)) << missing.error().message();
}

}  // namespace
}  // namespace pellomar::authifadapter
