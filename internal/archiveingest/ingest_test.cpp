// The archive ingest with both engines' files over the real console
// database, a directory target and the S3 stand-in: what each engine
// accepts and refuses, and that a refusal leaves neither a row nor a byte.
#include "internal/archiveingest/ingest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "internal/archiveingest/basebackup_ingest.hpp"
#include "internal/archiveingest/basebackup_jobs.hpp"
#include "internal/archiveingest/binlog_file.hpp"
#include "internal/archiveingest/wal_file.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/kms/provider.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/pitr/wal_segment_store.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/storage_testing.hpp"
#include "test/support/console_db_testing.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::archiveingest {
namespace {

using storage::testing::writeFile;

// The fixture binds its databases to this agent unless a test passes another name, and uploads and
// reports are made as this agent by default.
constexpr const char* kAgent = "agent-1";

// A body as the agent sends sealed WAL: its stream's magic, then bytes
// that differ per `salt`.
std::string sealedWAL(char salt) { return std::string("PCGCM\x03", 6) + std::string(4000, salt); }

std::string slurp(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just as an empty file does, so callers
  // that care about existence ask the file system as well.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files below `dir`, temporary ones included, relative.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  // Directories are left out, so an empty directory made for a refused upload does not count as
  // something left behind. The iterator throws when `dir` itself is missing.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  // Directory iteration has no fixed order; sorting makes the list comparable with an expected
  // one.
  std::sort(out.begin(), out.end());
  return out;
}

// What one engine's uploads look like to the cases: how a name is put,
// where it lies, which rows the index holds.
struct engineSide {
  std::string engine;
  std::string first, second;  // two names, `first` before `second`
  std::function<std::string(const UUID& tenant, const UUID& db, const std::string& name)> key;
  std::string rowsSQL;  // count of the database's rows, $1
  // A second upload of the same bytes: accepted (WAL) or refused (binlog).
  bool acceptsSameBytesAgain;
};

// Fixture with one tenant, one active directory target and one database per engine. The stores
// need the connection pool, which is there only once the base SetUp has run, so they are optionals
// filled in SetUp and must not be dereferenced before that.
class ArchiveIngestTest : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would go on without a working database.
    if (HasFatalFailure()) return;
    databases.emplace(pool());
    targets.emplace(pool());
    walStore.emplace(pool());
    binlogStore.emplace(pool());
    tenant = seed_tenant();
    // The target's path is the temporary directory itself, so a file lies at that path plus its
    // storage key. The tests build their expected paths that way.
    exec("INSERT INTO storage_targets (tenant_id, kind, path, active, config) VALUES ($1, 'local', $2, true, '{}')",
         tenant, dir.path());
    pg = database("orders", "postgresql");
    my = database("shop", "mysql");
    // The key file gets a temporary directory of its own, since anything written below `dir` would
    // show up in filesBelow. It has no effect until a test calls encrypt().
    writeFile(keys.path() + "/master.key", std::string(64, 'c') + "\n");
  }

  UUID database(const std::string& name, const std::string& engine, const std::string& agent = kAgent,
                const std::string& lifecycle = "active") {
    const UUID id = seed_database({.tenant = tenant, .name = name, .engine = engine, .lifecycle = lifecycle});
    // NULLIF turns an empty agent name into NULL, which is how a test gets a database that is
    // bound to no agent.
    exec("UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", id, agent);
    return id;
  }
  template <class... A>
  void exec(const std::string& sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    // ASSERT returns from this helper only: a failed statement marks the test as failed, but the
    // calling test runs on.
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  int64_t rows(const engineSide& e, const UUID& db) {
    auto n = pool().query_value<int64_t>(ctx(), e.rowsSQL, db);
    EXPECT_TRUE(n.ok()) << n.error().message();
    // -1 can never equal a real count, so a failed query also fails the comparison the caller
    // makes.
    return n.ok() ? *n : -1;
  }

  ArchiveIngest ingest() {
    // A new ingest is made for each upload, so nothing held in the object carries over from one
    // put to the next. The policy callback captures `this` and reads `policy` and `policyFails`
    // when it is called, so a test can change either between uploads.
    return ArchiveIngest({.databases = &*databases,
                          .targets = &*targets,
                          .writePolicy = [this](const Context&, const authifadapter::StorageTarget&, const UUID&,
                                                const UUID&) -> Result<storage::WritePolicy> {
                            if (policyFails) return Error("kms provider not configured");
                            return policy;
                          },
                          .transport = [] { return platform::http::OutboundGuard(); }});
  }
  // Switches the policy to the local key file written in SetUp. It affects only uploads made
  // afterwards, so tests call it before their first put.
  void encrypt() {
    policy.kmsProvider = std::make_shared<kms::LocalFileProvider>(keys.path(), "master.key", 1);
    policy.kmsKeyID = "master.key";
    policy.kmsVersion = 1;
    policy.kmsProviderName = "local";
  }

  // One upload of `body` under `name` to database `db` by `agent`, the
  // declared length `declared` (-1: none), as the engine's handler makes it.
  Status put(const engineSide& e, const std::string& name, const std::string& body, const UUID& db,
             const std::string& agent = kAgent, int64_t declared = -2) {
    platform::io::StringReader in(body);
    ArchiveUpload up{
        .Tenant = tenant, .AgentID = agent, .Database = db, .Name = name, .Key = e.key(tenant, db, name), .Body = &in};
    // -2 stands for the body's own length, for example 6 + 4000 = 4006 for sealedWAL. With -1
    // neither condition holds and Declared stays unset. Other values are passed on as they are,
    // even when they disagree with the body, which is how a false declaration is tested.
    if (declared == -2) declared = static_cast<int64_t>(body.size());
    if (declared >= 0) up.Declared = static_cast<uint64_t>(declared);
    if (e.engine == "postgresql") {
      // The name must be one the parsers accept: the EXPECT checks record a failure but do not
      // stop the dereferences that follow. The transaction-time header is left empty, so a sealed
      // body comes without a time.
      const auto archive = normalizeWALArchiveName(name);
      EXPECT_TRUE(archive) << name;
      auto info = pitr::ParseWALName(archive->Segment);
      EXPECT_TRUE(info.ok()) << name;
      WALFile file(*walStore, *archive, *info, "");
      return ingest().Upload(ctx(), up, file);
    }
    BinlogFile file(*binlogStore, {.FileSeq = *mysqlpitr::ParseBinlogFileSeq(name)});
    return ingest().Upload(ctx(), up, file);
  }
  // Reads below the directory target, so it does not apply once a test has switched the target to
  // S3.
  std::string stored(const engineSide& e, const UUID& db, const std::string& name) {
    return slurp(dir.path() + "/" + e.key(tenant, db, name));
  }

  // Two neighbouring segments of timeline 1, numbers 3 and 4. The names differ in the last digit
  // only, so sorting them as text also puts them in WAL order.
  const engineSide walSide{
      .engine = "postgresql",
      .first = "000000010000000000000003",
      .second = "000000010000000000000004",
      .key = [](const UUID& t, const UUID& d, const std::string& n) { return walStorageKey(n, t, d); },
      .rowsSQL = "SELECT count(*) FROM wal_segments WHERE database_id = $1",
      .acceptsSameBytesAgain = true};
  // The key is spelled out here instead of being taken from the code under test, and it keeps the
  // binlogs under a different prefix than the WAL files.
  const engineSide binlogSide{
      .engine = "mysql",
      .first = "mysql-bin.000003",
      .second = "mysql-bin.000004",
      .key = [](const UUID& t, const UUID& d,
                const std::string& n) { return t.str() + "/mysql/binlogs/" + d.str() + "/" + n; },
      .rowsSQL = "SELECT count(*) FROM mysql_binlog_segments WHERE database_id = $1",
      .acceptsSameBytesAgain = false};

  // The side and the database of each engine.
  std::vector<std::pair<const engineSide*, UUID>> engines() { return {{&walSide, pg}, {&binlogSide, my}}; }

  // `dir` is the storage target and `keys` holds the master key.
  storage::testing::TempDir dir, keys;
  UUID tenant, pg, my;
  // Built in SetUp, once the database is there.
  std::optional<authifadapter::DatabaseStore> databases;
  std::optional<authifadapter::StorageTargetStore> targets;
  std::optional<pitr::WALSegmentStore> walStore;
  std::optional<mysqlpitr::MySQLBinlogStore> binlogStore;
  // As it stands by default, uploads are stored byte for byte; encrypt() is what changes that.
  storage::WritePolicy policy;
  bool policyFails = false;
};

// An upload must name a database that is bound to the calling agent and runs the engine of the
// file. A foreign or unbound database gets the same error as an unknown one, so the answer does
// not reveal that it exists.
TEST_F(ArchiveIngestTest, WhoseDatabaseAndWhichEngine) {
  const UUID elsewhere = database("billing", "postgresql", "agent-2");
  const UUID unbound = database("free", "mysql", "");
  struct Case {
    const char* what;
    const engineSide& side;
    UUID db;
    std::string agent;
    const Sentinel* refused;  // null: accepted
  };
  // The two paused databases are created while this table is being built. The accepted cases each
  // have a database of their own, so a count of one row can only come from the case itself.
  const Case cases[] = {
      {"unknown database", walSide, *UUID::random(), kAgent, &ErrDatabaseNotFound},
      {"unknown database", binlogSide, *UUID::random(), kAgent, &ErrDatabaseNotFound},
      {"another agent's database", walSide, elsewhere, kAgent, &ErrDatabaseNotFound},
      {"a database bound to none", binlogSide, unbound, kAgent, &ErrDatabaseNotFound},
      {"WAL of a MySQL database", walSide, my, kAgent, &ErrWrongEngine},
      {"a binlog of a PostgreSQL database", binlogSide, pg, kAgent, &ErrWrongEngine},
      // Archiving goes on while backups are paused: a file the archive
      // refuses now is lost to every later restore.
      {"WAL of a paused database", walSide, database("paused-pg", "postgresql", kAgent, "paused"), kAgent, nullptr},
      {"a binlog of a paused database", binlogSide, database("paused-my", "mysql", kAgent, "paused"), kAgent, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status st = put(c.side, c.side.first, sealedWAL('a'), c.db, c.agent);
    if (c.refused == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(rows(c.side, c.db), 1);
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(is(st.error(), *c.refused)) << st.error().message();
    EXPECT_EQ(rows(c.side, c.db), 0);
    // The path is built from the uploaded file's side and not from the database's engine, so the
    // two wrong-engine cases look where the misdirected file would have landed.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + c.side.key(tenant, c.db, c.side.first)));
  }
}

TEST_F(ArchiveIngestTest, ANameTwiceLateAndOutOfOrder) {
  for (auto [side, db] : engines()) {
    SCOPED_TRACE(side->engine);
    const engineSide& e = *side;
    // Out of order: the later file first.
    ASSERT_TRUE(put(e, e.second, sealedWAL('b'), db).ok());
    ASSERT_TRUE(put(e, e.first, sealedWAL('a'), db).ok());
    EXPECT_EQ(rows(e, db), 2);

    // Late: the retry of an upload whose answer was lost, the same bytes.
    const Status same = put(e, e.first, sealedWAL('a'), db);
    if (e.acceptsSameBytesAgain) {
      EXPECT_TRUE(same.ok()) << same.error().message();
    } else {
      ASSERT_FALSE(same.ok());
      EXPECT_TRUE(is(same.error(), ErrConflict)) << same.error().message();
    }
    // Other bytes under an archived name never replace what a restore
    // reads.
    const Status other = put(e, e.first, sealedWAL('z'), db);
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(is(other.error(), ErrConflict)) << other.error().message();
    EXPECT_EQ(stored(e, db, e.first), sealedWAL('a'));
    EXPECT_EQ(rows(e, db), 2);
  }
  // The WAL row of the first upload stays, with its archive time.
  auto row = walStore->ListSegments(ctx(), tenant, pg);
  ASSERT_TRUE(row.ok());
  // This segment was uploaded after its successor yet is listed first, so the list does not follow
  // the order of arrival.
  EXPECT_EQ((*row)[0].SegmentName, walSide.first);
}

// An index row is what makes a file archived. Bytes without a row must not block a retry, or one
// failed upload would occupy the name for good.
TEST_F(ArchiveIngestTest, WhatAFailedRecordingLeftIsReplaced) {
  for (auto [side, db] : engines()) {
    SCOPED_TRACE(side->engine);
    const engineSide& e = *side;
    const std::string file = dir.path() + "/" + e.key(tenant, db, e.first);
    // Bytes under the name without a row, and the key file of a sealed
    // upload beside them: neither is archived.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    writeFile(file, "partial");
    writeFile(file + ".kms.json", "{}");
    ASSERT_TRUE(put(e, e.first, sealedWAL('a'), db).ok());
    EXPECT_EQ(slurp(file), sealedWAL('a'));
    // This policy seals nothing, so a key file that stayed would describe the new plain bytes
    // wrongly.
    EXPECT_FALSE(std::filesystem::exists(file + ".kms.json"));

    // A key file alone, as a clean-up leaves it when it removed the file
    // but not its key file: plain bytes under the name must not read as
    // sealed.
    const std::string next = dir.path() + "/" + e.key(tenant, db, e.second);
    writeFile(next + ".kms.json", "{}");
    ASSERT_TRUE(put(e, e.second, sealedWAL('b'), db).ok());
    EXPECT_EQ(slurp(next), sealedWAL('b'));
    EXPECT_FALSE(std::filesystem::exists(next + ".kms.json"));
  }
}

// The same once the target seals what it stores: a sealed upload replaces
// plain leftovers and sealed ones alike, at its first attempt.
TEST_F(ArchiveIngestTest, WhatAFailedRecordingLeftIsReplacedBySealedBytes) {
  // Set before the loop, so the uploads of both engines are sealed and only the leftovers are
  // plain.
  encrypt();
  for (auto [side, db] : engines()) {
    SCOPED_TRACE(side->engine);
    const engineSide& e = *side;
    struct Leftover {
      const std::string& name;
      bool keyFile;
    };
    // Each leftover lies under a name of its own, so both uploads are the first for their name and
    // neither profits from what the other cleaned up.
    for (const Leftover& left : {Leftover{e.first, false}, Leftover{e.second, true}}) {
      SCOPED_TRACE(left.keyFile ? "file and key file" : "plain file");
      const std::string file = dir.path() + "/" + e.key(tenant, db, left.name);
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      writeFile(file, "partial");
      if (left.keyFile) writeFile(file + ".kms.json", "{}");
      const Status st = put(e, left.name, sealedWAL('s'), db);
      ASSERT_TRUE(st.ok()) << st.error().message();
      // The sealed bytes cannot be predicted here, so the checks only show that the leftover
      // contents are gone.
      EXPECT_NE(slurp(file), "partial");
      EXPECT_NE(slurp(file + ".kms.json"), "{}");
    }
    EXPECT_EQ(rows(e, db), 2);
  }
}

// Each case breaks one thing, uploads once and expects the matching error, no row and no file. The
// cases of an engine share one database and one name, so whatever a case left behind would also
// fail the ones after it.
TEST_F(ArchiveIngestTest, RefusalsLeaveNothing) {
  struct Case {
    const char* what;
    const engineSide& side;
    std::function<void()> arrange;
    std::string body;
    int64_t declared;  // -2: the body's length
    const Sentinel* refused;
  };
  // One byte past the limit, the smallest body that has to be refused for its size.
  const std::string over(kWALUploadLimit + 1, 'x');
  // Where a too large length is declared the body is a single byte, so the refusal can only come
  // from the declaration; the undeclared case has to be noticed while reading. "short" is five
  // bytes without a stream magic, so refuseWALBody compares it with the segment size and answers
  // 400, which reaches the test as ErrRefused. A 413 would be ErrTooLarge.
  const Case cases[] = {
      {"an empty WAL file", walSide, [] {}, "", -2, &ErrRefused},
      {"a plain WAL segment shorter than a segment", walSide, [] {}, "short", -2, &ErrRefused},
      {"a WAL body past the limit, undeclared", walSide, [] {}, over, -1, &ErrTooLarge},
      {"a WAL body past the limit, declared", walSide, [] {}, "x", kWALUploadLimit + 1, &ErrTooLarge},
      {"a binlog declared past the limit", binlogSide, [] {}, "x", kBinlogUploadLimit + 1, &ErrTooLarge},
      {"no write policy", walSide, [this] { policyFails = true; }, sealedWAL('a'), -2, &ErrWritePolicy},
      {"no write policy", binlogSide, [this] { policyFails = true; }, "abc", -2, &ErrWritePolicy},
      {"no target", walSide, [this] { exec("UPDATE storage_targets SET active = false WHERE tenant_id = $1", tenant); },
       sealedWAL('a'), -2, &ErrNoTarget},
      {"a target without a path", binlogSide,
       [this] { exec("UPDATE storage_targets SET path = '' WHERE tenant_id = $1", tenant); }, "abc", -2,
       &ErrTargetIncomplete},
      {"an S3 target without a bucket", walSide,
       [this] { exec("UPDATE storage_targets SET kind = 's3', s3_bucket = '' WHERE tenant_id = $1", tenant); },
       sealedWAL('a'), -2, &ErrTargetIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + c.side.engine + ")");
    // Earlier cases may have changed the target row or the policy flag. Both are put back before
    // `arrange` runs, so that each case has only its own defect.
    exec("UPDATE storage_targets SET kind = 'local', path = $2, active = true WHERE tenant_id = $1", tenant,
         dir.path());
    policyFails = false;
    c.arrange();
    const UUID db = c.side.engine == "postgresql" ? pg : my;
    const Status st = put(c.side, c.side.first, c.body, db, kAgent, c.declared);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(is(st.error(), *c.refused)) << st.error().message();
    EXPECT_EQ(rows(c.side, db), 0);
    // The whole target is listed and not just the final name, so a temporary file left from a body
    // that was partly received fails the case too.
    EXPECT_EQ(filesBelow(dir.path()), std::vector<std::string>{});
  }
}

// A sealed file can be read only with the provider that sealed it, so each engine's index must
// return that provider for the stored name.
TEST_F(ArchiveIngestTest, SealedFilesNameTheirProvider) {
  encrypt();
  for (auto [side, db] : engines()) {
    SCOPED_TRACE(side->engine);
    ASSERT_TRUE(put(*side, side->first, sealedWAL('p'), db).ok());
    const std::string file = dir.path() + "/" + side->key(tenant, db, side->first);
    EXPECT_NE(slurp(file), sealedWAL('p'));
    // The key file beside the object is what marks it as sealed in a directory target.
    EXPECT_TRUE(std::filesystem::exists(file + ".kms.json"));
  }
  auto wal = walStore->Sealer(ctx(), tenant, pg, walSide.first);
  ASSERT_TRUE(wal.ok()) << wal.error().message();
  EXPECT_EQ(wal->Provider, "local");
  auto binlog = binlogStore->Sealer(ctx(), tenant, my, binlogSide.first);
  ASSERT_TRUE(binlog.ok()) << binlog.error().message();
  EXPECT_EQ(binlog->Provider, "local");
}

TEST_F(ArchiveIngestTest, S3TakesEachNameOnce) {
  test::S3StandIn s3;
  // The tenant's existing target is turned into an S3 one by an update, so it remains the single
  // active target. Its path is emptied because the bucket takes its place.
  exec(
      "UPDATE storage_targets SET kind = 's3', path = '', s3_endpoint = $2, s3_bucket = $3, s3_access_key = 'AK', "
      "s3_secret_key = 'SK', s3_use_ssl = false WHERE tenant_id = $1",
      tenant, s3.endpoint(), s3.bucket());
  for (auto [side, db] : engines()) {
    SCOPED_TRACE(side->engine);
    const engineSide& e = *side;
    ASSERT_TRUE(put(e, e.first, sealedWAL('a'), db).ok());
    // Unknown length: the binlog streams, the WAL file is spooled first.
    ASSERT_TRUE(put(e, e.second, sealedWAL('b'), db, kAgent, -1).ok());
    const Status other = put(e, e.first, sealedWAL('z'), db);
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(is(other.error(), ErrConflict));
    // The refused upload must have left the first object alone, which the error by itself does not
    // show.
    EXPECT_EQ(s3.object(e.key(tenant, db, e.first)), sealedWAL('a'));
    EXPECT_EQ(s3.object(e.key(tenant, db, e.second)), sealedWAL('b'));
    EXPECT_EQ(rows(e, db), 2);
  }
  // The binlog's size is what was read when the agent declared none.
  auto row = binlogStore->Find(ctx(), tenant, my, binlogSide.second);
  ASSERT_TRUE(row.ok() && *row);
  // That is 6 bytes of magic and 4000 of filling, 4006 in all, for an upload that declared no
  // length.
  EXPECT_EQ((*row)->SizeBytes, static_cast<int64_t>(sealedWAL('b').size()));
}

// The base-backup jobs of both engines through their drivers.
class BasebackupIngestTest : public ArchiveIngestTest {
 protected:
  // The base SetUp must come first: the job stores need the pool, and the ingest is given the
  // database and target stores that it creates.
  void SetUp() override {
    ArchiveIngestTest::SetUp();
    if (HasFatalFailure()) return;
    pgJobs.emplace(pitr::BasebackupStore(pool()));
    // The MySQL driver is handed its key layout as a function, tenant first, then database, then
    // job, so every job has an artifact path of its own.
    myJobs.emplace(mysqlpitr::MySQLBasebackupStore(pool()), [](const UUID& t, const UUID& d, const UUID& j) {
      return t.str() + "/mysql/basebackups/" + d.str() + "/" + j.str();
    });
    basebackups.emplace(*databases, *targets, [] { return platform::http::OutboundGuard(); });
  }

  // One engine: its queue, a report of a success of `size` bytes or of a
  // failure, and one whose success no job could be completed with.
  struct engine {
    std::string name;
    const BasebackupJobs* jobs;
    UUID db;
    // Reports are made through factories that return the base type, so one test body serves both
    // engines without knowing their report fields.
    std::function<std::unique_ptr<BasebackupReport>(bool success, int64_t size)> report;
    std::function<std::unique_ptr<BasebackupReport>()> implausible;
    std::function<Status(const UUID& job)> claim;
    std::string failedStatus;  // after a failure report
  };
  // Hides the base fixture's function of the same name, so tests of this class iterate over job
  // drivers and not over upload sides. The entries point into the fixture's optionals and must not
  // outlive it.
  std::vector<engine> engines() {
    // 64 hex digits, the length of a SHA-256 in text form. The lambdas copy the string because
    // they are called after this function has returned.
    const std::string sum(64, 'a');
    return {
        {"postgresql", &*pgJobs, pg,
         [this, sum](bool ok, int64_t size) -> std::unique_ptr<BasebackupReport> {
           return std::make_unique<PGBasebackupReport>(*pgJobs, basebackupReport{.Status = ok ? "success" : "failed",
                                                                                 .SizeBytes = size,
                                                                                 .Checksum = ok ? sum : "",
                                                                                 .LSNStart = "0/2000028",
                                                                                 .LSNEnd = "0/2000138"});
         },
         [this]() -> std::unique_ptr<BasebackupReport> {
           // Claims success with a size but gives neither a checksum nor a log position.
           return std::make_unique<PGBasebackupReport>(*pgJobs, basebackupReport{.Status = "success", .SizeBytes = 5});
         },
         [this](const UUID& job) -> Status {
           // Claim takes no job id: it hands the agent a job from the queue. The EXPECT makes sure
           // it is the one the test started, since a different one would leave that job unclaimed.
           auto c = pgJobs->Claim(ctx(), tenant, kAgent, "");
           if (!c.ok()) return c.error();
           EXPECT_TRUE(*c && (*c)->ID == job);
           return Status();
         },
         "pending"},
        {"mysql", &*myJobs, my,
         [this, sum](bool ok, int64_t size) -> std::unique_ptr<BasebackupReport> {
           return std::make_unique<MySQLBasebackupReport>(
               *myJobs, mysqlBasebackupReport{.Status = ok ? "success" : "failed",
                                              .Checksum = ok ? sum : "",
                                              .GTIDExecuted = "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5",
                                              .BinlogFile = "mysql-bin.000003",
                                              .SizeBytes = size,
                                              .BinlogPos = 4});
         },
         [this]() -> std::unique_ptr<BasebackupReport> {
           return std::make_unique<MySQLBasebackupReport>(*myJobs,
                                                          mysqlBasebackupReport{.Status = "success", .SizeBytes = 5});
         },
         [this](const UUID& job) -> Status {
           auto c = myJobs->Claim(ctx(), tenant, kAgent, "");
           if (!c.ok()) return c.error();
           EXPECT_TRUE(*c && (*c)->ID == job);
           return Status();
         },
         "failed"},
    };
  }
  std::string artifactPath(const engine& e, const BasebackupJobState& job) {
    // The key comes from the driver and not from a layout repeated here, so the test writes its
    // artifact exactly where the driver says it belongs.
    return dir.path() + "/" + e.jobs->ArtifactKey(tenant, job);
  }
  std::string status(const engine& e, const UUID& job) {
    auto j = e.jobs->Get(ctx(), tenant, job);
    EXPECT_TRUE(j.ok()) << j.error().message();
    // An empty string equals no status the tests expect, so a failed lookup fails the caller's
    // comparison as well.
    return j.ok() ? j->Status : "";
  }

  std::optional<PGBasebackupJobs> pgJobs;
  std::optional<MySQLBasebackupJobs> myJobs;
  std::optional<BasebackupIngest> basebackups;
};

TEST_F(BasebackupIngestTest, AStartIsTheBoundAgentsAndOneAtATime) {
  // This is a PostgreSQL database, so in the MySQL round both its agent and its engine are wrong.
  // The expected error is still ErrDatabaseNotFound, which means that the binding is checked
  // before the engine.
  const UUID elsewhere = database("billing", "postgresql", "agent-2");
  for (const engine& e : engines()) {
    SCOPED_TRACE(e.name);
    const UUID other = e.name == "postgresql" ? my : pg;
    struct Case {
      const char* what;
      UUID db;
      const Sentinel* refused;
    } cases[] = {
        {"unknown database", *UUID::random(), &ErrDatabaseNotFound},
        {"another agent's database", elsewhere, &ErrDatabaseNotFound},
        {"the other engine's database", other, &ErrWrongEngine},
    };
    for (const Case& c : cases) {
      auto job = basebackups->Start(ctx(), *e.jobs, tenant, kAgent, c.db);
      ASSERT_FALSE(job.ok()) << c.what;
      EXPECT_TRUE(is(job.error(), *c.refused)) << c.what << ": " << job.error().message();
    }
    auto first = basebackups->Start(ctx(), *e.jobs, tenant, kAgent, e.db);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->DatabaseID, e.db);
    // The first job has not even been claimed yet; an open job is enough to refuse another start
    // for the same database.
    auto second = basebackups->Start(ctx(), *e.jobs, tenant, kAgent, e.db);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(is(second.error(), ErrBasebackupBusy)) << second.error().message();
  }
}

// Walks one job through its states in order. Each refused report must leave the job as it was,
// because the next step relies on it.
TEST_F(BasebackupIngestTest, ASuccessIsRecordedOnlyWithItsArtifact) {
  for (const engine& e : engines()) {
    SCOPED_TRACE(e.name);
    auto job = basebackups->Start(ctx(), *e.jobs, tenant, kAgent, e.db);
    ASSERT_TRUE(job.ok()) << job.error().message();
    auto complete = [&](const BasebackupReport& r, std::string_view agent = kAgent) {
      return basebackups->Complete(ctx(), *e.jobs, tenant, agent, job->ID, r);
    };
    auto refusedWith = [](const Result<std::string>& got, const Sentinel& want) {
      return !got.ok() && is(got.error(), want);
    };
    // Not yet claimed: nobody reports on it.
    EXPECT_TRUE(refusedWith(complete(*e.report(true, 7)), ErrJobNotClaimed));
    ASSERT_TRUE(e.claim(job->ID).ok());
    // The job is claimed by now, but by kAgent. Another agent gets the same refusal as if nobody
    // had claimed it.
    EXPECT_TRUE(refusedWith(complete(*e.report(true, 7), "agent-2"), ErrJobNotClaimed));
    // There is no artifact yet either, so getting ErrReportRefused shows that the report's own
    // contents are judged before storage is looked at.
    EXPECT_TRUE(refusedWith(complete(*e.implausible()), ErrReportRefused));
    // No artifact, then one of another size.
    EXPECT_TRUE(refusedWith(complete(*e.report(true, 7)), ErrArtifactMissing));
    std::filesystem::create_directories(std::filesystem::path(artifactPath(e, *job)).parent_path());
    // Six bytes are stored while the report says seven.
    writeFile(artifactPath(e, *job), "123456");
    EXPECT_TRUE(refusedWith(complete(*e.report(true, 7)), ErrArtifactMissing));
    // The refusals have not closed the job, so the agent can still deliver the artifact and report
    // again.
    EXPECT_EQ(status(e, job->ID), "uploading");
    // Sealed at rest it is stored larger than it came: it only has to be
    // there.
    writeFile(artifactPath(e, *job) + ".kms.json", "{}");
    auto done = complete(*e.report(true, 7));
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(*done, "uploaded");
    // Reported once: a second report finds it no longer uploading.
    EXPECT_TRUE(refusedWith(complete(*e.report(true, 7)), ErrJobNotClaimed));
  }
}

TEST_F(BasebackupIngestTest, AFailureNeedsNoArtifact) {
  for (const engine& e : engines()) {
    SCOPED_TRACE(e.name);
    auto job = basebackups->Start(ctx(), *e.jobs, tenant, kAgent, e.db);
    ASSERT_TRUE(job.ok()) << job.error().message();
    ASSERT_TRUE(e.claim(job->ID).ok());
    // With no active target any look at storage would have to fail, so a successful Complete shows
    // that a failure report does without one.
    exec("UPDATE storage_targets SET active = false WHERE tenant_id = $1", tenant);
    auto done = basebackups->Complete(ctx(), *e.jobs, tenant, kAgent, job->ID, *e.report(false, 0));
    ASSERT_TRUE(done.ok()) << done.error().message();
    // The engines differ here: the PostgreSQL job goes back to "pending", while the MySQL job ends
    // as "failed".
    EXPECT_EQ(*done, e.failedStatus);
    // Both engines use the same target row, so it is made active again for the next round.
    exec("UPDATE storage_targets SET active = true WHERE tenant_id = $1", tenant);
  }
}

}  // namespace
}  // namespace pellomar::archiveingest
