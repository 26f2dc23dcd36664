// The self-upgrade: the checks of key, signature, pin and digest; the
// download, swap and marker against a console stand-in; and the marker's
// states through crashes, a confirmation and failed heartbeats.
#include "cmd/agent/link/upgrade_check.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/heartbeat.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::agent::link {
namespace {

using testing::ScratchDir;
using testing::ScriptedConsole;

// An Ed25519 key pair made for the test: the public key as hex, and a signer.
struct TestKey {
  // Lets OpenSSL make a fresh key for each instance and exports the raw 32-byte public half, which
  // becomes 64 hex digits. That is the form the agent takes in upgradeKey, so what sign() makes
  // can be checked against hex.
  TestKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
    unsigned char pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &n);
    hex = platform::text::hex_encode(std::string_view(reinterpret_cast<char*>(pub), n));
  }
  ~TestKey() { EVP_PKEY_free(key); }
  // Signs in one call, because Ed25519 takes the whole message at once in OpenSSL. The digest
  // argument stays null since the scheme does its own hashing, and the result is 64 raw bytes, not
  // hex.
  std::string sign(const std::string& msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
  EVP_PKEY* key = nullptr;
  std::string hex;
};

// Gives an empty string for a file that cannot be opened as well as for an empty one; a test that
// must tell the two apart asks exists() too.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
bool exists(const std::string& path) { return std::filesystem::exists(path); }

const std::string kOld = "old program\n";
const std::string kNew = "new program 1.3.3\n";

// One comment line, then digest, two spaces and file name. The default comment is 12 characters
// long with its newline, so the digest takes up offsets 12 to 75; the test that alters the digest
// counts on this.
std::string manifestFor(const std::string& program, const std::string& comment = "# tag=1.3.3\n") {
  return comment + platform::crypto::sha256_hex(program) + "  pellomar-agent_linux_amd64\n";
}

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    program = dir.write("pellomar-agent", kOld);
    agent = fresh();
  }
  // An agent as a new start of the program finds it.
  std::unique_ptr<AgentClient> fresh() {
    // Shares only the console, the key and the program path with the agent before it, so whatever
    // a later start knows about an upgrade has to come from the files beside the program. The
    // replaced exitProcess notes the status and returns, so the test process lives on.
    auto a = testing::testAgent(console.url());
    a->programPath = program;
    a->upgradeKey = key.hex;
    a->exitProcess = [this](int status) { exits.push_back(status); };
    return a;
  }
  // Queues the replies in the order the upgrade asks for them: program, sums, signature. Without
  // sig the signature is made over exactly the sums being served, so altered sums still carry a
  // valid one and the test shows another check at work.
  void serve(const std::string& binary, const std::string& sums, std::optional<std::string> sig = std::nullopt) {
    console.push({200, binary, {}});
    console.push({200, sums, {}});
    console.push({200, sig ? *sig : key.sign(sums), {}});
  }
  std::string marker() { return exists(program + ".upgrade-marker") ? readAll(program + ".upgrade-marker") : "none"; }
  bool downloadsLeft() {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind("pellomar-upgrade-", 0) == 0) return true;
    }
    return false;
  }

  ScratchDir dir;
  ScriptedConsole console;
  TestKey key;
  std::string program;
  std::unique_ptr<AgentClient> agent;
  // Statuses handed to the replaced exitProcess, in order. An upgrade that succeeds adds a 0 of
  // its own, so a test clears the list before it counts the exit of a later step.
  std::vector<int> exits;
};

TEST_F(Upgrade, ASignedPinnedProgramIsSwappedInWithItsMarker) {
  serve(kNew, manifestFor(kNew));
  ASSERT_TRUE(runUpgrade(*agent, "1.3.3", "canary").ok());
  EXPECT_EQ(readAll(program), kNew);
  EXPECT_EQ(readAll(program + ".prev"), kOld);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(marker(), "{\"prev_path\":\"" + program + ".prev\",\"target_version\":\"1.3.3\"}");
  ASSERT_EQ(::stat((program + ".upgrade-marker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_FALSE(downloadsLeft());
  std::vector<std::string> paths;
  for (const auto& r : console.received())
    paths.push_back(r.method + " " + r.path + " " + std::string(r.headers.get("X-API-Key")));
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /api/v1/agent/upgrade/1.3.3/binary install-key",
                                             "GET /api/v1/agent/upgrade/1.3.3/SHA256SUMS install-key",
                                             "GET /api/v1/agent/upgrade/1.3.3/SHA256SUMS.sig install-key"}));
}

TEST_F(Upgrade, AnythingUnprovenLeavesTheProgramAlone) {
  struct Case {
    const char* name;
    std::string version;
    std::string binary, sums;
    std::optional<std::string> sig;  // none: a valid signature of sums
    std::string upgradeKey;          // empty: the test key
    std::string error;
  };
  const std::string good = manifestFor(kNew);
  std::string upper = manifestFor(kNew);
  // Skips the 12 characters of the tag line and raises the 64 digest digits alone. The value is
  // the same number, yet the case expects a mismatch, since the digest is compared as text.
  for (size_t i = 12; i < 12 + 64; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  std::string starred = good;
  starred.insert(starred.find("pellomar-agent_linux"), "*");
  // Each row spoils one thing and leaves the rest valid. Cutting two hex digits from the key, for
  // example, leaves 62 digits, which decode to 31 bytes and give the length error.
  const std::vector<Case> cases = {
      {"tag of another release", "1.3.3", kNew, manifestFor(kNew, "# tag=1.3.4\n"), std::nullopt, "",
       "fleet-upgrade: manifest tag \"1.3.4\" does not match offered version \"1.3.3\""},
      {"no tag", "1.3.3", kNew, manifestFor(kNew, ""), std::nullopt, "",
       "fleet-upgrade: manifest tag \"\" does not match offered version \"1.3.3\""},
      {"upper-case digest", "1.3.3", kNew, upper, std::nullopt, "",
       "checksum mismatch: expected " + upper.substr(12, 64) + ", got " + platform::crypto::sha256_hex(kNew)},
      {"starred name", "1.3.3", kNew, starred, std::nullopt, "",
       "no checksum entry for pellomar-agent_linux_amd64 in SHA256SUMS"},
      {"other bytes", "1.3.3", "tampered\n", good, std::nullopt, "", "checksum mismatch"},
      {"63-byte signature", "1.3.3", kNew, good, key.sign(good).substr(0, 63), "", "ed25519 signature invalid"},
      {"signature of other bytes", "1.3.3", kNew, good, key.sign(good + "\n"), "", "ed25519 signature invalid"},
      {"key with a newline", "1.3.3", kNew, good, std::nullopt, key.hex + "\n",
       "fleet-upgrade: invalid PELLOMAR_UPGRADE_KEY: hex decode: "},
      {"short key", "1.3.3", kNew, good, std::nullopt, key.hex.substr(2), "key length 31, expected 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent = fresh();
    if (!c.upgradeKey.empty()) agent->upgradeKey = c.upgradeKey;
    serve(c.binary, c.sums, c.sig);
    platform::base::testing::LogCapture log;
    Status st = runUpgrade(*agent, c.version, "canary");
    ASSERT_FALSE(st.ok());
    std::string all;
    for (const auto& l : log.lines()) all += l + "\n";
    EXPECT_NE(all.find(c.error), std::string::npos) << all;
    EXPECT_EQ(readAll(program), kOld);
    EXPECT_FALSE(exists(program + ".prev"));
    EXPECT_EQ(marker(), "none");
    EXPECT_FALSE(downloadsLeft());
  }
  // The list is not cleared between rows, so this one check covers all of them.
  EXPECT_TRUE(exits.empty());
}

TEST_F(Upgrade, DownloadsFailOnAnyStatusButOkAndOddVersionsNeverLeave) {
  // The program arrives and the sums do not, so the failure comes when one download has already
  // been received; whatever that left must be cleared away too.
  console.push({200, kNew, {}});
  console.push({404, "{\"error\":\"upgrade version not found\"}\n", {}});
  auto dl = downloadUpgradeArtifacts(*agent, "1.3.3", upgradeArch);
  ASSERT_FALSE(dl.ok());
  EXPECT_EQ(dl.error().message(),
            "download /api/v1/agent/upgrade/1.3.3/SHA256SUMS: HTTP 404 from /api/v1/agent/upgrade/1.3.3/SHA256SUMS");
  EXPECT_FALSE(downloadsLeft());
  // Counted after the two requests above. An equal count at the end shows that a version which
  // could change the request path, like ../../admin or 1.3.3?x=1, is refused before a request is
  // made.
  const size_t before = console.count();
  for (const char* bad : {"../../admin", "1.3.3?x=1", "", "1 3"}) {
    Status st = runUpgrade(*agent, bad, "canary");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), std::string("fleet-upgrade: invalid target_version \"") + bad + "\"");
  }
  EXPECT_EQ(console.count(), before);
}

TEST_F(Upgrade, MarkerStatesThroughCrashesSuccessAndFailures) {
  // Brings the files to the state right after a swap: old program rewritten, kept file and marker
  // removed, then a full upgrade run. A failed ASSERT_TRUE leaves just this lambda, not the test.
  auto swapped = [&] {
    std::ofstream(program, std::ios::trunc) << kOld;
    std::filesystem::remove(program + ".prev");
    std::filesystem::remove(program + ".upgrade-marker");
    agent = fresh();
    serve(kNew, manifestFor(kNew));
    ASSERT_TRUE(runUpgrade(*agent, "1.3.3", "canary").ok());
    exits.clear();
  };
  const std::string prev = program + ".prev";
  auto m = [&](int failures) {
    return "{\"prev_path\":\"" + prev + "\",\"target_version\":\"1.3.3\"" +
           (failures ? ",\"failures\":" + std::to_string(failures) : "") + "}";
  };

  // Confirmed by the first successful heartbeat; the kept file stays.
  swapped();
  agent = fresh();
  // The start itself counts as one failure, written to disk before a heartbeat has had its chance;
  // the success below takes the marker away.
  startUpgradeMonitorFromMarker(*agent);
  EXPECT_EQ(marker(), m(1));
  checkUpgradeRevert(*agent, true);
  EXPECT_EQ(marker(), "none");
  EXPECT_EQ(readAll(prev), kOld);
  checkUpgradeRevert(*agent, false);
  EXPECT_EQ(marker(), "none");
  EXPECT_TRUE(exits.empty());

  // Crashing before any heartbeat: reverted on the third start.
  swapped();
  for (int start = 1; start <= 2; ++start) {
    agent = fresh();
    startUpgradeMonitorFromMarker(*agent);
    EXPECT_EQ(marker(), m(start));
  }
  agent = fresh();
  // The count stood at 1 and 2 after the first two starts. The third reaches the limit and puts
  // the kept file back as the program, which is why prev is gone afterwards.
  startUpgradeMonitorFromMarker(*agent);
  EXPECT_EQ(readAll(program), kOld);
  EXPECT_FALSE(exists(prev));
  EXPECT_EQ(marker(), "none");
  EXPECT_EQ(exits, std::vector<int>{0});

  // Failed heartbeats after a start count on, and survive a restart.
  swapped();
  agent = fresh();
  startUpgradeMonitorFromMarker(*agent);
  // Starts and failed heartbeats share one count: the start made it 1, this call makes it 2, and
  // the next one reaches the limit and reverts.
  checkUpgradeRevert(*agent, false);
  EXPECT_EQ(marker(), m(2));
  EXPECT_EQ(readAll(program), kNew);
  checkUpgradeRevert(*agent, false);
  EXPECT_EQ(readAll(program), kOld);
  EXPECT_EQ(marker(), "none");
  EXPECT_EQ(exits, std::vector<int>{0});

  // A marker that cannot be read starts no monitor, stays, and blocks offers.
  std::ofstream(program + ".upgrade-marker") << "{\"target_version\":\"9\"}";
  agent = fresh();
  startUpgradeMonitorFromMarker(*agent);
  // The marker lacks prev_path, so it names nothing to go back to. No monitor is set, yet the
  // file's presence still holds off the 2.0.0 offer below.
  EXPECT_EQ(agent->upgradeMonitor, nullptr);
  platform::base::testing::LogCapture log;
  heartbeatResponse offer;
  offer.upgrade = wire::upgradeInstruction{.target_version = "2.0.0", .channel = "canary"};
  checkUpgradeFromHeartbeat(*agent, offer);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"fleet-upgrade: upgrade marker active (fresh swap), ignoring upgrade to 2.0.0"});
}

// A release that cannot keep up its heartbeat is moved back from; the
// program it goes back to tells the console once and does not take the
// same release again while the console keeps offering it.
TEST_F(Upgrade, ARolledBackReleaseIsReportedAndNotTakenAgainUntilAnotherIsOffered) {
  const std::string record = program + ".rolled-back";
  auto rolledBack = [&] { return exists(record) ? readAll(record) : "none"; };
  auto offerOf = [](const std::string& version) {
    heartbeatResponse r;
    r.upgrade = wire::upgradeInstruction{.target_version = version, .channel = "canary"};
    return r;
  };
  auto heartbeatBody = [&] {
    const auto got = console.received();
    return got.empty() ? std::string() : got.back().body;
  };

  // Reverted at a start, or after failed heartbeats: the record is made
  // either way.
  for (const bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "at a start" : "after heartbeats");
    // In the second round the revert before it has already used up the kept file and the marker,
    // so only the record and the program need resetting.
    std::filesystem::remove(record);
    std::ofstream(program, std::ios::trunc) << kOld;
    agent = fresh();
    serve(kNew, manifestFor(kNew));
    ASSERT_TRUE(runUpgrade(*agent, "1.3.3", "canary").ok());
    EXPECT_EQ(rolledBack(), "none") << "a swap alone is no rollback";
    // Both ways add up to three: three starts, or one start and the two failed heartbeats below.
    for (int start = 1; start <= (atStart ? 3 : 1); ++start) {
      agent = fresh();
      startUpgradeMonitorFromMarker(*agent);
    }
    for (int beat = 0; !atStart && beat < 2; ++beat) checkUpgradeRevert(*agent, false);
    EXPECT_EQ(readAll(program), kOld);
    EXPECT_EQ(rolledBack(), "{\"version\":\"1.3.3\"}");
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // The old program: the offer of that release again is refused without a
  // download, also with another spelling.
  agent = fresh();
  EXPECT_EQ(rollbackToReport(*agent), "1.3.3");
  const size_t before = console.count();
  for (const std::string again : {"1.3.3", "v1.3.3"}) {
    platform::base::testing::LogCapture log;
    checkUpgradeFromHeartbeat(*agent, offerOf(again));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"fleet-upgrade: " + again +
                                                    " was rolled back on this host, ignoring it until another "
                                                    "version is offered"});
    EXPECT_FALSE(agent->upgradeInProgress.load());
  }
  EXPECT_EQ(console.count(), before);

  // Its heartbeats report the rollback until one is accepted; a refused one
  // does not count.
  const std::string offer = R"({"accepted":true,"upgrade":{"target_version":"1.3.3","channel":"canary"}})";
  // Three replies for three heartbeats: the 403 leaves the rollback still to be told, the first
  // 200 marks it as told, and the second 200 answers a heartbeat that no longer carries it.
  console.push({403, R"({"accepted":false,"lifecycle_status":"paused"})"});
  console.push({200, offer});
  console.push({200, offer});
  EXPECT_FALSE(heartbeat(*agent).ok());
  EXPECT_NE(heartbeatBody().find(R"("rolled_back_from":"1.3.3")"), std::string::npos) << heartbeatBody();
  ASSERT_TRUE(heartbeat(*agent).ok());
  EXPECT_NE(heartbeatBody().find(R"("rolled_back_from":"1.3.3")"), std::string::npos) << heartbeatBody();
  ASSERT_TRUE(heartbeat(*agent).ok());
  EXPECT_EQ(heartbeatBody().find("rolled_back_from"), std::string::npos) << heartbeatBody();
  // The record outlives the report with its version intact, because the same release must still be
  // refused after a restart, as the next steps show.
  EXPECT_EQ(rolledBack(), "{\"version\":\"1.3.3\",\"reported\":true}");
  EXPECT_EQ(readAll(program), kOld) << "the offer that came with the heartbeats was not taken";
  EXPECT_FALSE(agent->upgradeInProgress.load());

  // A restart keeps refusing it; another release is taken, and the record
  // goes.
  agent = fresh();
  checkUpgradeFromHeartbeat(*agent, offerOf("1.3.3"));
  EXPECT_FALSE(agent->upgradeInProgress.load());
  const std::string kNext = "new program 1.3.4\n";
  exits.clear();
  serve(kNext, manifestFor(kNext, "# tag=1.3.4\n"));
  checkUpgradeFromHeartbeat(*agent, offerOf("1.3.4"));
  // Checked before the wait: taking another release removes the record within the call itself,
  // while the download and swap may still be going on after it returns.
  EXPECT_EQ(rolledBack(), "none");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The flag falls when the upgrade is over, so the program and the exits are read only after this
  // loop. The deadline turns a hang into a failed check.
  while (agent->upgradeInProgress.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(agent->upgradeInProgress.load());
  EXPECT_EQ(readAll(program), kNext);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(Upgrade, ARevertThatFailsLeavesNoRollbackRecord) {
  serve(kNew, manifestFor(kNew));
  ASSERT_TRUE(runUpgrade(*agent, "1.3.3", "canary").ok());
  // Takes away the one file a revert needs. The third start then tries and fails, and since the
  // new program is still in place, it must not be recorded as rolled back.
  std::filesystem::remove(program + ".prev");
  platform::base::testing::LogCapture log;
  for (int start = 1; start <= 3; ++start) {
    agent = fresh();
    startUpgradeMonitorFromMarker(*agent);
  }
  EXPECT_EQ(readAll(program), kNew);
  EXPECT_FALSE(exists(program + ".rolled-back"));
  EXPECT_TRUE(exists(program + ".upgrade-marker"));
  EXPECT_EQ(log.lines().back(), "fleet-upgrade: revert failed: no previous binary at " + program + ".prev");
}

TEST_F(Upgrade, OffersAreJudgedBeforeAnyDownload) {
  struct Case {
    std::string target;
    std::string key;
    std::vector<std::string> lines;
  };
  const std::string own = buildinfo::version();
  // An offer of the running version, with or without a leading v, is dropped in silence; an empty
  // target and a missing key each log one line.
  const std::vector<Case> cases = {
      {own, key.hex, {}},
      {"v" + own, key.hex, {}},
      {"", key.hex, {"fleet-upgrade: received empty target_version, ignoring"}},
      {"2.0.0", "", {"fleet-upgrade: no PELLOMAR_UPGRADE_KEY configured, ignoring upgrade to 2.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    agent = fresh();
    agent->upgradeKey = c.key;
    heartbeatResponse offer;
    offer.upgrade = wire::upgradeInstruction{.target_version = c.target, .channel = "canary"};
    platform::base::testing::LogCapture log;
    checkUpgradeFromHeartbeat(*agent, offer);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_FALSE(agent->upgradeInProgress.load());
  }
  // The console is new for each test, so zero means that none of the four offers led to a request.
  EXPECT_EQ(console.count(), 0u);
}

}  // namespace
}  // namespace pellomar::agent::link
