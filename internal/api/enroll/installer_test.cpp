// The installer under dash against the console's routes on loopback, with
// the system commands it must not run for real replaced by shims that
// record their arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "embedded/agent_installer.hpp"
#include "internal/api/enroll/enroll_testing.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::api {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;

// Both the file in dist and the expected install result come from these bytes, so the tests can
// compare contents and compute the digest for SHA256SUMS without a built agent.
const std::string kInstalledProgram = "#!/bin/sh\necho agent\n";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test rather than as an exception.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own directory tree: dist feeds the console, shims stands in for system
// commands, and prefix, etc, data and units receive what the installer writes. The installer
// itself runs as a child process and reaches the console over HTTP.
class Installer : public testing::EnrollTest {
 protected:
  // The tree is made here because AgentDistDir has to name it before the console core is built.
  // SetUp uses root_ straight after the base set-up and nothing else assigns it, so this override
  // must have run by then. Process id and test name keep concurrent runs apart.
  config::Config config() override {
    root_ = fs::temp_directory_path() / ("plm-installer-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers under the same name would break the checks that agent.env is absent and that calls
    // holds just this test's commands.
    fs::remove_all(root_);
    for (const char* d : {"dist", "shims", "prefix", "etc", "data", "units"}) fs::create_directories(root_ / d);
    config::Config c = EnrollTest::config();
    c.AgentDistDir = (root_ / "dist").string();
    return c;
  }
  void SetUp() override {
    EnrollTest::SetUp();
    // A fatal assertion in the base set-up returns from that function alone, so without this check
    // the code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    std::ofstream(root_ / "dist" / "pellomar-agent_linux_amd64") << kInstalledProgram;
    // The digest is computed from the very bytes written above, in the sha256sum layout of digest,
    // two blanks and file name. A test that wants a mismatch overwrites this file later.
    std::ofstream(root_ / "dist" / "SHA256SUMS")
        << "# tag=1.3.2\n"
        << platform::crypto::sha256_hex(kInstalledProgram) << "  pellomar-agent_linux_amd64\n";
    std::ofstream(root_ / "install-agent.sh") << *embedded::agent_installer().read("install-agent.sh");
    // getent finds nothing; the rest only record what they were asked.
    for (const char* cmd : {"getent", "groupadd", "useradd", "usermod", "chown", "systemctl"}) {
      const fs::path shim = root_ / "shims" / cmd;
      // Each call appends one line such as "systemctl daemon-reload", with the arguments joined by
      // blanks, so a test can search for a whole command line as one substring. The exit status 2
      // is how getent reports a key it did not find.
      std::ofstream(shim) << "#!/bin/sh\necho \"" << cmd << " $*\" >> \"" << (root_ / "calls").string() << "\"\n"
                          << (std::string(cmd) == "getent" ? "exit 2\n" : "exit 0\n");
      // The shell runs a command found through PATH only if it is executable, and a freshly
      // written file is not.
      fs::permissions(shim, fs::perms::owner_all);
    }
    server_ = std::make_unique<test::LoopbackServer>(routes_);
    token = createToken();
    ASSERT_FALSE(token.empty());
  }
  // The server goes first because it serves routes_, whose handlers point into enroll_, and the
  // base tear-down destroys that object. The tree is removed last, when nothing serves from it.
  void TearDown() override {
    server_.reset();
    EnrollTest::TearDown();
    fs::remove_all(root_);
  }

  struct Run {
    // Stays -1 when the process could not be started or waited for, which no expected exit code
    // equals.
    int code = -1;
    std::string output;
  };
  // The member token is read at call time, so a test can swap it before a run. The default URL
  // ends in a slash, while the first test expects PELLOMAR_SERVER without one, so that run also
  // covers the trimming.
  Run install(std::vector<std::string> extra, const std::string& url = "") {
    std::vector<std::string> argv = {"dash",         (root_ / "install-agent.sh").string(),
                                     "--url",        url.empty() ? "http://" + server_->address() + "/" : url,
                                     "--token",      token,
                                     "--prefix",     (root_ / "prefix").string(),
                                     "--config-dir", (root_ / "etc").string(),
                                     "--data-dir",   (root_ / "data").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto env = proc::environ_copy();
    // The shims come first in PATH, so useradd or systemctl resolve to them, while tools without a
    // shim still come from the system directories.
    env = proc::env_with(env, "PATH", (root_ / "shims").string() + ":/usr/bin:/bin");
    env = proc::env_with(env, "PELLOMAR_SYSTEMD_UNIT_DIR", (root_ / "units").string());
    proc::Command cmd{.argv = argv, .env = env, .stdout_mode = proc::Stdio::Pipe, .stderr_mode = proc::Stdio::Stdout};
    Run run;
    auto p = proc::Process::start(cmd);
    if (!p.ok()) return run;
    char buf[4096];
    // The pipe is drained to its end before the wait: a child that fills the pipe would block on
    // writing, and the wait would then never return.
    for (;;) {
      auto n = p->stdout_pipe()->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      run.output.append(buf, *n);
    }
    auto e = p->wait(Context::background());
    run.code = e.ok() ? e->code : -1;
    return run;
  }
  // No calls file means that no shim ran, which reads as an empty record.
  std::string calls() { return fs::exists(root_ / "calls") ? readAll((root_ / "calls").string()) : ""; }

  fs::path root_;
  std::unique_ptr<test::LoopbackServer> server_;
  std::string token;
};

TEST_F(Installer, InstallsVerifiesAndWritesTheConfigurationOnce) {
  const std::string keyFile = (root_ / "api.key").string();
  std::ofstream(keyFile) << "plm-install-abc\n";
  const Run first = install({"--api-key-file", keyFile});
  ASSERT_EQ(first.code, 0) << first.output;
  EXPECT_NE(first.output.find("Hash-Pruefung bestanden (" + platform::crypto::sha256_hex(kInstalledProgram) + ")"),
            std::string::npos)
      << first.output;
  EXPECT_EQ(readAll((root_ / "data" / "bin" / "pellomar-agent").string()), kInstalledProgram);

  const std::string envPath = (root_ / "etc" / "agent.env").string();
  struct stat st {};
  ASSERT_EQ(::stat(envPath.c_str(), &st), 0);
  // The mask strips the file type bits. Mode 0640 lets the group read the file; since chown is a
  // shim, the owner and group are checked through the recorded command below, not on the file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string env = readAll(envPath);
  // Taken from the same EnrollRoutes object that serves the installer, so both sides see one
  // signing key. If it cannot be loaded, the "?" makes the line comparison fail visibly.
  const std::string key = enroll_->upgradePublicKeyHex().value_or("?");
  for (const std::string& line :
       {"PELLOMAR_SERVER=http://" + server_->address() + "\n", std::string("PELLOMAR_API_KEY=plm-install-abc\n"),
        "PELLOMAR_UPGRADE_KEY=" + key + "\n",
        "PELLOMAR_COMPLETION_QUEUE_DIR=" + (root_ / "data" / "state").string() + "\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << " in\n" << env;
  }
  EXPECT_NE(env.find("PELLOMAR_ENCRYPTION_KEY="), std::string::npos);
  EXPECT_EQ(env.find("PELLOMAR_INSECURE_HTTP"), std::string::npos);
  const std::string unit = readAll((root_ / "units" / "pellomar-agent.service").string());
  EXPECT_NE(unit.find("ExecStart=" + (root_ / "data" / "bin" / "pellomar-agent").string() + "\n"), std::string::npos);
  EXPECT_NE(unit.find("EnvironmentFile=" + envPath + "\n"), std::string::npos);
  const std::string recorded = calls();
  for (const char* want :
       {"useradd --system --no-create-home --shell /usr/sbin/nologin pellomar-agent", "chown root:pellomar-agent",
        "systemctl daemon-reload", "systemctl enable pellomar-agent.service"}) {
    EXPECT_NE(recorded.find(want), std::string::npos) << want << " in\n" << recorded;
  }

  // A rerun leaves the configuration and the unit as they were.
  fs::remove(root_ / "calls");
  // This run passes no key file, so the unchanged agent.env also shows that the installation key
  // from the first run is kept and not replaced by the placeholder.
  const Run again = install({});
  ASSERT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(readAll(envPath), env);
  EXPECT_EQ(readAll((root_ / "units" / "pellomar-agent.service").string()), unit);
  EXPECT_EQ(calls().find("systemctl"), std::string::npos);
}

TEST_F(Installer, RefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string url;  // empty: the console on loopback
    int code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"plain http elsewhere",
       {},
       "http://console.example",
       1,
       "FEHLER: Console-URL nutzt http:// ohne TLS. Mit --insecure erzwingen (unsicher)."},
      {"unknown argument", {"--force"}, "", 2, "unbekanntes Argument: --force"},
      {"bad token", {}, "", 22, ""},
  };
  // The cases share one tree, so a file left behind by one refusal would also fail the cases after
  // it. For the bad token the expected output is empty, which find matches at position 0; there
  // the exit code and the absent files carry the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = token;
    if (std::string(c.name) == "bad token") token = "plm-enroll-wrong";
    const Run r = install(c.extra, c.url);
    // Restored at once, since the manifest check after the loop needs a token the console accepts
    // to get as far as comparing digests.
    token = saved;
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(root_ / "etc" / "agent.env"));
    EXPECT_FALSE(fs::exists(root_ / "data" / "bin" / "pellomar-agent"));
  }
  // A manifest that does not name the program's bytes stops the install.
  std::ofstream(root_ / "dist" / "SHA256SUMS") << std::string(64, 'a') << "  pellomar-agent_linux_amd64\n";
  // The manifest now holds 64 letters a, a well-formed SHA-256 digest, so the refusal comes from
  // the comparison and not from the format.
  const Run bad = install({});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.output.find("Hash-Abweichung: erwartet=" + std::string(64, 'a')), std::string::npos) << bad.output;
  EXPECT_FALSE(fs::exists(root_ / "data" / "bin" / "pellomar-agent"));
}

TEST_F(Installer, InsecureLetsAPlainURLThroughAndSaysSo) {
  // 127.1 reaches the console on loopback but is not one of the spellings
  // the rule exempts.
  const std::string url = "http://127.1:" + server_->address().substr(server_->address().rfind(':') + 1);
  const Run r = install({"--insecure"}, url);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("WARNUNG: unverschluesselte Console-URL (" + url + ")"), std::string::npos);
  EXPECT_NE(r.output.find("WARNUNG: --api-key fehlt."), std::string::npos);
  const std::string env = readAll((root_ / "etc" / "agent.env").string());
  EXPECT_NE(env.find("PELLOMAR_INSECURE_HTTP=1\n"), std::string::npos);
  EXPECT_NE(env.find("PELLOMAR_API_KEY=CHANGE_ME_SET_INSTALLATION_API_KEY\n"), std::string::npos);
}

}  // namespace
}  // namespace pellomar::api
