// Storage targets and key providers that change under a running
// installation, on the whole road: a real console and agent back up real
// PostgreSQL and MariaDB databases, and the operator moves the tenant from
// a directory to a bucket on the S3 test server, changes the key provider
// from a local key file to the Vault and the AWS KMS stand-ins, prunes
// while the directory target is out of sight, backs up on demand to a
// mounted directory, loses the S3 server for a while, and restores a
// MariaDB schema and a PostgreSQL database to a point in time whose
// archive spans both moves. Every artifact written before a change is
// still read from where it lies, with the provider that sealed it; nothing
// is reported stored or removed that was not.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "test/e2e/agent_fixture.hpp"
#include "test/faults/s3rver_process.hpp"
#include "test/support/kms_standin.hpp"
#include "test/support/vault_standin.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTargetsMachine = "e2e-targets";

// `sql` as root on the binlog-archiving MariaDB of the test services.
Result<std::string> onArchiveServer(const std::string& sql) {
  return CustomerDatabases::mariadb_on(CustomerDatabases::mariadb_archive_server(), "", sql);
}

class TargetsChangeRoad : public AgentFixture {
 protected:
  std::map<std::string, std::string> console_env() override {
    const auto& o = aws_.options();
    return {{"VAULT_TOKEN", vault_.options().token},
            {"AWS_ACCESS_KEY_ID", o.access_key},
            {"AWS_SECRET_ACCESS_KEY", o.secret_key},
            {"AWS_REGION", o.region}};
  }

  static bool present(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  static bool shows(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
  std::string databaseID(const std::string& name) {
    return value("SELECT id::text FROM databases WHERE name = $1", name);
  }
  // The stored file of a backup below the directory target `root`.
  std::string fileBelow(const std::string& root, const std::string& id) const {
    return root + "/" + tenant_ + "/" + id + ".backup";
  }
  std::string objectKey(const std::string& id) const { return tenant_ + "/" + id + ".backup"; }

  // Makes `path` (created when missing) the tenant's directory target of
  // `kind` on the storage page; the page's redirect.
  std::string saveDirectoryTarget(const std::string& kind, const std::string& path) {
    fs::create_directories(path);
    return submit("/admin/storage", "/admin/storage", {{"kind", kind}, {"path", path}});
  }
  std::string saveKMS(const std::string& provider, const std::string& endpoint, const std::string& keyID) {
    return submit("/admin/kms", "/admin/kms",
                  {{"provider", provider}, {"endpoint", endpoint}, {"key_id", keyID}, {"kms_on_target", "1"}});
  }

  // The agent daemon of this road: `include` backed up at once and then
  // hourly, on-demand requests, restores and drills polled every second.
  AgentOptions daemon(const std::string& include) {
    AgentOptions o = options(kTargetsMachine);
    o.env["PELLOMAR_DISCOVERY_INCLUDE"] = include;
    o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
    o.env["PELLOMAR_BACKUP_INTERVAL"] = "1h";
    o.env["PELLOMAR_RESTORE_POLL_INTERVAL"] = "1s";
    return o;
  }
  // One run of an agent that backs up `include` once and ends; whether it
  // ran to its end (its exit code is the run's verdict, not this one).
  AgentProcess* backUpOnce(const std::string& include) {
    AgentProcess* a = start(once(kTargetsMachine, include));
    EXPECT_NE(a, nullptr);
    if (a == nullptr) return nullptr;
    auto exit = a->wait_exit();
    EXPECT_TRUE(exit.ok()) << (exit.ok() ? "" : exit.error().message()) << a->log();
    return a;
  }
  std::string newestBackup(const std::string& db) {
    return value(
        "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.name = $1 "
        "AND b.status = 'success' ORDER BY b.completed_at DESC LIMIT 1",
        db);
  }
  std::string successes(const std::string& db) {
    return value(
        "SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.name = $1 "
        "AND b.status = 'success'",
        db);
  }
  // "Backup jetzt" on the database list; the id of the backup made for the
  // request once it ended well, "" when it did not.
  std::string backUpNow(const std::string& db) {
    EXPECT_EQ(
        submit("/admin/databases", "/admin/jobs/trigger", {{"kind", "backup_now"}, {"database_id", databaseID(db)}}),
        "/admin/jobs?triggered=backup_now");
    const std::string request = value(
        "SELECT request_id::text FROM backup_requests WHERE database_name = $1 ORDER BY requested_at DESC LIMIT 1", db);
    EXPECT_EQ(wait_value("SELECT status || '/' || COALESCE(success::text, '') FROM backup_requests "
                         "WHERE request_id = $1::uuid AND status <> 'pending' AND status <> 'claimed'",
                         request, "completed/true"),
              "completed/true")
        << agents_.back()->log();
    return value(
        "SELECT b.id::text FROM backup_requests r JOIN databases d ON d.name = r.database_name "
        "JOIN backups b ON b.database_id = d.id WHERE r.request_id = $1::uuid AND b.status = 'success' "
        "AND b.completed_at >= r.requested_at ORDER BY b.completed_at DESC LIMIT 1",
        request);
  }
  // Where the console recorded the backup's artifact as written: the
  // place's kind and its directory, or its endpoint and bucket.
  std::string writtenTo(const std::string& id) {
    return value(
        "SELECT l.kind || ':' || CASE WHEN l.kind = 's3' THEN l.s3_endpoint || '/' || l.s3_bucket ELSE l.path END "
        "FROM backups b "
        "JOIN storage_locations l ON l.id = b.storage_location_id WHERE b.id = $1::uuid",
        id);
  }

  // The operator's download of backup `id`: the agent's stream as the
  // agent reported it (its SHA-256), and where the console found it.
  void expectDownloads(const std::string& id, const std::string& source) {
    SCOPED_TRACE("download of " + id);
    auto got = admin_->get("/admin/backups/" + id + "/download");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->status, 200) << got->body;
    EXPECT_EQ(platform::crypto::sha256_hex(got->body),
              value("SELECT artifact_sha256 FROM backups WHERE id = $1::uuid", id));
    EXPECT_EQ(got->headers.get("X-Backup-Source"), source);
  }
  // The artifact of backup `id` as the agent fetches it through its own
  // route (agent key of `a`), restored by the test into the fresh
  // PostgreSQL database `fresh`: the rows of `table` there.
  std::string restoredByHand(AgentProcess& a, const std::string& id, const std::string& fresh,
                             const std::string& table) {
    const auto keys = a.agent_key_files();
    if (keys.empty()) return "no agent key";
    auto agentKey = platform::fs::read_file(keys.front(), 4096);
    if (!agentKey.ok()) return agentKey.error().message();
    platform::http::ClientRequest req;
    req.url = "/api/v1/agent/backups/" + id + "/download";
    req.headers.add("X-API-Key", key_);
    req.headers.add("X-Agent-Key", std::string(platform::text::trim_space(*agentKey)));
    auto got = inst_->console().send(std::move(req));
    if (!got.ok()) return got.error().message();
    if (got->status != 200) return std::to_string(got->status) + " " + got->body;
    const std::string file = inst_->dir() + "/fetched-" + id + ".backup";
    if (Status st = platform::fs::write_file_atomic(file, got->body, 0600); !st.ok()) return st.error().message();
    return restoredRows(dbs_, a.encryption_key_file(), file, fresh, table);
  }

  // A name for a database the agent creates: registered for the clean-up,
  // and not there now.
  void freshPostgres(const std::string& name) {
    ASSERT_TRUE(dbs_.postgres(name).ok());
    ASSERT_TRUE(CustomerDatabases::postgres_exec("postgres", "DROP DATABASE " + name).ok());
  }
  void freshMariaDB(const std::string& name) {
    ASSERT_TRUE(dbs_.mariadb_database(name).ok());
    ASSERT_TRUE(CustomerDatabases::mariadb_in("", "DROP DATABASE " + name).ok());
  }
  // A restore of backup `backup` of `db` into the new database `target`,
  // asked for through the token API; the job's end as
  // "status|tables|rows".
  std::string restoreIntoNew(const std::string& token, const std::string& db, const std::string& backup,
                             const std::string& target) {
    const std::string asked = call(token, "POST", "/api/v1/databases/" + databaseID(db) + "/restore-to-db",
                                   R"({"target_name":")" + target + R"(","backup_id":")" + backup + R"("})");
    EXPECT_EQ(asked.substr(0, 4), "202 ") << asked;
    const std::string job = value("SELECT id::text FROM restore_to_db_jobs WHERE target_name = $1", target);
    return wait_value(
        "SELECT concat_ws('|', status, table_count, total_rows) FROM restore_to_db_jobs "
        "WHERE id::text = $1 AND status NOT IN ('pending', 'queued', 'claimed', 'running')",
        job, "success|1|" + std::to_string(rowsOf(db)));
  }
  // A drill of backup `backup` of `db`, queued as the scheduler queues one;
  // its end as "status|success|cleanup".
  std::string drill(const std::string& db, const std::string& backup) {
    const std::string id = value(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status) "
        "VALUES (gen_random_uuid(), $1::uuid, '" +
            db + "', '" + backup + "'::uuid, 'queued') RETURNING drill_id::text",
        tenant_);
    EXPECT_FALSE(id.empty());
    return wait_value(
        "SELECT concat_ws('|', status, success, cleanup_status) FROM drill_runs WHERE drill_id::text = $1 "
        "AND status IN ('success', 'failed', 'timed_out', 'cancelled')",
        id, "success|t|removed");
  }
  std::string jobsPage(const std::string& path) {
    auto r = admin_->get(path);
    EXPECT_TRUE(r.ok() && r->status == 200) << path << ": " << (r.ok() ? r->body : r.error().message());
    return r.ok() ? r->body : "";
  }
  int jobRows(const std::string& path) {
    const std::string body = jobsPage(path);
    int n = 0;
    for (size_t at = body.find("<tr data-job="); at != std::string::npos; at = body.find("<tr data-job=", at + 1)) ++n;
    return n;
  }
  static int rowsOf(const std::string& db) { return db == "tc_shop" ? 4 : 300; }

  void seedPostgres(const std::string& name) {
    ASSERT_TRUE(dbs_.postgres(name).ok());
    ASSERT_TRUE(CustomerDatabases::postgres_exec(
                    name, "CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items SELECT generate_series(1, 300)")
                    .ok());
  }
  void seedMariaDB(const std::string& name) {
    ASSERT_TRUE(dbs_.mariadb_database(name).ok());
    auto seeded = CustomerDatabases::mariadb_in(
        name, "CREATE TABLE p (id INT PRIMARY KEY); INSERT INTO p VALUES (1),(2),(3),(4)");
    ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  }

  test::FakeVault vault_;
  test::FakeKms aws_;
  CustomerDatabases dbs_;
};

TEST_F(TargetsChangeRoad, BackupsOfTheDirectoryStayWholeAfterTheMoveToS3) {
  seedPostgres("tc_app");
  seedMariaDB("tc_shop");
  for (const char* name : {"tc_app_old", "tc_app_new"}) freshPostgres(name);
  freshMariaDB("tc_shop_old");
  if (HasFatalFailure()) return;

  // The directory target, and the daemon's first cycle on it.
  const std::string nas = inst_->dir() + "/nas";
  ASSERT_EQ(saveDirectoryTarget("local", nas), "/admin/storage?success=saved");
  AgentProcess* a = start(daemon("tc_app,tc_shop"));
  ASSERT_NE(a, nullptr);
  for (const char* db : {"tc_app", "tc_shop"})
    ASSERT_EQ(
        wait_value("SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.name = $1 "
                   "AND b.status IN ('success', 'failed')",
                   db, "1"),
        "1")
        << a->log();
  std::map<std::string, std::string> before;
  for (const char* db : {"tc_app", "tc_shop"}) {
    before[db] = newestBackup(db);
    ASSERT_FALSE(before[db].empty()) << db << a->log();
    EXPECT_TRUE(present(fileBelow(nas, before[db]))) << db;
    EXPECT_EQ(writtenTo(before[db]), "local:" + nas) << db;
  }

  // The tenant moves to the S3 test server; backups from now on go there.
  auto server = test::test_s3_server();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_EQ(saveS3Target(*server), "/admin/storage?success=saved");
  std::map<std::string, std::string> after;
  for (const char* db : {"tc_app", "tc_shop"}) {
    after[db] = backUpNow(db);
    ASSERT_FALSE(after[db].empty()) << db;
    EXPECT_EQ(writtenTo(after[db]), "s3:" + server->endpoint + "/" + server->bucket) << db;
    auto object = s3Object(*server, objectKey(after[db]));
    ASSERT_TRUE(object.ok()) << db << ": " << object.error().message();
    EXPECT_EQ(platform::crypto::sha256_hex(*object),
              value("SELECT artifact_sha256 FROM backups WHERE id = $1::uuid", after[db]));
    EXPECT_FALSE(present(fileBelow(nas, after[db]))) << db;
    // The older one stays where it was written.
    EXPECT_TRUE(present(fileBelow(nas, before[db]))) << db;
  }

  // Both generations download, each from where it lies.
  for (const char* db : {"tc_app", "tc_shop"}) {
    expectDownloads(before[db], "customer_target");
    expectDownloads(after[db], "s3");
  }

  // The daemon restores the directory's backups into new databases and
  // drills the older PostgreSQL one; a backup of the bucket restores too.
  const std::string token = operatorToken("targets");
  EXPECT_EQ(restoreIntoNew(token, "tc_app", before["tc_app"], "tc_app_old"), "success|1|300") << a->log();
  EXPECT_EQ(restoreIntoNew(token, "tc_shop", before["tc_shop"], "tc_shop_old"), "success|1|4") << a->log();
  EXPECT_EQ(restoreIntoNew(token, "tc_app", after["tc_app"], "tc_app_new"), "success|1|300") << a->log();
  EXPECT_EQ(CustomerDatabases::postgres_value("tc_app_old", "SELECT count(*)::text FROM items").value_or("?"), "300");
  EXPECT_EQ(CustomerDatabases::postgres_value("tc_app_new", "SELECT count(*)::text FROM items").value_or("?"), "300");
  EXPECT_EQ(CustomerDatabases::mariadb_in("tc_shop_old", "SELECT count(*) FROM p").value_or("?"), "4\n");
  EXPECT_EQ(drill("tc_app", before["tc_app"]), "success|t|removed") << a->log();

  // On to a bucket of another S3 server: a third backup of tc_app lands
  // there, and the two places before still serve theirs.
  auto other = faults::S3rverProcess::start();
  ASSERT_TRUE(other.ok()) << other.error().message();
  const test::S3Server second = (*other)->server();
  ASSERT_EQ(saveS3Target(second), "/admin/storage?success=saved");
  const std::string third = backUpNow("tc_app");
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(writtenTo(third), "s3:" + second.endpoint + "/" + second.bucket);
  EXPECT_TRUE(s3Object(second, objectKey(third)).ok());
  EXPECT_FALSE(s3Object(*server, objectKey(third)).ok());
  expectDownloads(before["tc_app"], "customer_target");
  expectDownloads(after["tc_app"], "s3");

  // Everything older than a day expires. The prune removes each artifact
  // where it lies: two from the directory, one from the first bucket; the
  // newest of each database stay.
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(), "UPDATE databases SET retention_days = 1 WHERE tenant_id = $1::uuid", tenant_)
                  .ok());
  for (const std::string& id : {before["tc_app"], before["tc_shop"], after["tc_app"]}) {
    ASSERT_TRUE(
        inst_->db()
            .exec_params(ctx(),
                         "UPDATE backups SET completed_at = completed_at - interval '2 days' WHERE id = $1::uuid", id)
            .ok());
  }
  EXPECT_EQ(submit("/admin/retention", "/admin/retention/prune", {}),
            "/admin/retention?success=pruned&pruned=3&skipped=0");
  // Every artifact the console calls pruned is gone from where it was
  // written, and every other one is there.
  auto rows = inst_->db().query(ctx(),
                                "SELECT b.id::text, (b.pruned_at IS NOT NULL)::text FROM backups b "
                                "WHERE b.tenant_id = $1::uuid AND b.status = 'success' ORDER BY b.completed_at",
                                tenant_);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> pruned;
  for (const auto row : *rows) {
    const std::string id = row.get<std::string>(0).value_or("");
    const bool gone = row.get<std::string>(1).value_or("") == "true";
    if (gone) pruned.push_back(id);
    const std::string where = writtenTo(id);
    bool there = false;
    if (where == "local:" + nas) {
      there = present(fileBelow(nas, id));
    } else {
      there = s3Object(where == "s3:" + second.endpoint + "/" + second.bucket ? second : *server, objectKey(id)).ok();
    }
    EXPECT_NE(gone, there) << id << " at " << where;
    EXPECT_FALSE(present(fileBelow(inst_->dir() + "/backups", id))) << id;
  }
  EXPECT_EQ(pruned, (std::vector<std::string>{before["tc_app"], before["tc_shop"], after["tc_app"]}));
  // What stays still downloads.
  expectDownloads(after["tc_shop"], "s3");
  expectDownloads(third, "s3");
}

TEST_F(TargetsChangeRoad, OlderArtifactsOpenAfterEachChangeOfKeyProvider) {
  seedPostgres("tc_app");
  if (HasFatalFailure()) return;
  const std::string nas = inst_->dir() + "/nas";
  auto server = test::test_s3_server();
  ASSERT_TRUE(server.ok()) << server.error().message();

  // The page says what a change means before the operator saves one.
  auto page = admin_->get("/admin/kms");
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_TRUE(shows(page->body, "Ein Wechsel von Provider oder Endpoint gilt nur für neue Artefakte.")) << page->body;

  // One backup under each provider in turn, the target changing as well:
  // a local key file, another one, Vault Transit, AWS KMS.
  for (const char* name : {"master.key", "second.key"}) {
    inst_->put_master_key(name, std::string(64, name[0] == 'm' ? '3' : '9'));
  }
  struct Step {
    std::string provider, endpoint, keyID;
    bool onS3;
  };
  struct Sealed {
    std::string what, id, source;
    AgentProcess* agent = nullptr;
  };
  const std::vector<Step> steps = {{"local", "", "master.key", false},
                                   {"local", "", "second.key", true},
                                   {"vault", vault_.endpoint(), "pellomar", true},
                                   {"aws", aws_.endpoint(), aws_.options().key_id, false}};
  std::vector<Sealed> sealed;
  for (const Step& p : steps) {
    const std::string what = p.provider + " " + p.keyID + (p.onS3 ? " on s3" : " on a directory");
    SCOPED_TRACE(what);
    ASSERT_EQ(p.onS3 ? saveS3Target(*server) : saveDirectoryTarget("local", nas), "/admin/storage?success=saved");
    ASSERT_EQ(saveKMS(p.provider, p.endpoint, p.keyID), "/admin/kms?success=saved");
    AgentProcess* a = backUpOnce("tc_app");
    ASSERT_NE(a, nullptr);
    const std::string id = newestBackup("tc_app");
    ASSERT_EQ(successes("tc_app"), std::to_string(sealed.size() + 1)) << a->log();
    auto stored =
        p.onS3 ? s3Object(*server, objectKey(id)) : platform::fs::read_file(fileBelow(nas, id), size_t{64} << 20);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->substr(0, 5), "PMCE1");
    if (!p.onS3) {
      EXPECT_TRUE(present(fileBelow(nas, id) + ".kms.json"));
    }
    EXPECT_EQ(value("SELECT kms_provider FROM backups WHERE id = $1::uuid", id), p.provider);
    sealed.push_back({what, id, p.onS3 ? "s3" : "customer_target", a});
  }
  bool vaultWrapped = false, awsWrapped = false;
  for (const auto& s : vault_.seen()) {
    vaultWrapped = vaultWrapped || (s.raw_path == "/v1/transit/encrypt/pellomar" && s.status == 200);
  }
  for (const auto& s : aws_.seen()) awsWrapped = awsWrapped || (s.target == "TrentService.Encrypt" && s.status == 200);
  EXPECT_TRUE(vaultWrapped);
  EXPECT_TRUE(awsWrapped);

  // Under AWS KMS now, every earlier artifact still opens: the operator's
  // download, and the agent's copy restored into a new database.
  for (const Sealed& s : sealed) {
    SCOPED_TRACE(s.what);
    expectDownloads(s.id, s.source);
    EXPECT_EQ(restoredByHand(*s.agent, s.id, "tc_key_" + s.id.substr(0, 8), "items"), "300");
  }
  // Back to the first key file, and then no provider at all for new
  // artifacts: every earlier one still opens with the provider that
  // sealed it.
  for (const char* provider : {"local", "off"}) {
    SCOPED_TRACE(provider);
    ASSERT_EQ(saveKMS(provider, "", provider == std::string("local") ? "master.key" : ""), "/admin/kms?success=saved");
    for (const Sealed& s : sealed) {
      SCOPED_TRACE(s.what);
      expectDownloads(s.id, s.source);
    }
  }
}

TEST_F(TargetsChangeRoad, PruneMarksNothingWhileTheDirectoryIsOutOfSight) {
  seedPostgres("tc_app");
  if (HasFatalFailure()) return;
  const std::string share = inst_->dir() + "/share";
  ASSERT_EQ(saveDirectoryTarget("mounted", share), "/admin/storage?success=saved");
  for (int run = 0; run < 2; ++run) ASSERT_NE(backUpOnce("tc_app"), nullptr);
  ASSERT_EQ(successes("tc_app"), "2");
  const std::string newest = newestBackup("tc_app");
  const std::string expired = value(
      "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.name = $1 "
      "AND b.status = 'success' ORDER BY b.completed_at LIMIT 1",
      "tc_app");
  ASSERT_NE(newest, expired);
  for (const auto& id : {newest, expired}) {
    ASSERT_TRUE(present(fileBelow(share, id)));
    EXPECT_EQ(writtenTo(id), "mounted:" + share);
  }
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(), "UPDATE databases SET retention_days = 1 WHERE tenant_id = $1::uuid", tenant_)
                  .ok());
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "UPDATE backups SET completed_at = completed_at - interval '2 days' WHERE id = $1::uuid",
                               expired)
                  .ok());
  const std::string away = inst_->dir() + "/share-away";

  // The share out of sight: its mount point empty, the mount point gone,
  // and empty again with the candidate stamped as a run killed between its
  // stamp and the removal leaves it. Each run skips the backup and says
  // why; its row and its file stay.
  struct Outage {
    const char* what;
    bool mountPointStays;
    bool stamped;
  };
  int runs = 0;
  for (const Outage& o : {Outage{"empty mount point", true, false}, Outage{"no mount point", false, false},
                          Outage{"empty mount point after a killed run", true, true}}) {
    SCOPED_TRACE(o.what);
    if (o.stamped) {
      ASSERT_TRUE(inst_->db()
                      .exec_params(ctx(), "UPDATE backups SET prune_started_at = now() WHERE id = $1::uuid", expired)
                      .ok());
    }
    fs::rename(share, away);
    if (o.mountPointStays) fs::create_directory(share);
    auto dry = admin_->get("/admin/retention");
    ASSERT_TRUE(dry.ok()) << dry.error().message();
    EXPECT_TRUE(shows(dry->body, expired));
    EXPECT_EQ(submit("/admin/retention", "/admin/retention/prune", {}),
              "/admin/retention?success=pruned&pruned=0&skipped=1");
    ++runs;
    // Not pruned; the stamp of a killed run stays for a run that can see,
    // one of this run's own goes with the run.
    EXPECT_EQ(value("SELECT concat_ws('|', pruned_at IS NULL, COALESCE(prune_reason, ''), "
                    "prune_started_at IS NOT NULL) FROM backups WHERE id = $1::uuid",
                    expired),
              o.stamped ? "t||t" : "t||f");
    const std::string audit = value(
        "SELECT details::text FROM audit_log WHERE tenant_id = $1::uuid AND action = 'retention.prune' "
        "ORDER BY id DESC LIMIT 1",
        tenant_);
    const nlohmann::json details = nlohmann::json::parse(audit, nullptr, false);
    ASSERT_TRUE(details.is_object()) << audit;
    EXPECT_EQ(details.value("pruned", -1), 0) << audit;
    EXPECT_TRUE(details["pruned_ids"].is_null() || details["pruned_ids"].empty()) << audit;
    ASSERT_TRUE(details["skipped_detail"].is_array()) << audit;
    ASSERT_EQ(details["skipped_detail"].size(), 1u) << audit;
    EXPECT_EQ(details["skipped_detail"][0].value("BackupID", ""), expired);
    EXPECT_EQ(details["skipped_detail"][0].value("Reason", ""), "target_unreachable");
    EXPECT_TRUE(inst_->console().wait_log(
        "skip " + expired + " (db=tc_app): storage target \"" + share + "\" " +
        (o.mountPointStays ? "holds no directory of the tenant: not mounted?" : "is not reachable or not mounted")))
        << inst_->console_log();
    // The page counts the skip and sends the operator to the audit log,
    // which names the backup and the reason.
    const std::string shown = jobsPage("/admin/retention?success=pruned&pruned=0&skipped=1");
    EXPECT_TRUE(shows(shown, "0 Artefakt(e) gelöscht, <strong>1</strong> übersprungen")) << shown;
    const std::string log = jobsPage("/admin/audit");
    EXPECT_TRUE(shows(log, "target_unreachable")) << log;
    if (o.mountPointStays) fs::remove(share);
    fs::rename(away, share);
    EXPECT_TRUE(present(fileBelow(share, expired)));
    EXPECT_TRUE(present(fileBelow(share, newest)));
  }

  // Back in sight, the next run removes it where it lies, and only it.
  EXPECT_EQ(submit("/admin/retention", "/admin/retention/prune", {}),
            "/admin/retention?success=pruned&pruned=1&skipped=0");
  EXPECT_FALSE(present(fileBelow(share, expired)));
  EXPECT_TRUE(present(fileBelow(share, newest)));
  EXPECT_EQ(
      value("SELECT concat_ws('|', pruned_at IS NOT NULL, prune_reason) FROM backups WHERE id = $1::uuid", expired),
      "t|retention_expired");
  EXPECT_EQ(value("SELECT (pruned_at IS NULL)::text FROM backups WHERE id = $1::uuid", newest), "true");
  EXPECT_EQ(
      value("SELECT count(*)::text FROM audit_log WHERE tenant_id = $1::uuid AND action = 'retention.prune'", tenant_),
      std::to_string(runs + 1));
}

TEST_F(TargetsChangeRoad, BackupNowOnAMountedTargetLandsThereAndIsRecordedThere) {
  seedPostgres("tc_app");
  seedPostgres("tc_far");
  if (HasFatalFailure()) return;
  const std::string share = inst_->dir() + "/share";
  ASSERT_EQ(saveDirectoryTarget("mounted", share), "/admin/storage?success=saved");
  AgentProcess* a = start(daemon("tc_app"));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(wait_value("SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id "
                       "WHERE d.name = $1 AND b.status IN ('success', 'failed')",
                       "tc_app", "1"),
            "1")
      << a->log();
  const std::string made = backUpNow("tc_app");
  ASSERT_FALSE(made.empty()) << a->log();
  EXPECT_TRUE(present(fileBelow(share, made)));
  EXPECT_FALSE(present(fileBelow(inst_->dir() + "/backups", made)));
  EXPECT_EQ(writtenTo(made), "mounted:" + share);
  EXPECT_FALSE(shows(a->log(), "unknown storage type")) << a->log();
  expectDownloads(made, "customer_target");
  EXPECT_EQ(restoredByHand(*a, made, "tc_app_mounted", "items"), "300");

  // A restore test asked for on the database list: the backup made for it
  // lands on the share, and the agent's check of it passes.
  EXPECT_EQ(submit("/admin/databases", "/admin/jobs/trigger",
                   {{"kind", "restore_test"}, {"database_id", databaseID("tc_app")}}),
            "/admin/databases?success=review_queued");
  const std::string review =
      value("SELECT request_id::text FROM backup_requests WHERE database_name = $1 ORDER BY requested_at DESC LIMIT 1",
            "tc_app");
  EXPECT_EQ(value("SELECT requested_by FROM backup_requests WHERE request_id = $1::uuid", review), "restore_test");
  EXPECT_EQ(wait_value("SELECT status || '/' || COALESCE(success::text, '') FROM backup_requests "
                       "WHERE request_id = $1::uuid AND status NOT IN ('pending', 'claimed')",
                       review, "completed/true"),
            "completed/true")
      << a->log();
  const std::string checked = value(
      "SELECT b.id::text FROM backup_requests r JOIN databases d ON d.name = r.database_name "
      "JOIN backups b ON b.database_id = d.id WHERE r.request_id = $1::uuid AND b.status = 'success' "
      "AND b.completed_at >= r.requested_at ORDER BY b.completed_at DESC LIMIT 1",
      review);
  ASSERT_FALSE(checked.empty());
  EXPECT_TRUE(present(fileBelow(share, checked)));
  EXPECT_EQ(writtenTo(checked), "mounted:" + share);
  EXPECT_EQ(wait_value("SELECT COALESCE(bool_and(success), false)::text FROM restore_tests WHERE backup_id = $1::uuid "
                       "HAVING count(*) > 0",
                       checked, "true"),
            "true")
      << a->log();
  EXPECT_FALSE(shows(a->log(), "unknown storage type")) << a->log();

  // An agent on another host is offered no directory of the console's
  // host: its on-demand backup goes through the console onto the share.
  AgentOptions far = daemon("tc_far");
  far.machine_id = "e2e-targets-far";
  far.state_dir = inst_->dir() + "/far-host";
  AgentProcess* f = start(on_another_host(far));
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(wait_value("SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id "
                       "WHERE d.name = $1 AND b.status IN ('success', 'failed')",
                       "tc_far", "1"),
            "1")
      << f->log();
  const std::string farMade = backUpNow("tc_far");
  ASSERT_FALSE(farMade.empty()) << f->log();
  EXPECT_TRUE(present(fileBelow(share, farMade)));
  EXPECT_EQ(writtenTo(farMade), "mounted:" + share);
  EXPECT_TRUE(shows(f->log(), "uploading tc_far (encrypted")) << f->log();
  EXPECT_FALSE(shows(f->log(), "unknown storage type")) << f->log();
  expectDownloads(farMade, "customer_target");
}

TEST_F(TargetsChangeRoad, BackupsFailTruthfullyWhileS3IsUnreachable) {
  seedPostgres("tc_app");
  if (HasFatalFailure()) return;
  auto own = faults::S3rverProcess::start();
  ASSERT_TRUE(own.ok()) << own.error().message();
  const test::S3Server server = (*own)->server();
  ASSERT_EQ(saveS3Target(server), "/admin/storage?success=saved");
  ASSERT_NE(backUpOnce("tc_app"), nullptr);
  ASSERT_EQ(successes("tc_app"), "1");
  const std::string first = newestBackup("tc_app");

  // The server gone: the agent's run records no success, nothing is
  // stored, and the failure says what went wrong.
  ASSERT_TRUE((*own)->kill().ok());
  AgentProcess* down = backUpOnce("tc_app");
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(successes("tc_app"), "1") << down->log();
  // A run may stop before the console made a row for it; a row it made is
  // failed with a reason.
  std::string failedID;
  {
    auto rows = inst_->db().query(ctx(),
                                  "SELECT b.id::text, b.status::text, COALESCE(b.error_message, '') FROM backups b "
                                  "WHERE b.tenant_id = $1::uuid AND b.id <> $2::uuid",
                                  tenant_, first);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    for (const auto row : *rows) {
      failedID = row.get<std::string>(0).value_or("");
      EXPECT_EQ(row.get<std::string>(1).value_or(""), "failed") << down->log();
      // The console's upload answer, as the agent reports it.
      const std::string why = row.get<std::string>(2).value_or("");
      EXPECT_EQ(why.rfind("upload: ", 0), 0u) << why;
      EXPECT_TRUE(shows(why, "upload failed")) << why;
    }
  }

  // The jobs page shows the run failed, with its reason, and no second
  // success.
  EXPECT_EQ(jobRows("/admin/jobs?type=Backup&status=success"), 1);
  if (!failedID.empty()) {
    EXPECT_TRUE(shows(jobsPage("/admin/jobs?type=Backup&status=failed"), "<tr data-job=\"" + failedID + "\""));
    const std::string detail = jobsPage("/admin/jobs/" + failedID + "?type=Backup");
    EXPECT_TRUE(shows(detail, "fehlgeschlagen")) << detail;
    EXPECT_TRUE(shows(detail, "upload failed")) << detail;
  }
  EXPECT_TRUE(shows(down->log(), "Couldn't connect to server")) << down->log();

  // A completion that claims success for a backup the console cannot look
  // at is refused for a later try, and nothing is recorded.
  const auto keys = down->agent_key_files();
  ASSERT_FALSE(keys.empty());
  auto agentKey = platform::fs::read_file(keys.front(), 4096);
  ASSERT_TRUE(agentKey.ok());
  // A backup the console started for the agent, as its start decision
  // makes one.
  const auto started = [&] {
    return value(
        "INSERT INTO backups (database_id, tenant_id, agent_id, status, started_at) SELECT d.id, d.tenant_id, $1, "
        "'pending', now() FROM databases d WHERE d.name = 'tc_app' RETURNING id::text",
        agent_id(kTargetsMachine));
  };
  const auto complete = [&](const std::string& id) {
    platform::http::ClientRequest req;
    req.method = "POST";
    req.url = "/api/v1/agent/backup/complete";
    req.body = R"({"backup_id":")" + id + R"(","status":"success","size_bytes":424242,"artifact_sha256":")" +
               std::string(64, 'a') + R"("})";
    req.headers.set("Content-Type", "application/json");
    req.headers.set("X-API-Key", key_);
    req.headers.set("X-Agent-Key", std::string(platform::text::trim_space(*agentKey)));
    auto res = inst_->console().send(std::move(req));
    return res.ok() ? std::to_string(res->status) + " " + res->body : res.error().message();
  };
  const auto state = [&](const std::string& id) {
    return value("SELECT status::text FROM backups WHERE id = $1::uuid", id);
  };
  const std::string never = started();
  ASSERT_FALSE(never.empty());
  const std::string refused = complete(never);
  EXPECT_EQ(refused.substr(0, 4), "503 ") << refused;
  EXPECT_EQ(state(never), "pending");

  // Back again: nothing of the failed run is on the server, the claim is
  // still no success, nor is one for an object of the claimed size and
  // other content; the next real backup completes.
  ASSERT_TRUE((*own)->start_again().ok());
  if (!failedID.empty()) {
    EXPECT_FALSE(s3Object(server, objectKey(failedID)).ok());
  }
  const std::string missing = complete(never);
  EXPECT_EQ(state(never), "failed") << missing;
  const std::string wrong = started();
  ASSERT_FALSE(wrong.empty());
  {
    auto s3 = s3Client(server);
    ASSERT_TRUE(s3.ok()) << s3.error().message();
    const std::string other(424242, 'x');
    platform::io::StringReader body(other);
    auto put = (*s3)->Write(ctx(), objectKey(wrong), body);
    ASSERT_TRUE(put.ok()) << put.error().message();
    ASSERT_EQ(*put, 424242);
  }
  const std::string mismatched = complete(wrong);
  EXPECT_EQ(state(wrong), "failed") << mismatched;
  const auto reason = [&](const std::string& id) {
    return value("SELECT error_message FROM backups WHERE id = $1::uuid", id);
  };
  EXPECT_TRUE(shows(reason(never), "backup artifact not found in readable storage")) << reason(never);
  EXPECT_TRUE(shows(reason(wrong), "artifact sha256 mismatch")) << reason(wrong);
  AgentProcess* up = backUpOnce("tc_app");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(successes("tc_app"), "2") << up->log();
  const std::string second = newestBackup("tc_app");
  ASSERT_NE(second, first);
  auto object = s3Object(server, objectKey(second));
  ASSERT_TRUE(object.ok()) << object.error().message();
  EXPECT_EQ(platform::crypto::sha256_hex(*object),
            value("SELECT artifact_sha256 FROM backups WHERE id = $1::uuid", second));
  expectDownloads(first, "s3");
  expectDownloads(second, "s3");
}

// A MariaDB schema archived for point-in-time recovery while the tenant
// moves from its directory to the S3 test server and the key provider from
// the local key file to the Vault stand-in: the base dump and the first
// binlog files lie on the directory under the local key, the later files
// in the bucket under Vault, and a restore to a time after the move reads
// from both and reaches it.
TEST_F(TargetsChangeRoad, APointInTimeRestoreReadsTheArchiveAcrossBothMoves) {
  ASSERT_FALSE(envOr("PELLOMAR_TEST_MARIADB_PITR_SOCKET").empty()) << "start the test services";
  auto suffix = platform::crypto::random_hex(4);
  ASSERT_TRUE(suffix.ok());
  const std::string schema = "tcpitr_" + *suffix;
  struct Dropped {
    std::string schema, restoreBase;
    ~Dropped() {
      (void)onArchiveServer("DROP DATABASE IF EXISTS " + schema);
      std::error_code ec;
      if (!restoreBase.empty()) fs::remove_all(restoreBase, ec);
    }
  } dropped{schema, ""};
  ASSERT_TRUE(
      onArchiveServer("CREATE DATABASE " + schema + "; CREATE TABLE " + schema + ".t (batch INT, n INT) ENGINE=InnoDB")
          .ok());
  const auto archiving = [&](AgentOptions o) {
    o.env["MYSQL_HOST"] = envOr("PELLOMAR_TEST_MARIADB_PITR_HOST");
    o.env["MYSQL_PORT"] = envOr("PELLOMAR_TEST_MARIADB_PITR_PORT");
    o.env["MYSQL_USER"] = envOr("PELLOMAR_TEST_MARIADB_PITR_AGENT_USER");
    o.env["MYSQL_PWD"] = envOr("PELLOMAR_TEST_MARIADB_PITR_PASSWORD");
    o.env["PELLOMAR_DISCOVERY_INCLUDE"] = schema;
    return o;
  };

  // The directory target, sealed under the local key file.
  const std::string nas = inst_->dir() + "/nas";
  ASSERT_EQ(saveDirectoryTarget("local", nas), "/admin/storage?success=saved");
  inst_->put_master_key("master.key", std::string(64, '5'));
  ASSERT_EQ(saveKMS("local", "", "master.key"), "/admin/kms?success=saved");
  AgentProcess* first = start(archiving(once(kTargetsMachine, schema)));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_exit().ok());
  const std::string db = value("SELECT id::text FROM databases WHERE name = $1", schema);
  ASSERT_FALSE(db.empty());
  // Point-in-time recovery on, as activation stores it.
  auto set = inst_->db().exec_params(
      ctx(),
      "UPDATE agents SET config = jsonb_set(jsonb_set(COALESCE(config, '{}'::jsonb), '{wal_archive}', 'true'), "
      "'{pitr_targets}', jsonb_build_object('mysql', $2::text)) WHERE id = $1",
      agent_id(kTargetsMachine), db);
  ASSERT_TRUE(set.ok() && *set == 1);
  // The throwaway server's account must reach the restore base.
  char made[] = "/tmp/pellomar-e2e-targets-restore-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  dropped.restoreBase = made;
  ASSERT_EQ(::chmod(made, 0711), 0);
  AgentOptions o = archiving(daemon(schema));
  o.env["PELLOMAR_PITR_RESTORE"] = "true";
  o.env["PELLOMAR_PITR_RESTORE_DIR"] = made;
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->wait_log("mysql-binlog-archive: started (spool=")) << a->log();
  const std::string base =
      "SELECT %s FROM mysql_pitr_basebackups WHERE database_id = $1::uuid ORDER BY created_at DESC LIMIT 1";
  ASSERT_EQ(wait_value(strf(base, "status"), db, "uploaded"), "uploaded") << a->log();
  EXPECT_EQ(wait_value(strf(base, "kms_provider"), db, "local"), "local");

  // A first batch, archived on the directory.
  const auto batch = [&](int n) {
    ASSERT_TRUE(onArchiveServer(strf("INSERT INTO %s.t SELECT %d, seq FROM %s.seq_1_to_40", schema, n, schema)).ok());
  };
  // The file that holds what was written so far, once the server closed it
  // and the archiver brought it to the console (files arrive in order).
  const auto archiveWritten = [&]() -> std::string {
    auto status = onArchiveServer("SHOW MASTER STATUS");
    if (!status.ok()) return status.error().message();
    const std::string file = status->substr(0, status->find('\t'));
    if (!onArchiveServer("FLUSH BINARY LOGS").ok()) return "no flush";
    if (wait_value("SELECT count(*)::text FROM mysql_binlog_segments WHERE database_id = $1::uuid AND binlog_file = '" +
                       file + "'",
                   db, "1") != "1") {
      return file + " not archived";
    }
    return file;
  };
  batch(1);
  const std::string onDirectory = archiveWritten();
  ASSERT_EQ(onDirectory.find(' '), std::string::npos) << onDirectory << a->log();
  EXPECT_TRUE(present(nas + "/" + tenant_ + "/mysql/binlogs/" + db + "/" + onDirectory + ".kms.json")) << onDirectory;

  // Both moves, then the batches around the target time.
  auto server = test::test_s3_server();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_EQ(saveS3Target(*server), "/admin/storage?success=saved");
  ASSERT_EQ(saveKMS("vault", vault_.endpoint(), "pellomar"), "/admin/kms?success=saved");
  batch(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string target = platform::text::format_rfc3339(
      TimePoint(std::chrono::duration_cast<std::chrono::seconds>(real_clock().now().time_since_epoch())));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  batch(3);
  const std::string inBucket = archiveWritten();
  ASSERT_EQ(inBucket.find(' '), std::string::npos) << inBucket << a->log();
  // A file's sealer is recorded just after its row: waited for.
  const std::string binlogSealer = "SELECT kms_provider FROM mysql_binlog_segments WHERE binlog_file = $1";
  EXPECT_EQ(wait_value(binlogSealer, onDirectory, "local"), "local");
  EXPECT_EQ(wait_value(binlogSealer, inBucket, "vault"), "vault");
  EXPECT_TRUE(s3Object(*server, tenant_ + "/mysql/binlogs/" + db + "/" + inBucket).ok()) << inBucket;

  // The restore to the target reads the dump and the files before the
  // moves from the directory, the later ones from the bucket.
  ASSERT_TRUE(admin_->get("/admin/databases/" + db + "/pitr").ok());
  const std::string job = requestPITRRestore(db, target, schema);
  ASSERT_FALSE(job.empty());
  const std::string jobSQL = "SELECT %s FROM mysql_pitr_restore_jobs WHERE id = $1::uuid";
  EXPECT_EQ(wait_value(strf(jobSQL, "status") + " AND status IN ('success', 'failed')", job, "success"), "success")
      << value(strf(jobSQL, "coalesce(error_message, '')"), job) << a->log();
  const std::string done = a->wait_line({"mysql-pitr-restore: job " + job + " SUCCESS"});
  EXPECT_NE(done.find("target reached=true"), std::string::npos) << done;
  EXPECT_NE(done.find("hasRows=true"), std::string::npos) << done;
  EXPECT_FALSE(shows(inst_->console_log(), "could not be decrypted")) << inst_->console_log();
}

// The same for PostgreSQL: a database archived for point-in-time recovery
// (base backup and WAL) while the tenant moves from its directory to the S3
// test server and the key provider from the local key file to the AWS KMS
// stand-in; a restore to a time after both moves reads the base backup and
// the first segments from the directory under the local key, the later
// ones from the bucket under AWS KMS, and reaches it.
TEST_F(TargetsChangeRoad, APostgreSQLPointInTimeRestoreReadsTheArchiveAcrossBothMoves) {
  seedPostgres("tc_wal");
  if (HasFatalFailure()) return;
  const std::string nas = inst_->dir() + "/nas";
  ASSERT_EQ(saveDirectoryTarget("local", nas), "/admin/storage?success=saved");
  inst_->put_master_key("master.key", std::string(64, '6'));
  ASSERT_EQ(saveKMS("local", "", "master.key"), "/admin/kms?success=saved");
  ASSERT_NE(backUpOnce("tc_wal"), nullptr);
  const std::string db = value("SELECT id::text FROM databases WHERE name = $1", "tc_wal");
  ASSERT_FALSE(db.empty());

  auto suffix = platform::crypto::random_hex(6);
  ASSERT_TRUE(suffix.ok());
  AgentOptions o = daemon("tc_wal");
  o.env["PELLOMAR_WAL_ARCHIVE"] = "true";
  o.env["PELLOMAR_DATABASE_ID"] = db;
  o.env["PELLOMAR_WAL_SLOT"] = "pellomar_e2e_" + *suffix;
  // The throwaway server's account must reach the restore base.
  const std::string restoreBase = inst_->dir() + "/pitr-restore";
  ASSERT_EQ(::chmod(inst_->dir().c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(restoreBase.c_str(), 0711), 0);
  o.env["PELLOMAR_PITR_RESTORE"] = "true";
  o.env["PELLOMAR_PITR_RESTORE_DIR"] = restoreBase;
  o.env["PELLOMAR_PG_BINDIR"] = "/usr/lib/postgresql/15/bin";
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  // The agent ends before its slot goes; one it could not drop must not pin
  // the shared cluster's WAL.
  struct SlotGone {
    AgentProcess* agent;
    std::string slot;
    ~SlotGone() {
      (void)agent->terminate();
      (void)CustomerDatabases::postgres_exec(
          "postgres", "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = '" +
                          slot + "' AND NOT active");
    }
  } slotGone{a, o.env["PELLOMAR_WAL_SLOT"]};
  ASSERT_TRUE(a->wait_log("wal-archive: started (slot=")) << a->log();
  const std::string base =
      "SELECT %s FROM pitr_basebackups WHERE database_id = $1::uuid ORDER BY created_at DESC LIMIT 1";
  ASSERT_EQ(wait_value(strf(base, "status"), db, "uploaded"), "uploaded")
      << value(strf(base, "coalesce(error_message, '')"), db) << a->log();
  EXPECT_EQ(wait_value(strf(base, "kms_provider"), db, "local"), "local");

  // A batch whose segment is archived (closed by a switch); its name.
  const auto batch = [&](int n) -> std::string {
    EXPECT_TRUE(CustomerDatabases::postgres_exec("tc_wal", strf("INSERT INTO items SELECT %d * 1000 + g FROM "
                                                                "generate_series(1, 100) g",
                                                                n))
                    .ok());
    auto name = CustomerDatabases::postgres_value("tc_wal", "SELECT pg_walfile_name(pg_current_wal_insert_lsn())");
    EXPECT_TRUE(CustomerDatabases::postgres_exec("tc_wal", "SELECT pg_switch_wal()").ok());
    if (!name.ok()) return "";
    EXPECT_TRUE(a->wait_log("wal-archive: archived segment " + *name)) << a->log();
    return *name;
  };
  const std::string onDirectory = batch(1);
  ASSERT_FALSE(onDirectory.empty());

  auto server = test::test_s3_server();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_EQ(saveS3Target(*server), "/admin/storage?success=saved");
  ASSERT_EQ(saveKMS("aws", aws_.endpoint(), aws_.options().key_id), "/admin/kms?success=saved");
  batch(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string target = platform::text::format_rfc3339(
      TimePoint(std::chrono::duration_cast<std::chrono::seconds>(real_clock().now().time_since_epoch())));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string inBucket = batch(3);
  ASSERT_FALSE(inBucket.empty());
  const std::string sealer =
      "SELECT kms_provider FROM wal_segments WHERE database_id = $1::uuid AND segment_name = '%s'";
  // A segment's sealer is recorded just after its row: waited for.
  EXPECT_EQ(wait_value(strf(sealer, onDirectory), db, "local"), "local");
  EXPECT_EQ(wait_value(strf(sealer, inBucket), db, "aws"), "aws");
  const std::string key = value(
      "SELECT storage_key FROM wal_segments WHERE database_id = $1::uuid AND segment_name = '" + inBucket + "'", db);
  EXPECT_TRUE(s3Object(*server, key).ok()) << key;

  ASSERT_TRUE(admin_->get("/admin/databases/" + db + "/pitr").ok());
  const std::string job = requestPITRRestore(db, target, "tc_wal");
  ASSERT_FALSE(job.empty());
  const std::string jobSQL = "SELECT %s FROM pitr_jobs WHERE id = $1::uuid";
  EXPECT_EQ(wait_value(strf(jobSQL, "status") + " AND status IN ('success', 'failed')", job, "success"), "success")
      << value(strf(jobSQL, "coalesce(error_message, '')"), job) << a->log();
  const std::string done = a->wait_line({"pitr-restore: job " + job + " SUCCESS"});
  EXPECT_NE(done.find("target reached=true"), std::string::npos) << done;
  EXPECT_FALSE(shows(inst_->console_log(), "could not be decrypted")) << inst_->console_log();
}

}  // namespace
}  // namespace pellomar::e2e
