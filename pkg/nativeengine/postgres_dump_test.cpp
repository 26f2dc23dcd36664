// The PostgreSQL dump against the test server: what it writes replays into
// an empty database with the same rows, whatever the copy's parallelism.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/platform/pg/config.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/proc/proc.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/native_engine.hpp"
#include "pkg/nativeengine/postgres_backup_testing.hpp"
#include "pkg/nativeengine/postgres_dump_testing.hpp"
#include "test/support/pg_fixture.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace pg = platform::pg;

// Cuts from the marker up to, not including, the line feed after it, so dumps made at different
// moments compare equal. Only the first match goes, and a text without the marker comes back
// unchanged.
std::string withoutHeaderTime(std::string dump) {
  const auto at = dump.find("-- Generated on: ");
  if (at != std::string::npos) dump.erase(at, dump.find('\n', at) - at);
  return dump;
}

// Each table's own rows (not its children's): count and digest.
std::string tableDigest(pg::Pool& pool, const std::string& qualified) {
  // The count and the md5 arrive as one text, such as 3000 followed by a digest. A partitioned
  // parent holds no rows of its own, so its count is 0 and its leaves are compared under their own
  // names.
  auto r = pool.query(Context::background(), roundtrip::tableDigestSQL(qualified));
  if (!r.ok()) return "error: " + r.error().message();
  return *r->get<std::string>(0, 0);
}

// Adds to the shared fixture a helper that runs seed SQL on the source database and shows the
// statement when it fails.
class PostgresDump : public test::PgTest {
 protected:
  // ASSERT_TRUE returns from this helper alone: the calling test is marked failed but goes on with
  // its next line.
  void exec(const std::string& sql) { ASSERT_TRUE(pool().exec(ctx(), sql).ok()) << sql; }
};

// Every user table (extensions' own left out) and every sequence, identity
// ones too, of the database as quoted qualified names.
constexpr const char* kUserRelationsSQL = R"(
SELECT pg_catalog.format('%I.%I', n.nspname, c.relname)
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind = $1 AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname !~ '^pg_toast'
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e WHERE e.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                  AND e.objid = c.oid AND e.deptype = 'e')
ORDER BY 1)";

// Lists relations of one relkind: r gives ordinary tables and leaves, S sequences. Partitioned
// parents have relkind p and are not among the tables. The query sorts the names, so lists from
// two databases compare directly. After a failed query the list is empty and the test already
// marked failed.
std::vector<std::string> userRelations(pg::Pool& pool, const char* relkind) {
  std::vector<std::string> out;
  auto rows = pool.query(Context::background(), kUserRelationsSQL, relkind);
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  if (!rows.ok()) return out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(*rows->get<std::string>(i, 0));
  return out;
}

// Dumps one seeded database twice, replays the first dump with psql into an empty database, then
// compares rows, schema text, sequences and inheritance between source and copy.
TEST_F(PostgresDump, ReplaysWithEqualRowsAndParallelEqualsSequential) {
  test::TempDir tmp;
  const std::string pwned = tmp / "pwned";
  // One seeded table name contains a line feed followed by a psql command that would create the
  // file at this path.
  exec(roundtrip::roundTripSeedSQL(pwned));
  // The object kinds beside tables, from the shared fixture; its foreign
  // server needs the wrapper's extension on the server.
  const bool withFixture = pool().exec(ctx(), "CREATE EXTENSION postgres_fdw").ok();
  if (withFixture) {
    exec(test::slurp(PELLOMAR_NATIVE_PG_FIXTURE));
  } else {
    // ADD_FAILURE marks the test failed without ending it, so the seed tables still go through the
    // whole round trip.
    ADD_FAILURE() << "postgres_fdw cannot be created on the test server; the object fixture is left out";
  }

  std::string dumps[2];
  // The parallel dump comes first and lands in dumps[0], which is the one examined and replayed
  // below.
  const int parallelism[2] = {4, 1};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(parallelism[i]);
    platform::io::StringWriter out;
    auto r = Backup(ctx(), testing::backupOptionsFor(db().url(), out, parallelism[i], tmp / "spool"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->DatabaseType, "postgresql");
    EXPECT_EQ(r->EngineUsed, "PostgreSQL Native Engine");
    EXPECT_TRUE(r->DatabaseVersion.starts_with("PostgreSQL 1")) << r->DatabaseVersion;
    EXPECT_EQ(r->Format, "sql");
    EXPECT_GT(r->BytesProcessed, 0);
    dumps[i] = out.str();
  }
  // Comparing inside EXPECT_TRUE keeps a failure to one short message; EXPECT_EQ would print both
  // whole dumps.
  EXPECT_TRUE(withoutHeaderTime(dumps[0]) == withoutHeaderTime(dumps[1])) << "parallel and sequential differ";
  const std::string& dump = dumps[0];
  EXPECT_TRUE(dump.starts_with("--\n-- PostgreSQL database dump (pellomar native engine)\n-- Generated on: "));
  EXPECT_TRUE(dump.ends_with("\n--\n-- PostgreSQL database dump complete\n--\n"));
  // An empty table keeps its comment line but gets no COPY block, as the next check shows.
  EXPECT_NE(dump.find("\n--\n-- Data for table \"public\".\"empty_one\"\n--\n\n"), std::string::npos);
  EXPECT_EQ(dump.find("COPY \"public\".\"empty_one\""), std::string::npos);
  // The table has two rows and no columns, so each row is an empty line: two line feeds stand
  // between the COPY line and the closing backslash-dot.
  EXPECT_NE(dump.find("\nCOPY \"public\".\"nocols\" FROM stdin;\n\n\n\\.\n\n"), std::string::npos);
  // Within quoted identifiers the line feed stays (psql reads it as part
  // of the name); in the comment line it would end the comment.
  EXPECT_NE(dump.find("-- Data for table \"public\".\"x \\! touch "), std::string::npos);
  // The spool files must be gone while their directory stays: is_empty throws for a path that does
  // not exist.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "spool"));

  const std::string file = tmp / "dump.sql";
  test::writeFile(file, dump);
  auto restored = test::TestDatabase::create();
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  // ON_ERROR_STOP=1 makes psql stop with a failing exit status at the first bad statement; without
  // it psql would carry on and the replay could look successful. The -X flag keeps a local psqlrc
  // from changing the session.
  Status replay = platform::proc::run(
      ctx(), {.argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", (*restored)->url(), "-f", file},
              .dir = tmp.path(),
              .stdout_mode = platform::proc::Stdio::Null});
  ASSERT_TRUE(replay.ok()) << replay.error().message();
  // The file would exist if the hostile table name had left its quotes or its comment line, since
  // psql would then have run the touch command.
  EXPECT_FALSE(std::filesystem::exists(pwned));

  // This list names the partitioned parents meas and meas_2024 too, which the relkind r list
  // further down leaves out.
  for (const std::string& q : roundtrip::roundTripTables(pwned)) {
    SCOPED_TRACE(q);
    EXPECT_EQ(tableDigest((*restored)->pool(), q), tableDigest(pool(), q));
  }
  const std::string before = testing::schemaOnlyDump(ctx(), db().url(), tmp / "before.sql");
  const std::string after = testing::schemaOnlyDump(ctx(), (*restored)->url(), tmp / "after.sql");
  // Two empty texts would compare equal, so the source's schema must be there before the
  // comparison means anything.
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(before == after) << "schema differs\n--- original\n" << before << "\n--- copy\n" << after;
  const std::vector<std::string> tables = userRelations(pool(), "r");
  EXPECT_EQ(userRelations((*restored)->pool(), "r"), tables);
  for (const std::string& q : tables) {
    SCOPED_TRACE(q);
    EXPECT_EQ(tableDigest((*restored)->pool(), q), tableDigest(pool(), q));
  }
  const std::vector<std::string> sequences = userRelations(pool(), "S");
  EXPECT_EQ(userRelations((*restored)->pool(), "S"), sequences);
  for (const std::string& q : sequences) {
    SCOPED_TRACE(q);
    // nextval also tells whether the current value was already handed out: with step 1, a sequence
    // at 5 gives 6 if it was and 5 if not. It advances the sequence on both sides, the source
    // included.
    const std::string next = "SELECT nextval(" + quotePGLiteral(q) + ")::text";
    auto want = pool().query_value<std::string>(ctx(), next);
    auto got = (*restored)->pool().query_value<std::string>(ctx(), next);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(*got, *want);
  }
  // Rows stay visible through their parents.
  auto viaParent = (*restored)->pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM public.p1");
  ASSERT_TRUE(viaParent.ok()) << viaParent.error().message();
  // p1 has one row of its own and child adds one, which makes 2; without the inheritance link the
  // count would be 1.
  EXPECT_EQ(*viaParent, 2);
}

// A writer that holds the dump at its n-th write until released.
class gateWriter final : public platform::io::Writer {
 public:
  explicit gateWriter(int at) : at_(at) {}
  Status write(std::string_view data) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Writes count from 1. The wait gives up the mutex, so open and out can take it while the dump
    // is held, and the predicate lets the write pass at once if the gate is already open. The held
    // data is appended only after release.
    if (++writes_ == at_) {
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    out_.append(data);
    return Status();
  }
  void awaitReached() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }

 private:
  // Guards every member below but at_, which is set once in the constructor; the dump's thread and
  // the test's thread both use them.
  std::mutex mu_;
  std::condition_variable cv_;
  int at_, writes_ = 0;
  bool reached_ = false, open_ = false;
  std::string out_;
};

// Holds a dump after it has locked its tables and shows that another session cannot truncate one
// of them, and that the dump still delivers the rows.
TEST_F(PostgresDump, ATruncateDuringTheDumpWaitsForItsLock) {
  exec("CREATE TABLE t (v int); INSERT INTO t SELECT generate_series(1, 100)");
  test::TempDir tmp;
  gateWriter w(2);  // the header is the first write; the locks are taken before the second
  // Starts as an error, is assigned on the dump's thread and read only after join, which orders
  // the two accesses.
  Result<BackupResult> result = Error("not run");
  std::thread dump([&] { result = Backup(ctx(), testing::backupOptionsFor(db().url(), w, 1, tmp.path())); });
  w.awaitReached();
  auto other = pg::Conn::connect(ctx(), db().url());
  ASSERT_TRUE(other.ok());
  // TRUNCATE needs an exclusive lock that conflicts even with a reader's. The timeout turns the
  // wait into an error after a second; without it the statement would wait for a dump that is
  // itself waiting for the gate.
  auto truncate = other->exec(ctx(), "SET lock_timeout = '1s'; TRUNCATE t");
  // The gate opens before the join, since the dump's thread is blocked in its write and could not
  // end otherwise.
  w.open();
  dump.join();
  ASSERT_FALSE(truncate.ok());
  // 55P03 is the server's lock_not_available, so a failure for another reason does not pass.
  EXPECT_EQ(pg::sqlstate(truncate.error()), "55P03") << truncate.error().message();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_NE(w.out().find("COPY \"public\".\"t\" (\"v\") FROM stdin;\n1\n2\n"), std::string::npos);
}

// Cancels a four-worker dump from inside its own output and checks the error, the spool directory
// and the server's session list.
TEST_F(PostgresDump, ACancelledParallelDumpLeavesNoSessionAndNoFile) {
  for (int i = 0; i < 4; ++i) {
    exec("CREATE TABLE big" + std::to_string(i) +
         " AS SELECT g AS id, repeat('x', 200) AS pad FROM generate_series(1, 20000) g");
  }
  test::TempDir tmp;
  auto [cctx, cancel] = ctx().with_cancel();
  class cancellingWriter final : public platform::io::Writer {
   public:
    explicit cancellingWriter(platform::base::Canceler& c) : c_(c) {}
    Status write(std::string_view data) override {
      // The write still reports success, so the dump's failure has to come from the cancelled
      // context and not from the writer.
      if (data.find("COPY ") != std::string_view::npos) c_.cancel();
      return Status();
    }

   private:
    platform::base::Canceler& c_;
  } w(cancel);
  auto r = Backup(cctx, testing::backupOptionsFor(db().url(), w, 4, tmp.path()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrBackupFailed));
  EXPECT_EQ(r.error().message(), "nativeengine: backup failed: backup canceled: context canceled");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // Every engine connection, the snapshot's among them, ends with the call;
  // the server notices a closed session a moment later.
  int64_t left = -1;
  // Polls up to 500 times with 10 ms pauses, about 5 s besides the queries. Starting at -1 forces
  // at least one query, so 0 is always a measured count. The query leaves out only its own
  // session; another one of the fixture's pool would be counted.
  for (int i = 0; i < 500 && left != 0; ++i) {
    auto n = pool().query_value<int64_t>(
        ctx(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
    ASSERT_TRUE(n.ok());
    left = *n;
    if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(left, 0);
}

// The dump connects as a plain role with SELECT rights, for which the policy hides the rows of
// other owners. A filtered copy would look complete while lacking rows, so an error is expected.
TEST_F(PostgresDump, ARowSecurityPolicyFailsTheDumpInsteadOfThinningIt) {
  auto role = db().create_role();
  ASSERT_TRUE(role.ok()) << role.error().message();
  exec(
      "CREATE TABLE secret (owner text, v int); INSERT INTO secret VALUES ('someone', 1), ('else', 2);"
      "ALTER TABLE secret ENABLE ROW LEVEL SECURITY;"
      "CREATE POLICY mine ON secret USING (owner = current_user);"
      "GRANT SELECT ON secret TO " +
      role->name);
  test::TempDir tmp;
  platform::io::StringWriter out;
  auto r = Backup(ctx(), testing::backupOptionsFor(role->url, out, 1, tmp.path()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrBackupFailed));
  EXPECT_NE(r.error().message().find("backup completed with 1 table error(s); first: secret: "), std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find("row-level security"), std::string::npos) << r.error().message();
}

TEST_F(PostgresDump, ASharedTempDirIsRefused) {
  exec("CREATE TABLE a (v int); CREATE TABLE b (v int); INSERT INTO a VALUES (1); INSERT INTO b VALUES (2)");
  test::TempDir tmp;
  // Sets the mode outright, whatever the umask made of the directory at its creation.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  platform::io::StringWriter out;
  auto r = Backup(ctx(), testing::backupOptionsFor(db().url(), out, 2, tmp.path()));
  // The private check tightens a directory of the agent's own; one of
  // another user (such as /tmp) cannot be and is refused.
  ASSERT_TRUE(r.ok()) << r.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Root may change the mode of /tmp, so for root the check could succeed and tighten the host's
  // shared directory; the case runs for other users only.
  if (::geteuid() != 0) {
    auto shared = Backup(ctx(), testing::backupOptionsFor(db().url(), out, 2, "/tmp"));
    ASSERT_FALSE(shared.ok());
    EXPECT_EQ(shared.error().message(),
              "nativeengine: backup failed: native PostgreSQL backup temp dir /tmp is not private");
  }
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
