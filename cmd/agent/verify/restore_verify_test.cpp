/*
 * Checks the parts of the restore verification that work on text, files and settings alone, with
 * no database server behind them. Captured pg_restore outputs go to the failure reader directly
 * and, in their verbose form, through the progress filter first, so that the two are proven
 * together as a real run would use them. The ids the reader finds are what the list cutter takes,
 * which is checked on a short archive listing. Further on, the report is built and parsed back, a
 * sealed stream is decrypted to a file, and the worker count is worked out for several settings.
 * The tests share only constant texts and one helper, so they can run in any order.
 */
#include "cmd/agent/verify/restore_verify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "internal/crypto/key_handling.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/wire/proofs.hpp"

namespace pellomar::agent::verify {
namespace {

// Takes the known output apart and varies one thing at a time. The error, its command and a
// closing count of 1 must each be there exactly once; their order, blanks around them and the two
// TOC context lines make no difference, and a line of any other kind ends the tolerance.
TEST(ClassifyPostgresRestoreCompatibilityWarning, ToleratesExactlyTheOneUnknownSetting) {
  // The pieces are whole lines, each with its newline, so the cases can join them in any order
  // without two of them running together.
  const std::string err =
      "pg_restore: error: could not execute query: ERROR:  unrecognized configuration parameter "
      "\"transaction_timeout\"\n";
  const std::string cmd = "Command was: SET transaction_timeout = 0;\n";
  // Context only: the first case has these lines and the second does not, and both are tolerated.
  const std::string toc = "pg_restore: while PROCESSING TOC:\npg_restore: from TOC entry 1; 0 0 ENCODING\n";
  const std::string one = "pg_restore: warning: errors ignored on restore: 1\n";
  struct Case {
    std::string name;
    std::string output;
    bool tolerated;
  };
  // The case with two ignored errors shows just one error and one command, but its closing line
  // counts 2. The output then does not account for everything that failed, so the count has to
  // refuse it even though each visible line is a known one.
  const Case cases[] = {
      {"the known failure", toc + err + cmd + "\n" + one, true},
      {"in another order with blanks", "  " + one + err + "  " + cmd, true},
      {"two ignored errors", toc + err + cmd + "pg_restore: warning: errors ignored on restore: 2\n", false},
      {"the error twice", err + err + cmd + one, false},
      {"another command", err + "Command was: SET lock_timeout = 0;\n" + one, false},
      {"the command twice", err + cmd + cmd + one, false},
      {"another line", err + cmd + one + "pg_restore: error: relation \"x\" does not exist\n", false},
      {"no command line", err + one, false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    auto got = classifyPostgresRestoreCompatibilityWarning(c.output);
    EXPECT_EQ(got.has_value(), c.tolerated) << c.name;
    // A tolerated case that came back empty has already failed the expectation above; this guard
    // keeps the test from reading an empty optional. The text is compared whole because it is the
    // warning handed on to the caller.
    if (got) {
      EXPECT_EQ(*got,
                "pg_restore compatibility warning ignored: unrecognized configuration parameter "
                "\"transaction_timeout\"");
    }
  }
}

// Outputs of pg_restore --jobs 4 --verbose (15.18) restoring an archive of
// a two-level partition tree with a plain index and a foreign key to it.
constexpr std::string_view kOneDeadlock =
    "pg_restore: while PROCESSING TOC:\n"
    "pg_restore: from TOC entry 3239; 0 0 INDEX ATTACH hp_0_lo_v_idx postgres\n"
    "pg_restore: error: could not execute query: ERROR:  deadlock detected\n"
    "DETAIL:  Process 25142 waits for AccessExclusiveLock on relation 44983 of database 44981; blocked by process "
    "25137.\n"
    "Process 25137 waits for AccessShareLock on relation 45031 of database 44981; blocked by process 25142.\n"
    "HINT:  See server log for query details.\n"
    "Command was: ALTER INDEX shapes.hp_0_v_idx ATTACH PARTITION shapes.hp_0_lo_v_idx;\n"
    "\n\n"
    "pg_restore: warning: errors ignored on restore: 2\n";
// Two workers, each with its own deadlock: each counts one and its own.
constexpr std::string_view kTwoWorkers =
    "pg_restore: while PROCESSING TOC:\n"
    "pg_restore: from TOC entry 3263; 0 0 INDEX ATTACH hp_1_1_v_idx postgres\n"
    "pg_restore: error: could not execute query: ERROR:  deadlock detected\n"
    "DETAIL:  Process 18349 waits for AccessExclusiveLock on relation 56825 of database 56823; blocked by process "
    "18350.\n"
    "Process 18350 waits for AccessShareLock on relation 56890 of database 56823; blocked by process 18351.\n"
    "Process 18351 waits for AccessExclusiveLock on relation 56873 of database 56823; blocked by process 18349.\n"
    "HINT:  See server log for query details.\n"
    "Command was: ALTER INDEX shapes.hp_1_v_idx ATTACH PARTITION shapes.hp_1_1_v_idx;\n"
    "\n\n"
    "pg_restore: while PROCESSING TOC:\n"
    "pg_restore: from TOC entry 3264; 2606 55519 FK CONSTRAINT hp_ref hp_ref_id_sub_fkey postgres\n"
    "pg_restore: error: could not execute query: ERROR:  deadlock detected\n"
    "DETAIL:  Process 18350 waits for AccessShareLock on relation 56890 of database 56823; blocked by process 18351.\n"
    "Process 18351 waits for AccessExclusiveLock on relation 56825 of database 56823; blocked by process 18350.\n"
    "HINT:  See server log for query details.\n"
    "CONTEXT:  SQL statement \"SELECT fk.\"id\", fk.\"sub\" FROM ONLY \"shapes\".\"hp_ref\" fk LEFT OUTER JOIN "
    "\"shapes\".\"hp\" pk ON ( pk.\"id\" OPERATOR(pg_catalog.=) fk.\"id\" AND pk.\"sub\" OPERATOR(pg_catalog.=) "
    "fk.\"sub\") WHERE pk.\"id\" IS NULL AND (fk.\"id\" IS NOT NULL AND fk.\"sub\" IS NOT NULL)\"\n"
    "Command was: ALTER TABLE ONLY shapes.hp_ref\n"
    "    ADD CONSTRAINT hp_ref_id_sub_fkey FOREIGN KEY (id, sub) REFERENCES shapes.hp(id, sub);\n"
    "\n\n"
    "pg_restore: warning: errors ignored on restore: 4\n";
// The foreign key checked before the key of the tree was complete.
constexpr std::string_view kKeyNotComplete =
    "pg_restore: while PROCESSING TOC:\n"
    "pg_restore: from TOC entry 3264; 2606 90024 FK CONSTRAINT hp_ref hp_ref_id_sub_fkey postgres\n"
    "pg_restore: error: could not execute query: ERROR:  there is no unique constraint matching given keys for "
    "referenced table \"hp\"\n"
    "Command was: ALTER TABLE ONLY shapes.hp_ref\n"
    "    ADD CONSTRAINT hp_ref_id_sub_fkey FOREIGN KEY (id, sub) REFERENCES shapes.hp(id, sub);\n"
    "\n\n"
    "pg_restore: warning: errors ignored on restore: 2\n";
// The leader's error (the schema was there) before two deadlocks, with a
// worker's progress pieces between them.
constexpr std::string_view kDeadlocksAndAnotherError =
    "pg_restore: while PROCESSING TOC:\n"
    "pg_restore: from TOC entry 6; 2615 55472 SCHEMA shapes postgres\n"
    "pg_restore: error: could not execute query: ERROR:  schema \"shapes\" already exists\n"
    "Command was: CREATE SCHEMA shapes;\n"
    "\n\n"
    "pg_restore: pg_restore:creating INDEX \"shapes.hp_1_1_v_idx\"\n"
    " creating INDEX \"shapes.hp_1_0_v_idx\"\n"
    "pg_restore: from TOC entry 3257; 0 0 INDEX ATTACH hp_0_1_v_idx postgres\n"
    "pg_restore: error: could not execute query: ERROR:  deadlock detected\n"
    "DETAIL:  Process 5993 waits for AccessExclusiveLock on relation 69195 of database 69193; blocked by process "
    "5997.\n"
    "Process 5997 waits for AccessShareLock on relation 69257 of database 69193; blocked by process 5993.\n"
    "HINT:  See server log for query details.\n"
    "Command was: ALTER INDEX shapes.hp_0_v_idx ATTACH PARTITION shapes.hp_0_1_v_idx;\n"
    "\n\n"
    "pg_restore: from TOC entry 3261; 0 0 INDEX ATTACH hp_1_0_v_idx postgres\n"
    "pg_restore: error: could not execute query: ERROR:  deadlock detected\n"
    "DETAIL:  Process 5995 waits for AccessExclusiveLock on relation 69195 of database 69193; blocked by process "
    "5997.\n"
    "Process 5997 waits for AccessShareLock on relation 69260 of database 69193; blocked by process 5995.\n"
    "HINT:  See server log for query details.\n"
    "Command was: ALTER INDEX shapes.hp_1_v_idx ATTACH PARTITION shapes.hp_1_0_v_idx;\n"
    "\n\n"
    "pg_restore: warning: errors ignored on restore: 5\n";
// The verbose output as it came, progress and all, the workers' pieces
// running into each other's lines.
constexpr std::string_view kVerboseInterleaved =
    "pg_restore: launching item 3238 CONSTRAINT hp_0_0 hp_0_0_pkey\n"
    "pg_restore: creating CONSTRAINT \"shapes.hp_0_0 hp_0_0_pkey\"\n"
    "pg_restore: pg_restore:finished item 3238 CONSTRAINT hp_0_0 hp_0_0_pkey\n"
    " pg_restore: processing data for table \"shapes.hp_1_1\"\n"
    "launching item 3254 INDEX ATTACH hp_0_0_pkey\n"
    "pg_restore: finished item 3244 CONSTRAINT hp_1 hp_1_pkey\n"
    "pg_restore: launching item 3263 INDEX ATTACH hp_1_1_v_idx\n"
    "pg_restore: launching item 3264 FK CONSTRAINT hp_ref hp_ref_id_sub_fkey\n"
    "pg_restore: creating INDEX ATTACH \"shapes.hp_1_1_v_idx\"\n"
    "pg_restore: creating FK CONSTRAINT \"shapes.hp_ref hp_ref_id_sub_fkey\"\n"
    "pg_restore: while PROCESSING TOC:\n"
    "pg_restore: from TOC entry 3263; 0 0 INDEX ATTACH hp_1_1_v_idx postgres\n"
    "pg_restore: error: could not execute query: ERROR:  deadlock detected\n"
    "DETAIL:  Process 17403 waits for AccessExclusiveLock on relation 56279 of database 56277; blocked by process "
    "17400.\n"
    "Process 17400 waits for AccessShareLock on relation 56344 of database 56277; blocked by process 17403.\n"
    "HINT:  See server log for query details.\n"
    "Command was: ALTER INDEX shapes.hp_1_v_idx ATTACH PARTITION shapes.hp_1_1_v_idx;\n"
    "\n\n"
    "pg_restore: finished item 3263 INDEX ATTACH hp_1_1_v_idx\n"
    "pg_restore: finished item 3264 FK CONSTRAINT hp_ref hp_ref_id_sub_fkey\n"
    "pg_restore: finished main parallel loop\n"
    "pg_restore: warning: errors ignored on restore: 2\n";

// Runs `in` through a new filter in pieces of `piece` bytes, the last one shorter where the length
// does not divide evenly. `piece` must be above 0, or the loop would never advance.
std::string throughProgressFilter(std::string_view in, size_t piece) {
  auto f = pgRestoreProgressFilter();
  platform::io::StringWriter out;
  // EXPECT and not ASSERT, here and below: a fatal assertion returns without a value, which a
  // function returning a string cannot do.
  for (size_t i = 0; i < in.size(); i += piece) EXPECT_TRUE(f->process(in.substr(i, piece), out).ok());
  // A line is only known to be progress or not once enough of it has arrived, so the end of the
  // input has to be announced before the output is read. With an empty input this is the one call
  // the filter gets.
  EXPECT_TRUE(f->finish(out).ok());
  return out.str();
}

// The closing count follows a rule: a worker's failed entry adds one plus that worker's errors so
// far. One deadlock therefore gives 1 + 1 = 2, and a deadlock in each of two workers gives 2 + 2 =
// 4. A reader that expected the count to equal the number of error lines would refuse these real
// outputs.
TEST(PgRestoreParallelOrder, TheEntriesAreThoseOfRunsWhoseEveryErrorIsOfTheOrder) {
  // The replaced text is 10 characters long, as is its replacement, so only the digit changes. A
  // single failed entry can count only 2, so a 5 means that errors happened which the output does
  // not show.
  const std::string oneAgain = std::string(kOneDeadlock).replace(kOneDeadlock.find("restore: 2"), 10, "restore: 5");
  // Starts at the error line, which cuts off the line with the TOC id. The deadlock is still
  // recognisable, but nothing says which entry would have to be applied again.
  const std::string noEntryLine = std::string(kOneDeadlock).substr(kOneDeadlock.find("pg_restore: error:"));
  // The same error, command and count that the compatibility check tolerates. It must not pass for
  // an order failure too, since applying entries again is no answer to an unknown setting.
  const std::string timeout =
      "pg_restore: error: could not execute query: ERROR:  unrecognized configuration parameter "
      "\"transaction_timeout\"\nCommand was: SET transaction_timeout = 0;\n"
      "pg_restore: warning: errors ignored on restore: 1\n";
  struct Case {
    const char* name;
    std::string output;
    // Empty means that the run cannot be repaired by applying entries again, which the caller has
    // to tell apart from a list of ids.
    std::optional<std::vector<int64_t>> entries;
  };
  // In the mixed case the first output loses its closing line and the second's count is raised to
  // 4, so that one count covers both failures: two workers with one error each, 2 + 2. In the case
  // with another error the count of 5 adds up as well, 1 for the schema and 2 for each deadlock,
  // so it is the schema error itself that must lead to the refusal. The doubled entry has two TOC
  // lines for one error, which breaks the pairing of errors and entries.
  const Case cases[] = {
      {"one deadlock", std::string(kOneDeadlock), std::vector<int64_t>{3239}},
      {"a deadlock in each of two workers", std::string(kTwoWorkers), std::vector<int64_t>{3263, 3264}},
      {"a key not yet complete", std::string(kKeyNotComplete), std::vector<int64_t>{3264}},
      {"a deadlock and a key not yet complete",
       std::string(kOneDeadlock.substr(0, kOneDeadlock.find("pg_restore: warning"))) +
           std::string(kKeyNotComplete).replace(kKeyNotComplete.find("restore: 2"), 10, "restore: 4"),
       std::vector<int64_t>{3239, 3264}},
      {"a key error of an entry that is no foreign key",
       std::string(kKeyNotComplete).replace(kKeyNotComplete.find("FK CONSTRAINT"), 13, "CONSTRAINT"), std::nullopt},
      {"deadlocks and another error", std::string(kDeadlocksAndAnotherError), std::nullopt},
      {"a count the deadlocks cannot make", oneAgain, std::nullopt},
      {"no count", std::string(kOneDeadlock.substr(0, kOneDeadlock.find("pg_restore: warning"))), std::nullopt},
      {"a deadlock without its entry", noEntryLine, std::nullopt},
      {"the entry twice", "pg_restore: from TOC entry 3239; 0 0 INDEX ATTACH x postgres\n" + std::string(kOneDeadlock),
       std::nullopt},
      {"another error only", timeout, std::nullopt},
      {"nothing", "", std::nullopt},
  };
  // Compares presence, values and order at once: the ids are expected in the order in which the
  // output names them.
  for (const Case& c : cases) {
    EXPECT_EQ(parallelOrderFailures(c.output), c.entries) << c.name;
  }

  // The progress goes, whatever pieces the output comes in; what a quiet
  // run prints and the failed entry's lines stay.
  for (size_t piece : {kVerboseInterleaved.size(), size_t{1}, size_t{13}}) {
    // The pieces are the whole text, single bytes and 13 bytes, so line ends and the words that
    // mark progress get cut at many places. A filter that judged a piece without remembering the
    // one before would fail on the last two.
    const std::string kept = throughProgressFilter(kVerboseInterleaved, piece);
    // What must stay is one unbroken stretch, from the first context line up to the first progress
    // line after the failure, and then the closing count. Everything ahead of it is progress,
    // including lines that two workers wrote into each other, such as a doubled prefix or a
    // "launching item" with no prefix at all.
    EXPECT_EQ(kept, std::string(kVerboseInterleaved.substr(kVerboseInterleaved.find("pg_restore: while"),
                                                           kVerboseInterleaved.find("pg_restore: finished item 3263") -
                                                               kVerboseInterleaved.find("pg_restore: while"))) +
                        "pg_restore: warning: errors ignored on restore: 2\n")
        << piece;
    // Follows from the comparison above when that holds; when it does not, these two say which
    // kind of progress line slipped through.
    EXPECT_EQ(kept.find("pg_restore: launching"), std::string::npos) << piece;
    EXPECT_EQ(kept.find("pg_restore: finished"), std::string::npos) << piece;
    // The filtered text must still satisfy the failure reader: entry 3263 failed once, and the
    // count of 2 fits that. Entry 3264 was also launched and finished, but no error names it, so
    // it is not in the result.
    EXPECT_EQ(parallelOrderFailures(kept), std::vector<int64_t>{3263}) << piece;
  }
  // This text has blank lines, an indented line and DETAIL, HINT and CONTEXT lines without the
  // program's prefix. A filter that kept only prefixed lines would lose them.
  EXPECT_EQ(throughProgressFilter(kTwoWorkers, 5), kTwoWorkers) << "a quiet run's lines pass unchanged";
}

TEST(PgRestoreParallelOrder, TheListOfTheEntriesKeepsTheArchivesOrder) {
  // pg_restore --list of that archive, in part.
  const std::string list =
      ";\n; Archive created at 2026-12-20 01:30:30 UTC\n;     dbname: v222\n;\n; Selected TOC Entries:\n;\n"
      "6; 2615 55472 SCHEMA - shapes postgres\n"
      "215; 1259 55473 TABLE shapes hp postgres\n"
      "3407; 0 55483 TABLE DATA shapes hp_0_0 postgres\n"
      "3232; 2606 55477 CONSTRAINT shapes hp hp_pkey postgres\n"
      "3257; 0 0 INDEX ATTACH shapes hp_0_1_v_idx postgres\n"
      "3252; 0 0 INDEX ATTACH shapes hp_0_pkey postgres\n"
      "3263; 0 0 INDEX ATTACH shapes hp_1_1_v_idx postgres\n"
      "3258; 0 0 INDEX ATTACH shapes hp_1_pkey postgres\n"
      "3264; 2606 55519 FK CONSTRAINT shapes hp_ref hp_ref_id_sub_fkey postgres\n";
  // The ids are given out of order on purpose, and 3257 and 3258 are not asked for. The result
  // follows the archive, which puts the foreign key 3264 after the attaches; in the order of the
  // ids given here it would be applied first, before the key it refers to is complete.
  auto picked = restoreListOfEntries(list, {3264, 3252, 3263});
  ASSERT_TRUE(picked.ok()) << picked.error().message();
  // Every attach comes along: two of them at once may have left the
  // tree's key invalid without failing.
  EXPECT_EQ(*picked,
            "3257; 0 0 INDEX ATTACH shapes hp_0_1_v_idx postgres\n"
            "3252; 0 0 INDEX ATTACH shapes hp_0_pkey postgres\n"
            "3263; 0 0 INDEX ATTACH shapes hp_1_1_v_idx postgres\n"
            "3258; 0 0 INDEX ATTACH shapes hp_1_pkey postgres\n"
            "3264; 2606 55519 FK CONSTRAINT shapes hp_ref hp_ref_id_sub_fkey postgres\n");
  // One entry that loads rows refuses the whole request, although 3263 beside it is fine. Its
  // table may already hold part of the rows, and loading them again could double them.
  EXPECT_FALSE(restoreListOfEntries(list, {3263, 3407}).ok()) << "rows are never loaded again";
  EXPECT_FALSE(restoreListOfEntries(list, {3263, 9999}).ok()) << "an entry the list lacks";
  // 326 is the beginning of both 3263 and 3264, so a search by prefix would pick two entries
  // nobody asked for.
  EXPECT_FALSE(restoreListOfEntries(list, {326}).ok()) << "ids match whole";
}

// A check that was not determined must leave its key out of the report, since false or 0 would
// tell the console that something was checked and failed.
TEST(RestoreTestReport, KeysOnlyWhenDetermined) {
  // DumpCompleteOK stays unset and RowsAsserted stays 0, and the expected object has a key for
  // neither.
  verifyResult pg;
  pg.ok = true;
  pg.details.ObjectCountOK = true;
  pg.details.RowCountOK = true;
  pg.details.SourceTableCount = 3;
  pg.details.RestoredTableCount = 3;
  const std::string report = "0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59", backup = "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";
  // Parsed before it is compared, so key order and spacing do not matter, while a key too many or
  // too few still fails.
  auto j = nlohmann::json::parse(restoreTestReport(pg, {"app", "postgres", std::nullopt}, backup, 1500, report));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"report_id":"0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59","success":true,
      "duration_ms":1500,"error":"","database_name":"app","backup_id":"5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f",
      "object_count_ok":true,"row_count_ok":true,"source_table_count":3,"restored_table_count":3})"));
  // The console's decoder reads it back whole.
  auto decoded =
      wire::decodeRestoreTestReport(restoreTestReport(pg, {"app", "postgres", std::nullopt}, backup, 1500, report));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->report_id, report);
  EXPECT_EQ(decoded->checks.row_count_ok, std::optional<bool>(true));
  // Absence survives the round trip: the console reads an undetermined check as having no value,
  // not as false.
  EXPECT_FALSE(decoded->checks.dump_complete_ok.has_value());

  verifyResult noKey;
  // A verification that ended before any check ran: only the message is set. The call below also
  // passes an empty backup id, and the expected object then has no backup_id key, whereas the
  // success above keeps its empty error text.
  noKey.message = "encryption key not configured; cannot verify stored (encrypted) backup";
  j = nlohmann::json::parse(restoreTestReport(noKey, {"shop", "mariadb", std::nullopt}, "", 2, report));
  EXPECT_EQ(
      j, nlohmann::json::parse(R"({"report_id":"0b7f6b2c-7d0e-4a4c-9b8e-6f1d2c3b4a59","success":false,"duration_ms":2,
      "error":"encryption key not configured; cannot verify stored (encrypted) backup","database_name":"shop"})"));
}

// Covers the way through and one failure for each of three stages: opening the input, starting the
// decryption and copying. The start of the message is what tells these stages apart.
TEST(DecryptToTemp, WholePlaintextOrANamedFailure) {
  link::testing::ScratchDir dir;
  auto a = link::testing::testAgent("http://127.0.0.1:9");
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  a->encryption = std::make_shared<const crypto::Encryption>(crypto::KMSSetup{}, key, crypto::StreamVersion::V3);
  std::string plain;
  // Each line is a different number, so a part that was lost, repeated or moved would show in the
  // comparison. The text comes to about 1.3 MB.
  for (int i = 0; i < 200000; ++i) plain += std::to_string(i) + "\n";
  platform::io::StringWriter sealed;
  {
    auto w = a->encryption->newEncryptWriter(sealed);
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_TRUE((*w)->write(plain).ok());
    // The stream has to be closed before `sealed` is read below, as the writer may hold back data
    // until then.
    ASSERT_TRUE((*w)->close().ok());
  }
  const std::string enc = dir.write("a.enc", sealed.str());
  const std::string out = dir.path() + "/a.sql";
  ASSERT_TRUE(decryptToTemp(*a, enc, out).ok());
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), plain);

  std::string cut = sealed.str();
  // Only the last 10 bytes go. The beginning is still good, so the decryption starts and the
  // damage shows during the copy, unlike the junk file, which is refused before any copying.
  cut.resize(cut.size() - 10);
  const std::pair<std::string, std::string> failures[] = {
      {dir.path() + "/missing.enc", "open encrypted temp: "},
      {dir.write("junk.enc", "not a stream at all, long enough to be read as one"), "new decrypt reader: "},
      {dir.write("cut.enc", cut), "decrypt copy: "},
  };
  for (const auto& [path, want] : failures) {
    const Status st = decryptToTemp(*a, path, dir.path() + "/x.sql");
    ASSERT_FALSE(st.ok()) << path;
    // rfind with position 0 can match only at the very start, so this is a prefix test. The cause
    // that follows the prefix is left open.
    EXPECT_EQ(st.error().message().rfind(want, 0), 0u) << st.error().message();
  }
  // The input is left as it was.
  std::ifstream again(enc, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), sealed.str());
}

}  // namespace
}  // namespace pellomar::agent::verify

namespace pellomar::agent::verify {
namespace {

// The parallel jobs in force above 1 decide, else the host's cores; a
// restore takes at most 8, a verification on the production server 2.
TEST(RestoreJobs, FollowTheJobsInForceOrTheCoresWithinTheirBounds) {
  // Read from the machine the test runs on, so the last case holds on any host: one online CPU
  // gives 1 and 1, sixteen give 8 and 2.
  const int cores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  struct Case {
    const char* name;
    int64_t backupWorkers;
    bool localSet;
    // No value means that nothing is applied to the console's store, which differs from a console
    // that sent a number.
    std::optional<int64_t> consoleJobs;
    int restore, verification;
  };
  // With 3 local workers a restore gets 3 and a verification min(3, 2) = 2; with 20 both bounds
  // apply, giving 8 and 2. In the third case the local value is 1 and not set locally, so the
  // console's 5 decides: 5 for a restore, 2 for a verification.
  const Case cases[] = {
      {"local workers", 3, true, std::nullopt, 3, 2},
      {"more than the bound", 20, true, std::nullopt, kRestoreJobsLimit, kVerificationJobsLimit},
      {"the console's parallel jobs", 1, false, 5, 5, 2},
      {"nothing above 1: the cores", 1, false, std::nullopt, std::min(cores, kRestoreJobsLimit),
       std::min(cores, kVerificationJobsLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent and a new store for each case, so that jobs applied from the console in one case
    // cannot decide the next.
    auto a = link::testing::testAgent("http://127.0.0.1:9");
    a->cfg.BackupWorkers = c.backupWorkers;
    a->localBackupWorkersSet = c.localSet;
    a->consoleConfig = std::make_shared<link::consoleConfigStore>();
    if (c.consoleJobs) {
      link::consoleConfig cfg;
      cfg.parallel_jobs = *c.consoleJobs;
      a->consoleConfig->apply(cfg);
    }
    // Both purposes are asked of the same agent, so a difference between the two results can come
    // only from the purpose's own bound.
    EXPECT_EQ(restoreJobs(*a, restorePurpose::restore), c.restore);
    EXPECT_EQ(restoreJobs(*a, restorePurpose::verification), c.verification);
  }
}

}  // namespace
}  // namespace pellomar::agent::verify
