// Distribution of the agent program: the enrollment check, the files of the
// distribution directory with ranges and conditional requests, the
// signature (checked by openssl against the served key), the version pin
// and the installer script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/api/enroll/enroll_testing.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Browser;

// The literal is split after \x7f because E is a hex digit and would otherwise be read as part of
// the escape. Bytes 1 to 3 are "ELF", which the range case below asks for.
const std::string kProgram = std::string(
                                 "\x7f"
                                 "ELF agent build 1.5.0\n") +
                             std::string(5000, 'p');

// Fixture with its own distribution directory, holding a program and a manifest that matches it,
// and an enrollment token. Tests change the files between requests and expect the next answer to
// reflect that.
class Dist : public testing::EnrollTest {
 protected:
  config::Config config() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/plm-dist-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dist_ = tmpl;
    config::Config c = EnrollTest::config();
    c.AgentDistDir = dist_;
    return c;
  }
  void SetUp() override {
    EnrollTest::SetUp();
    if (HasFatalFailure()) return;
    // The files can be written only after the base SetUp, since dist_ gets its value in config().
    write("pellomar-agent_linux_amd64", kProgram);
    manifest("# release tag=v1.5.0\n");
    token = createToken();
    ASSERT_FALSE(token.empty());
  }
  void TearDown() override {
    EnrollTest::TearDown();
    fs::remove_all(dist_);
  }
  void write(const std::string& name, const std::string& content, const std::string& dir = "") {
    // The temporary stream is closed at the end of the statement, so a request made right after it
    // sees the whole content. An existing file is replaced.
    std::ofstream(fs::path(dir.empty() ? dist_ : dir) / name, std::ios::binary | std::ios::trunc) << content;
  }
  void manifest(const std::string& comment) {
    // The digest is that of kProgram whatever the comment, so tests vary only the first line,
    // where the version tag stands.
    write("SHA256SUMS", comment + platform::crypto::sha256_hex(kProgram) + "  pellomar-agent_linux_amd64\n");
  }
  void useDistDir(const std::string& dir) {
    config::Config c = core().cfg();
    c.AgentDistDir = dir;
    // The former core is set aside, not destroyed, and lives as long as the fixture. There is room
    // for one, so a second call in the same test would destroy the first core.
    keepCore_ = std::move(core_);
    core_ = makeCore(c);
    core().setClock(*clock_);
    rebuild();
  }
  // The key file lies in configDir_, which the TearDown above does not remove itself, so tests
  // that cause a key to be created unlink it at their end.
  std::string keyFile() { return configDir_ + "/upgrade-signing.key"; }
  Answer upgrade(const std::string& version, const std::string& file) {
    return agentCall("GET", "/api/v1/agent/upgrade/" + version + "/" + file, "");
  }

  std::string dist_;
  std::string token;
  std::unique_ptr<ServerCore> keepCore_;
};

// Runs argv; its exit code.
int run(const std::vector<std::string>& argv) {
  auto p = platform::proc::Process::start({.argv = argv, .stdout_mode = platform::proc::Stdio::Null});
  // -1 stands for a program that could not be started or waited for, so it cannot be mistaken for
  // success.
  if (!p.ok()) return -1;
  auto e = p->wait(Context::background());
  return e.ok() ? e->code : -1;
}

// Fetches key, manifest and signature as an installer would and has openssl check them, so the
// signature is judged by a program other than the one that made it.
TEST_F(Dist, OpensslVerifiesTheSignatureUnderTheServedKey) {
  const Answer key = download("/agent/upgrade-key", token);
  ASSERT_EQ(key.status, 200) << key.body;
  // 64 hex digits and the newline.
  ASSERT_EQ(key.body.size(), 65u);
  EXPECT_EQ(key.body.back(), '\n');
  EXPECT_EQ(key.headers.get("Content-Type"), "text/plain; charset=utf-8");
  const Answer sums = download("/agent/SHA256SUMS", token);
  const Answer sig = download("/agent/SHA256SUMS.sig", token);
  ASSERT_EQ(sums.status, 200);
  ASSERT_EQ(sig.status, 200);
  EXPECT_EQ(sig.body.size(), 64u);
  EXPECT_EQ(sig.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sig.headers.get("Cache-Control"), "no-store");
  // The same manifest and key sign to the same bytes.
  EXPECT_EQ(download("/agent/SHA256SUMS.sig", token).body, sig.body);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  // The file holds the private signing key, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The raw key in the SubjectPublicKeyInfo form openssl reads.
  std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  // i runs over 0, 2, up to 62, which gives 32 bytes and leaves the newline at index 64 alone.
  // With the 12 bytes already there, the structure is 44 bytes long.
  for (size_t i = 0; i + 1 < 64; i += 2) der += static_cast<char>(std::stoi(key.body.substr(i, 2), nullptr, 16));
  const std::string dir = configDir_;
  std::ofstream(dir + "/pub.pem") << "-----BEGIN PUBLIC KEY-----\n"
                                  << platform::text::base64_encode(der, platform::text::kStdEncoding)
                                  << "\n-----END PUBLIC KEY-----\n";
  write("sums", sums.body, dir);
  write("sig", sig.body, dir);
  // -rawin hands openssl the manifest itself and not a digest, as Ed25519 signs the whole message.
  const std::vector<std::string> verify = {"openssl",     "pkeyutl",        "-verify",   "-pubin",
                                           "-inkey",      dir + "/pub.pem", "-rawin",    "-in",
                                           dir + "/sums", "-sigfile",       dir + "/sig"};
  EXPECT_EQ(run(verify), 0);
  // A manifest replaced after the signature was fetched fails the check.
  manifest("# tag=v1.5.1\n");
  write("sums", download("/agent/SHA256SUMS", token).body, dir);
  // run() also gives a nonzero result when openssl cannot start. The successful check above shows
  // that it does start, so this failure comes from the changed manifest.
  EXPECT_NE(run(verify), 0);
  for (const char* f : {"/pub.pem", "/sums", "/sig"}) ::unlink((dir + f).c_str());
  ::unlink(keyFile().c_str());
}

// Goes through the token routes in an order that matters: plain downloads first, then a missing
// file and a directory in its place, and last the registration that uses up the token.
TEST_F(Dist, TokenRoutesAnswerByTokenAndDirectory) {
  // Any number of downloads until a registration consumes the token.
  for (int i = 0; i < 3; ++i) {
    const Answer a = download("/agent/pellomar-agent_linux_amd64", token);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kProgram);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(a.headers.get("Last-Modified").empty());
  }
  struct Case {
    const char* name;
    std::string path, token;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  };
  const Answer whole = download("/agent/pellomar-agent_linux_amd64", token);
  // The server's own date goes into the "unchanged" case, which has to give a 304 with an empty
  // body.
  const std::string lastModified(whole.headers.get("Last-Modified"));
  const std::vector<Case> cases = {
      {"no token", "/agent/SHA256SUMS", "", {}, 401, plain("X-Enroll-Token header required")},
      {"unknown token", "/agent/upgrade-key", "plm-enroll-nope", {}, 401, plain("invalid or expired enrollment token")},
      {"a range", "/agent/pellomar-agent_linux_amd64", token, {{"Range", "bytes=1-3"}}, 206, "ELF"},
      {"unchanged", "/agent/pellomar-agent_linux_amd64", token, {{"If-Modified-Since", lastModified}}, 304, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = download(c.path, c.token, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  ::unlink((dist_ + "/pellomar-agent_linux_amd64").c_str());
  EXPECT_EQ(download("/agent/pellomar-agent_linux_amd64", token).body, plain("agent binary not available"));
  // A directory under the program's name can be opened, unlike a missing file, so this reaches the
  // check after the open and gives 500, not 404.
  fs::create_directory(dist_ + "/pellomar-agent_linux_amd64");
  EXPECT_EQ(download("/agent/pellomar-agent_linux_amd64", token).status, 500);

  const Answer reg =
      agentCall("POST", "/api/v1/agents/register", R"({"machine_id":"m1","enrollment_token":")" + token + "\"}");
  ASSERT_EQ(reg.status, 200) << reg.body;
  // The token that worked above is now consumed, so even the routes whose files are still in place
  // refuse it.
  for (const char* path : {"/agent/SHA256SUMS", "/agent/SHA256SUMS.sig", "/agent/upgrade-key"}) {
    EXPECT_EQ(download(path, token).body, plain("invalid or expired enrollment token")) << path;
  }
}

// The three routes that read the directory answer 503, while the key route depends only on the key
// file in configDir_.
TEST_F(Dist, WithoutADirectoryOnlyTheKeyIsServed) {
  useDistDir("");
  for (const char* path : {"/agent/pellomar-agent_linux_amd64", "/agent/SHA256SUMS", "/agent/SHA256SUMS.sig"}) {
    const Answer a = download(path, token);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, plain("agent binary distribution not configured")) << path;
  }
  EXPECT_EQ(download("/agent/upgrade-key", token).status, 200);
  ::unlink(keyFile().c_str());
}

TEST_F(Dist, AMalformedKeyFileIsRefusedUntilRepaired) {
  // A damaged key file is reported and not replaced by a new key, which would differ from the one
  // agents already hold.
  write("upgrade-signing.key", "not a key\n", configDir_);
  EXPECT_EQ(download("/agent/upgrade-key", token).body, plain("upgrade signing key unavailable"));
  EXPECT_EQ(download("/agent/SHA256SUMS.sig", token).status, 503);
  // Blanks and newlines around the 64 hex digits are accepted. The same core serves this request,
  // so the earlier failure was not remembered.
  write("upgrade-signing.key", "  " + std::string(64, 'a') + "\n\n", configDir_);
  const Answer key = download("/agent/upgrade-key", token);
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(download("/agent/SHA256SUMS.sig", token).status, 200);
  ::unlink(keyFile().c_str());
}

TEST_F(Dist, TheVersionPinGatesTheUpgradeRoutes) {
  struct Case {
    std::string comment, version;
    int status;
  };
  // A leading lower-case v is ignored on either side, but a capital V is not, so "V1.5.0" is a
  // 404. Without a tag any version passes, even 9.9.9. In "# tag= tag=2.0" the empty tag is passed
  // over and 2.0 counts.
  const std::vector<Case> cases = {
      {"# tag=v1.5.0\n", "1.5.0", 200},  {"# tag=v1.5.0\n", "v1.5.0", 200}, {"# tag=v1.5.0\n", "1.5.1", 404},
      {"# tag=v1.5.0\n", "V1.5.0", 404}, {"# no pin\n", "9.9.9", 200},      {"# tag= tag=2.0\n", "2.0", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment + c.version);
    // The manifest is read on each request, so rewriting it is enough to move the pin while the
    // core keeps running.
    manifest(c.comment);
    for (const char* file : {"binary", "SHA256SUMS", "SHA256SUMS.sig"}) {
      const Answer a = upgrade(c.version, file);
      EXPECT_EQ(a.status, c.status) << file << ": " << a.body;
      if (c.status == 404) {
        EXPECT_EQ(a.body, plain("upgrade version not found"));
      }
    }
  }
  // The last case left the tag at 2.0, so version 1.5.0 would be a 404. Getting 401 shows that the
  // agent's key is checked before the version.
  EXPECT_EQ(agentCall("GET", "/api/v1/agent/upgrade/1.5.0/binary", "", {{"X-API-Key", "wrong"}}).status, 401);
  ::unlink(keyFile().c_str());
}

// agentDistPath looks only at the text of the paths, so none of these directories has to exist.
TEST(AgentDistPath, StaysInsideTheDirectory) {
  struct Case {
    std::string dir, name;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/srv/dist", "SHA256SUMS", "/srv/dist/SHA256SUMS"},
      {"/srv/./dist/", "pellomar-agent_linux_amd64", "/srv/dist/pellomar-agent_linux_amd64"},
      {"dist", "SHA256SUMS", "dist/SHA256SUMS"},
      {"/srv/dist", "../etc/passwd", std::nullopt},
      {"/srv/dist", "sub/../../x", std::nullopt},
      {"/srv/dist", "/etc/passwd", std::nullopt},
      {"/srv/dist", "a/../SHA256SUMS", std::nullopt},
      {"/srv/dist", "", std::nullopt},
      {"/srv/dist", ".", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    EXPECT_EQ(agentDistPath(c.dir, c.name), c.path);
  }
}

TEST_F(Dist, TheInstallerIsServedToAnyone) {
  // This browser is not signed in and sends no token.
  Browser b(routes_);
  const Answer a = b.get("/install-agent.sh");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/x-shellscript; charset=utf-8");
  // rfind with position 0 can only match at the start, so this tests for the prefix: the script
  // has to begin with its interpreter line.
  EXPECT_EQ(a.body.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_EQ(b.get("/install-agent.sh").body, a.body);
}

}  // namespace
}  // namespace pellomar::api
