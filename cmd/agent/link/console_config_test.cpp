/*
 * Checks how the agent treats the settings a console sends: what validation mends, whether the
 * console's or the agent's own value wins, which compressor gets built and which file extension a
 * backup receives. The first test calls validateConsoleConfig directly; the later ones go through
 * consoleConfigStore::apply and read back the effective values, so they cover validation and
 * fallback together. Several tests are tables whose loop names the failing row through
 * SCOPED_TRACE. Each row builds its own store or configuration, so rows cannot influence one
 * another.
 */
#include "cmd/agent/link/console_config.hpp"

#include <gtest/gtest.h>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/io/io_testing.hpp"

namespace pellomar::agent::link {
namespace {

TEST(ValidateConsoleConfig, MendsEachInvalidFieldAndKeepsTheRest) {
  struct Case {
    const char* what;
    consoleConfig in;
    consoleConfig want;
    // The exact lines expected, in order; an empty list means validation must stay silent for that
    // row.
    std::vector<std::string> logs;
  };
  // Arguments follow the field order profile, cores, parallel_jobs, compression,
  // compression_level. The archive switch and the PITR targets keep their defaults here and are
  // filled in by the loop below.
  auto cfg = [](std::string profile, int64_t cores, int64_t jobs, std::string comp, int64_t level) {
    consoleConfig c;
    c.profile = std::move(profile);
    c.cores = cores;
    c.parallel_jobs = jobs;
    c.compression = std::move(comp);
    c.compression_level = level;
    return c;
  };
  const Case cases[] = {
      {"all valid", cfg("turbo", 256, 3, "gzip", 9), cfg("turbo", 256, 3, "gzip", 9), {}},
      {"empty is valid", cfg("", 0, 0, "", 0), cfg("", 0, 0, "", 0), {}},
      {"other valid values", cfg("performance", 1, 0, "none", 1), cfg("performance", 1, 0, "none", 1), {}},
      {"balanced and zstd", cfg("balanced", 8, 100, "zstd", 3), cfg("balanced", 8, 100, "zstd", 3), {}},
      {"profile compared exactly",
       cfg("Turbo", 4, 2, "zstd", 3),
       cfg("", 4, 2, "zstd", 3),
       {R"(console-config: ignoring invalid profile "Turbo")"}},
      {"cores above 256",
       cfg("", 257, 0, "", 0),
       cfg("", 0, 0, "", 0),
       {"console-config: ignoring invalid cores 257 (must be 0-256)"}},
      {"negative cores",
       cfg("", -1, 0, "", 0),
       cfg("", 0, 0, "", 0),
       {"console-config: ignoring invalid cores -1 (must be 0-256)"}},
      {"negative parallel jobs",
       cfg("", 0, -2, "", 0),
       cfg("", 0, 0, "", 0),
       {"console-config: ignoring invalid parallel_jobs -2 (must be >= 0)"}},
      {"lz4 becomes zstd",
       cfg("", 0, 0, "lz4", 0),
       cfg("", 0, 0, "zstd", 0),
       {"console-config: lz4 compression not supported, falling back to zstd"}},
      {"LZ4 in capitals is invalid",
       cfg("", 0, 0, "LZ4", 0),
       cfg("", 0, 0, "", 0),
       {R"(console-config: ignoring invalid compression "LZ4")"}},
      {"unknown compression",
       cfg("", 0, 0, "brotli", 0),
       cfg("", 0, 0, "", 0),
       {R"(console-config: ignoring invalid compression "brotli")"}},
      {"level 10",
       cfg("", 0, 0, "gzip", 10),
       cfg("", 0, 0, "gzip", 0),
       {"console-config: ignoring invalid compression_level 10 (must be 0-9)"}},
      {"level -1",
       cfg("", 0, 0, "gzip", -1),
       cfg("", 0, 0, "gzip", 0),
       {"console-config: ignoring invalid compression_level -1 (must be 0-9)"}},
      {"every field wrong, in field order",
       cfg("fast", 300, -1, "xz", 12),
       cfg("", 0, 0, "", 0),
       {R"(console-config: ignoring invalid profile "fast")",
        "console-config: ignoring invalid cores 300 (must be 0-256)",
        "console-config: ignoring invalid parallel_jobs -1 (must be >= 0)",
        R"(console-config: ignoring invalid compression "xz")",
        "console-config: ignoring invalid compression_level 12 (must be 0-9)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consoleConfig got = c.in;
    // No rule mends these two fields. Setting them on both the input and the expected value makes
    // the equality below also prove that validation passes them through untouched.
    got.wal_archive = true;
    got.pitr_targets["postgresql"] = "db-1";
    // Created once per row and before the call, so that lines from an earlier row cannot satisfy
    // or spoil this one.
    base::testing::LogCapture logs;
    validateConsoleConfig(got);
    consoleConfig want = c.want;
    want.wal_archive = true;
    want.pitr_targets["postgresql"] = "db-1";
    EXPECT_EQ(got, want);
    // Comparing the whole list pins both number and order: the last row must give five lines,
    // profile first and compression_level last, while a valid row must give none.
    EXPECT_EQ(logs.lines(), c.logs);
  }
}

TEST(ConsoleConfigStore, EffectiveParallelJobs) {
  struct Case {
    const char* what;
    std::optional<int64_t> console;  // parallel_jobs in force; none: no configuration
    bool localSet;
    int64_t local;
    // The rows fix this order: an explicit positive local count, then a positive console count,
    // then a positive local count that was not set explicitly, then 1. With console 5 and an
    // explicit local 0, the local value does not count and 5 wins; with local -3 and no console
    // value, the result is 1.
    int64_t want;
  } cases[] = {
      {"explicit local wins", 2, true, 4, 4},
      {"console beats the default", 2, false, 1, 2},
      {"neither", std::nullopt, false, 1, 1},
      {"console 0 keeps the local count", 0, false, 3, 3},
      {"explicit but 0 falls to the console", 5, true, 0, 5},
      {"nothing positive at all", 0, true, 0, 1},
      {"no configuration, local count", std::nullopt, true, 6, 6},
      {"negative local count", std::nullopt, false, -3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consoleConfigStore store;
    // Without a value apply() is not called at all, which keeps "no configuration" apart from a
    // configuration whose count is 0.
    if (c.console) {
      consoleConfig cfg;
      cfg.parallel_jobs = *c.console;
      store.apply(cfg);
    }
    EXPECT_EQ(store.effectiveParallelJobs(c.localSet, c.local), c.want);
  }
}

TEST(ConsoleConfigStore, AnAnswerWithoutConfigurationRestoresTheAgentsOwnValues) {
  consoleConfigStore store;
  // The values of a store that has had no configuration yet; the same ones must come back once the
  // configuration is withdrawn below.
  EXPECT_EQ(store.effectiveCompression(), "zstd");
  EXPECT_EQ(store.effectiveCompressionLevel(), 0);
  consoleConfig c;
  c.compression = "gzip";
  c.compression_level = 6;
  c.parallel_jobs = 3;
  // One target with surrounding blanks and one empty. The lookups below expect the blanks trimmed,
  // and an empty string both for the empty entry and for an engine that is not listed.
  c.pitr_targets = {{"postgresql", "  pg-db  "}, {"mysql", ""}};
  base::testing::LogCapture logs;
  auto kept = store.apply(c);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->compression, "gzip");
  EXPECT_EQ(store.effectiveCompression(), "gzip");
  EXPECT_EQ(store.effectiveCompressionLevel(), 6);
  EXPECT_EQ(store.effectiveParallelJobs(false, 1), 3);
  EXPECT_EQ(store.pitrTarget("postgresql"), "pg-db");
  EXPECT_EQ(store.pitrTarget("mysql"), "");
  EXPECT_EQ(store.pitrTarget("mariadb"), "");

  // No configuration replaces the one in force instead of leaving it: gzip, level 6, three jobs
  // and the PITR target must all be gone afterwards.
  EXPECT_FALSE(store.apply(std::nullopt));
  EXPECT_EQ(store.effectiveCompression(), "zstd");
  EXPECT_EQ(store.effectiveCompressionLevel(), 0);
  EXPECT_EQ(store.effectiveParallelJobs(false, 1), 1);
  EXPECT_EQ(store.pitrTarget("postgresql"), "");

  // An empty configuration is in force but sets nothing.
  store.apply(consoleConfig{});
  EXPECT_EQ(store.effectiveCompression(), "zstd");
  // Has to be read before the next step, because the bad configuration below is mended in two
  // fields and each of them logs a line.
  EXPECT_TRUE(logs.lines().empty());

  // What the store keeps is validated.
  consoleConfig bad;
  bad.compression = "lz4";
  bad.compression_level = 42;
  // lz4 turns into zstd and level 42, outside 0-9, into 0. The returned copy must show the mended
  // values, not those passed in.
  kept = store.apply(bad);
  EXPECT_EQ(kept->compression, "zstd");
  EXPECT_EQ(kept->compression_level, 0);
  EXPECT_EQ(store.effectiveCompression(), "zstd");
}

// gzip on several threads: a member per block, made by the workers and
// read back as one stream.
TEST(ConsoleConfigStore, GzipOnWorkersIsMembersThatReadAsOneStream) {
  consoleConfigStore store;
  consoleConfig cfg;
  cfg.compression = "gzip";
  store.apply(cfg);
  std::string input;
  // 7 << 19 is 3,670,016 bytes, or 3.5 MiB, so four members or more means at most 917,504 input
  // bytes per member on average.
  for (int i = 0; input.size() < (size_t{7} << 19); ++i) input += "row " + std::to_string(i) + "\n";
  io::StringWriter out;
  auto w = store.compressionWriter(out, 4);
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->write(input).ok());
  ASSERT_TRUE((*w)->close().ok());
  size_t members = 0;
  // A gzip member starts with these three bytes: two of signature and one for the deflate method.
  // The same bytes may also turn up by chance inside compressed data, so the count is only checked
  // as a lower bound; the read-back below proves the content.
  for (size_t at = out.str().find("\x1f\x8b\x08"); at != std::string::npos;
       at = out.str().find("\x1f\x8b\x08", at + 1)) {
    ++members;
  }
  EXPECT_GE(members, 4u);
  io::StringReader packed(out.str());
  auto r = platform::io::GzipReader::create(packed);
  ASSERT_TRUE(r.ok());
  auto back = io::read_all(**r, size_t{16} << 20);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == input);
}

TEST(ConsoleConfigStore, CompressionWriterFollowsTheEffectiveCompression) {
  struct Case {
    const char* what;
    std::optional<std::string> compression;  // none: no configuration in force
    int64_t level;
    std::string magic;  // the stream's first bytes; empty: the input itself
  } cases[] = {
      {"nothing sent: zstd", std::nullopt, 0, "\x28\xb5\x2f\xfd"},
      {"empty: zstd", "", 0, "\x28\xb5\x2f\xfd"},
      {"zstd fastest", "zstd", 1, "\x28\xb5\x2f\xfd"},
      {"zstd better", "zstd", 9, "\x28\xb5\x2f\xfd"},
      {"gzip default", "gzip", 0, "\x1f\x8b"},
      {"gzip 9", "gzip", 9, "\x1f\x8b"},
      {"none", "none", 0, ""},
  };
  // A run of one repeated byte shrinks to almost nothing, so output under a tenth of the input,
  // 10,000 bytes, shows that real compression took place and not just a header.
  const std::string input(100000, 'a');
  for (const auto& c : cases) {
    // One thread and four must agree on the format and on leaving the stream below open.
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      consoleConfigStore store;
      if (c.compression) {
        consoleConfig cfg;
        cfg.compression = *c.compression;
        cfg.compression_level = c.level;
        store.apply(cfg);
      }
      // Counts close() calls: the compressor must leave the stream below open.
      io::testing::FailingWriter out(SIZE_MAX, Error("unused"));
      auto w = store.compressionWriter(out, threads);
      ASSERT_TRUE(w.ok()) << w.error().message();
      ASSERT_TRUE((*w)->write(input).ok());
      ASSERT_TRUE((*w)->close().ok());
      EXPECT_EQ(out.closes, 0) << "closing the compressor closed the stream below";
      if (c.magic.empty()) {
        EXPECT_TRUE(out.out == input);
      } else {
        EXPECT_EQ(out.out.substr(0, c.magic.size()), c.magic);
        EXPECT_LT(out.out.size(), input.size() / 10);
      }
    }
  }
}

TEST(EffectiveBackupOutputExt, ByEngineCompressionAndDedup) {
  // mysql and mariadb give .sql, other engines including an empty name give .dump, and the
  // compression adds its suffix. The engine is matched without regard to case or blanks, as "
  // MySQL " shows. Dedup turns postgres into a plain .sql without suffix but leaves mariadb at
  // .sql.zst. lz4 ends in .zst because the store mends it to zstd first.
  struct Case {
    const char* engine;
    std::optional<std::string> compression;
    bool dedup;
    const char* want;
  } cases[] = {
      {"mariadb", std::nullopt, false, ".sql.zst"}, {"mysql", "gzip", false, ".sql.gz"},
      {" MySQL ", "none", false, ".sql"},           {"mariadb", "zstd", true, ".sql.zst"},
      {"mysql", "lz4", false, ".sql.zst"},          {"postgresql", "gzip", false, ".dump.gz"},
      {"postgres", std::nullopt, true, ".sql"},     {"", "none", false, ".dump"},
      {"oracle", "gzip", false, ".dump.gz"},        {"postgresql", std::nullopt, false, ".dump.zst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.compression.value_or("(none sent)"));
    AgentClient a;
    a.consoleConfig = std::make_shared<consoleConfigStore>();
    a.cfg.Dedup = c.dedup;
    // A row without compression leaves the store empty, so its .zst suffix comes from the store's
    // zstd default.
    if (c.compression) {
      consoleConfig cfg;
      cfg.compression = *c.compression;
      a.consoleConfig->apply(cfg);
    }
    EXPECT_EQ(effectiveBackupOutputExt(a, DatabaseInfo{"db", c.engine, std::nullopt}), c.want);
  }
}

}  // namespace
}  // namespace pellomar::agent::link
