// The programs' command lines: every command the console's usage lists is
// one the program knows; the agent's option checks end it before it does
// anything, with the messages an operator reads.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "test/e2e/agent_process.hpp"
#include "test/e2e/console_process.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::e2e {
namespace {

struct CommandRun {
  int code = -1;
  std::string output;  // standard output and error together
};

// `args` and `env` ("NAME=value ...") are test constants; the environment
// is emptied otherwise so that no DATABASE_URL or agent option of the
// machine reaches the program.
CommandRun run_program(const char* program, const std::string& args, const std::string& env) {
  const std::string line = "env -i " + env + " " + program + " " + args + " 2>&1";
  CommandRun r;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

CommandRun run_console(const std::string& args, const std::string& env = "") {
  return run_program(console_binary(), args, env);
}
CommandRun run_agent(const std::string& args, const std::string& env = "") {
  return run_program(agent_binary(), args, env);
}

TEST(ConsoleCommands, UsageListsOnlyCommandsThatExist) {
  const CommandRun usage = run_console("");
  EXPECT_EQ(usage.code, 1);
  ASSERT_NE(usage.output.find("Commands:"), std::string::npos) << usage.output;
  const std::regex entry(R"(\n  ([a-z-]+) +\S)");
  int listed = 0;
  for (std::sregex_iterator it(usage.output.begin(), usage.output.end(), entry), end; it != end; ++it) {
    const std::string cmd = (*it)[1];
    ++listed;
    if (cmd == "serve") continue;   // would start serving; it fails fast without DATABASE_URL below
    if (cmd == "doctor") continue;  // would write a bundle here; ConsoleCommands.Doctor runs it
    const CommandRun r = run_console(cmd);
    EXPECT_EQ(r.output.find("unknown command"), std::string::npos) << cmd << ": " << r.output;
  }
  EXPECT_GT(listed, 0);
  const CommandRun serve = run_console("serve");
  EXPECT_EQ(serve.code, 1);
  EXPECT_NE(serve.output.find("DATABASE_URL"), std::string::npos) << serve.output;
  EXPECT_EQ(serve.output.find("unknown command"), std::string::npos);
}

// A refused setting stops serve before it opens anything; the database
// named here does not exist and is never reached.
TEST(ConsoleCommands, ServeRefusesABadConnectionBound) {
  const CommandRun r = run_console(
      "serve", "DATABASE_URL=postgres://nobody@127.0.0.1:1/none HTTP_MAX_CONNS_PER_IP=lots LISTEN_ADDR=127.0.0.1:1");
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("config: HTTP_MAX_CONNS_PER_IP: \"lots\""), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("listening"), std::string::npos) << r.output;
}

// doctor writes an owner-only bundle of the real database's state and the
// redacted configuration; its flags are refused in the maintenance form.
TEST(ConsoleCommands, Doctor) {
  auto db = test::new_console_database();
  ASSERT_TRUE(db.ok()) << db.error().message();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("doctor-e2e-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "logs");
  std::ofstream(dir / "console.env") << "DATABASE_URL=postgres://app:pw@127.0.0.1:5432/console\n";
  std::ofstream(dir / "logs" / "console.log") << "started\n";
  const std::string out = (dir / "b.zip").string();

  const CommandRun r = run_console("doctor --o=" + out + " --log-dir=" + (dir / "logs").string(),
                                   "DATABASE_URL=" + (*db)->url() + " CONFIG_PATH=" + (dir / "console.env").string());
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("Support-Bundle geschrieben: " + out), std::string::npos) << r.output;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const CommandRun list = run_program("/usr/bin/unzip", "-Z1 " + out, "");
  EXPECT_EQ(list.output, "health.txt\nmigrations.txt\nconfig.env\nlogs/console.log\n");
  EXPECT_EQ(run_program("/usr/bin/unzip", "-p " + out + " config.env", "").output,
            "DATABASE_URL=postgres://app:[REDACTED]@127.0.0.1:5432/console\n");
  EXPECT_NE(run_program("/usr/bin/unzip", "-p " + out + " health.txt", "").output.find("Database:   ok"),
            std::string::npos);

  // Without a database, and with --output.
  const std::string out2 = (dir / "c.zip").string();
  const CommandRun none = run_console("doctor --output=" + out2 + " --config=" + (dir / "console.env").string());
  EXPECT_EQ(none.code, 0) << none.output;
  EXPECT_NE(run_program("/usr/bin/unzip", "-p " + out2 + " health.txt", "").output.find("Database:   no DATABASE_URL"),
            std::string::npos);
  EXPECT_EQ(run_program("/usr/bin/unzip", "-p " + out2 + " migrations.txt", "").output, "no DATABASE_URL configured");

  struct Refused {
    std::string args, message;
  };
  for (const Refused& f :
       {Refused{"doctor --out=x", "unknown flag: --out"}, Refused{"doctor --o", "invalid flag: --o"}}) {
    const CommandRun bad = run_console(f.args);
    EXPECT_EQ(bad.code, 1) << f.args;
    EXPECT_NE(bad.output.find(f.message), std::string::npos) << bad.output;
  }
  EXPECT_FALSE(std::filesystem::exists("x"));
  std::filesystem::remove_all(dir);
}

TEST(AgentCommands, VersionLine) {
  const CommandRun r = run_agent("--version");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(
      std::regex_match(r.output, std::regex(R"(pellomar-agent 1\.3\.2 \(commit [0-9a-f]{7}, built [^)\n]+\)\n)")))
      << r.output;
}

// Option checks end the agent before it takes a lock or sends a request.
TEST(AgentCommands, RefusedOptionsEndItAtOnce) {
  char tmpl[] = "/tmp/pellomar-e2e-agent-cmd-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string key = dir + "/k";
  std::ofstream(key) << "plm-inst-e2e\n";
  // A lock directory of the test's own, in case a check comes too late.
  const std::string tmp = "TMPDIR=" + dir + " HOME=" + dir;
  struct Case {
    std::string name, args, env;
    std::vector<std::string> want;
  } cases[] = {
      {"a duration without a unit",
       "",
       "PELLOMAR_HEARTBEAT_INTERVAL=90 PELLOMAR_API_KEY=k",
       {"PELLOMAR_HEARTBEAT_INTERVAL", "(example: 60s, 1h)"}},
      {"plain http to another host",
       "--server http://console.example --api-key-file " + key,
       "",
       {"server URL http://console.example uses plain http; use https, or set PELLOMAR_INSECURE_HTTP=1 to accept it "
        "(loopback is always allowed)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandRun r = run_agent(c.args, tmp + " " + c.env);
    EXPECT_EQ(r.code, 1) << r.output;
    for (const auto& w : c.want) EXPECT_NE(r.output.find(w), std::string::npos) << w << "\n" << r.output;
    EXPECT_EQ(r.output.find("starting"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("initial heartbeat"), std::string::npos) << r.output;
  }
  std::filesystem::remove_all(dir);
}

TEST(AgentCommands, HelpNeverShowsASecretFromTheEnvironment) {
  const CommandRun with = run_agent("--help", "PELLOMAR_API_KEY=plm-inst-geheim-e2e");
  EXPECT_EQ(with.code, 0) << with.output;
  EXPECT_NE(with.output.find("[redacted]"), std::string::npos) << with.output;
  EXPECT_EQ(with.output.find("geheim"), std::string::npos) << with.output;
  const CommandRun without = run_agent("--help");
  EXPECT_EQ(without.code, 0) << without.output;
  EXPECT_NE(without.output.find("-api-key"), std::string::npos) << without.output;
  EXPECT_EQ(without.output.find("[redacted]"), std::string::npos) << without.output;
}

}  // namespace
}  // namespace pellomar::e2e
