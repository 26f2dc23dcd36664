#include "internal/doctor/bundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/doctor/zip_writer.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/support/console_db_testing.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::doctor {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;

// What a program prints, and whether it exited with status 0.
std::pair<std::string, bool> capture(std::vector<std::string> argv) {
  proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.stdout_mode = proc::Stdio::Pipe;
  cmd.stderr_mode = proc::Stdio::Null;
  auto p = proc::Process::start(cmd);
  if (!p.ok()) return {p.error().message(), false};
  auto out = platform::io::read_all(*p->stdout_pipe(), 256 << 20);
  auto exit = p->wait(Context::background());
  return {out.ok() ? *out : out.error().message(), exit.ok() && exit->ok()};
}

// The entry names as `unzip -Z1` lists them, in archive order.
std::vector<std::string> entries(const std::string& zip) {
  auto [out, ok] = capture({"unzip", "-Z1", zip});
  EXPECT_TRUE(ok) << out;
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    names.push_back(out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return names;
}

std::string entry(const std::string& zip, const std::string& name) {
  auto [out, ok] = capture({"unzip", "-p", zip, name});
  EXPECT_TRUE(ok) << name;
  return out;
}

class Bundle : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    dir_ = fs::temp_directory_path() / ("doctor-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs" / "old.log");  // a directory with a log name
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ConsoleDBTest::TearDown();
  }
  void put(const fs::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary);
    f << content;
  }
  // RunDoctor into a file; its status.
  Status bundle(const std::string& dsn, const std::string& out) {
    const int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    platform::io::FdWriter w(fd, out, platform::io::FdMode::kOwn);
    Status st = RunDoctor(ctx(), w, dsn, (dir_ / "console.env").string(), (dir_ / "logs").string(), "1.2.3", "abc1234",
                          "2026-01-01");
    EXPECT_TRUE(w.close().ok());
    return st;
  }
  fs::path dir_;
};

TEST_F(Bundle, HoldsHealthSchemaConfigAndLogsRedacted) {
  put(dir_ / "console.env",
      "# Pellomar\r\nDATABASE_URL=postgres://app:pw@127.0.0.1:5432/console\r\nLISTEN_ADDR=127.0.0.1:8080\r\n"
      "SMTP_PASSWORD=hunter2\r\n");
  put(dir_ / "logs" / "console.log",
      "2026/01/01 00:00:01 start\n2026/01/01 00:00:02 using SESSION_SECRET=abc\n"
      "2026/01/01 00:00:03 GET /x Authorization: Bearer tok\n");
  put(dir_ / "logs" / "console.log.1", "older\n");
  put(dir_ / "logs" / "console.log.2", "too old\n");
  put(dir_ / "logs" / "current", "svlogd\n");
  put(dir_ / "logs" / "notes.txt", "not a log\n");
  const std::string out = (dir_ / "b.zip").string();
  ASSERT_TRUE(bundle(db().url(), out).ok());

  auto [test, ok] = capture({"unzip", "-t", out});
  EXPECT_TRUE(ok) << test;
  EXPECT_EQ(entries(out), (std::vector<std::string>{"health.txt", "migrations.txt", "config.env", "logs/console.log",
                                                    "logs/console.log.1", "logs/current"}));
  const std::string health = entry(out, "health.txt");
  EXPECT_EQ(health.rfind("Pellomar Viredevuru Support Bundle\n===================================\nGenerated:  ", 0),
            0u)
      << health;
  EXPECT_NE(health.find("\nVersion:    1.2.3\nCommit:     abc1234\nBuild:      2026-01-01\nHostname:   "),
            std::string::npos)
      << health;
  EXPECT_NE(health.find("\n\nDatabase:   ok\n"), std::string::npos) << health;
  EXPECT_EQ(entry(out, "migrations.txt").rfind("Current version: ", 0), 0u);
  EXPECT_NE(entry(out, "migrations.txt").find("\nDirty:           false\n"), std::string::npos);
  EXPECT_EQ(entry(out, "config.env"),
            "# Pellomar\nDATABASE_URL=postgres://app:[REDACTED]@127.0.0.1:5432/console\nLISTEN_ADDR=127.0.0.1:8080\n"
            "SMTP_PASSWORD=[REDACTED]\n");
  EXPECT_EQ(entry(out, "logs/console.log"),
            "2026/01/01 00:00:01 start\n2026/01/01 00:00:02 using SESSION_SECRET=[REDACTED]\n"
            "2026/01/01 00:00:03 GET /x Authorization: [REDACTED]\n");
  EXPECT_EQ(entry(out, "logs/current"), "svlogd\n");
}

TEST_F(Bundle, UnreachableDatabaseAndMissingFilesAreReportedInside) {
  const std::string out = (dir_ / "b.zip").string();
  fs::remove_all(dir_ / "logs");
  // Nothing listens on port 1.
  ASSERT_TRUE(bundle("postgres://app:pw@127.0.0.1:1/console", out).ok());
  EXPECT_EQ(entries(out), (std::vector<std::string>{"health.txt", "migrations.txt", "config.env", "logs/README.txt"}));
  EXPECT_NE(entry(out, "health.txt").find("Database:   ping failed: "), std::string::npos);
  EXPECT_EQ(entry(out, "migrations.txt").rfind("migration init error: ", 0), 0u) << entry(out, "migrations.txt");
  EXPECT_EQ(entry(out, "config.env").rfind("# config read error: ", 0), 0u);
  EXPECT_EQ(entry(out, "logs/README.txt").rfind("log directory not accessible: ", 0), 0u);
  // No password reaches the bundle through an error text.
  for (const auto& name : entries(out)) EXPECT_EQ(entry(out, name).find(":pw@"), std::string::npos) << name;

  ASSERT_TRUE(bundle("", out).ok());
  EXPECT_NE(entry(out, "health.txt").find("Database:   no DATABASE_URL\n"), std::string::npos);
  EXPECT_EQ(entry(out, "migrations.txt"), "no DATABASE_URL configured");
}

// The doctor inspects; a database that was never migrated must not gain
// the migration runner's table from it.
TEST_F(Bundle, ANeverMigratedDatabaseIsOnlyRead) {
  auto empty = test::TestDatabase::create();
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  const std::string out = (dir_ / "b.zip").string();
  ASSERT_TRUE(bundle((*empty)->url(), out).ok());
  EXPECT_EQ(entry(out, "migrations.txt").rfind("migration version error: ", 0), 0u) << entry(out, "migrations.txt");
  EXPECT_NE(entry(out, "migrations.txt").find("no migration"), std::string::npos) << entry(out, "migrations.txt");
  auto present = (*empty)->pool().query_value<bool>(ctx(), "SELECT to_regclass('schema_migrations') IS NOT NULL");
  ASSERT_TRUE(present.ok()) << present.error().message();
  EXPECT_FALSE(*present);
}

// Of a large log only the tail from its first whole line is taken, after a
// note of what was left out; a long line anywhere is replaced by a note.
TEST_F(Bundle, LargeLogsKeepTheirTail) {
  const std::string line = "2026/01/01 00:00:00 an ordinary line of the console log\n";
  std::string big = "HEAD-SECRET first line\n";
  while (big.size() < kLogTailBytes + (1 << 20)) big += line;
  big += std::string(70000, 'L') + "\n" + "after X_TOKEN=abc last\n";
  put(dir_ / "logs" / "big.log", big);
  const std::string out = (dir_ / "b.zip").string();
  ASSERT_TRUE(bundle("", out).ok());
  const std::string got = entry(out, "logs/big.log");
  const size_t want_start = big.find('\n', big.size() - kLogTailBytes - 1) + 1;
  const std::string note = "[" + std::to_string(want_start) + " earlier bytes omitted]\n";
  ASSERT_EQ(got.rfind(note, 0), 0u) << got.substr(0, 80);
  EXPECT_EQ(got.find("HEAD-SECRET"), std::string::npos);
  EXPECT_EQ(got.find("LLLL"), std::string::npos);
  EXPECT_EQ(got.substr(note.size(), line.size()), line);
  EXPECT_NE(got.find("[line of 70000 bytes omitted]\nafter X_TOKEN=[REDACTED] last\n"), std::string::npos);
}

// A writer that fails after `limit` bytes, as a full disk does.
class FailingWriter final : public platform::io::Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  Status write(std::string_view data) override {
    if (written_ + data.size() > limit_) return Error("write b.zip: No space left on device");
    written_ += data.size();
    return Status();
  }

 private:
  size_t limit_;
  size_t written_ = 0;
};

TEST_F(Bundle, AFailingOutputIsAnError) {
  std::string log;
  for (int i = 0; i < 50000; ++i) log += "line " + std::to_string(i * 7919 % 100003) + "\n";
  put(dir_ / "logs" / "a.log", log);
  for (size_t limit : {size_t(0), size_t(100), size_t(2000)}) {
    FailingWriter w(limit);
    Status st = RunDoctor(ctx(), w, "", "", (dir_ / "logs").string(), "v", "c", "");
    ASSERT_FALSE(st.ok()) << limit;
    EXPECT_NE(st.error().message().find("No space left on device"), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace pellomar::doctor
