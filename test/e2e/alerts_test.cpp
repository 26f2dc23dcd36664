// Alert channels on the whole road: the operator sets up a Slack channel
// with a signing secret, a PagerDuty channel with its integration key and an
// e-mail channel through the alerts page of a real console, and "Test
// senden" reaches real peers: a webhook receiver behind nginx's TLS and
// aiosmtpd with STARTTLS, and with implicit TLS on port 465. Both peers
// present a certificate the console trusts only through SSL_CERT_FILE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/encoding.hpp"
#include "test/e2e/installation.hpp"
#include "test/support/receivers.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Whether something accepts TCP connections on host:port.
bool accepting(const std::string& host, int port) {
  // SOCK_CLOEXEC keeps the probe's descriptor out of programs started meanwhile from this process.
  // The host must be a dotted IPv4 address, since inet_pton resolves no names.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  // The socket is blocking, but on loopback a port without a listener refuses at once, so a failed
  // probe returns quickly and the caller can poll.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls until host:port accepts or the program ended.
bool waitAccepting(const LoggedProcess& p, const std::string& host, int port) {
  const TimePoint end = real_clock().now() + kGenerousWait;
  // Checking running() ends the wait as soon as the program exits, for instance over a bad
  // configuration, instead of using up the whole of kGenerousWait.
  while (real_clock().now() < end && p.running()) {
    if (accepting(host, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The mails aiosmtpd's Mailbox handler has written to `maildir`, polled
// until there are `n` or the wait is over.
std::vector<std::string> waitMails(const std::string& maildir, size_t n) {
  const TimePoint end = real_clock().now() + kGenerousWait;
  std::vector<std::string> mails;
  while (real_clock().now() < end) {
    // Each round lists the whole directory again, so the earlier result has to go first: otherwise
    // one mail seen in two rounds would count as two.
    mails.clear();
    std::error_code ec;
    // With the error_code overload a directory that does not exist yet yields an empty range
    // instead of an exception, so the loop simply polls on. The order of the entries is
    // unspecified, so an index into the result identifies a mail only when there is exactly one.
    for (const auto& e : fs::directory_iterator(maildir + "/new", ec)) mails.push_back(test::slurp(e.path()));
    // More than `n` mails also end the wait and are all returned. Callers therefore compare the
    // exact size afterwards, which catches a surplus mail as well as a timeout.
    if (mails.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return mails;
}

// Sets up the peers first and the console last: the certificate, then nginx, which ends TLS and
// forwards to the plain HTTP receiver rx_, then the SMTP server, then a console that is given the
// certificate, and at the end the administrator's session. A test drives the console through
// submit() and reads what arrived from rx_ or from the mail directory. All files live in dir_.
class AlertRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // One certificate for every loopback address the peers use, its own
    // trust anchor.
    ASSERT_EQ(
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
             "2", "-subj", "/CN=peers.e2e.test", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.3",
             "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem"}),
        0);
    webhookPort_ = free_port();
    {
      // The inner block closes the stream, and so flushes the configuration to disk, before nginx
      // is started and reads it.
      std::ofstream conf(dir_ / "nginx.conf");
      // "daemon off" keeps nginx as the direct child, so that running() and the log refer to the
      // server itself. Pid file, error log and temporary paths all point into the test's
      // directory, which keeps the run independent of the system's nginx directories. "user root"
      // lets the workers of a master run by root keep access to that directory.
      conf << "user root;\ndaemon off;\npid " << (dir_ / "nginx.pid") << ";\nerror_log " << (dir_ / "nginx.err")
           << ";\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " << dir_.path() << ";\n"
           << "  proxy_temp_path " << dir_.path() << ";\n  fastcgi_temp_path " << dir_.path() << ";\n  uwsgi_temp_path "
           << dir_.path() << ";\n  scgi_temp_path " << dir_.path() << ";\n"
           << "  server {\n    listen 127.0.0.1:" << webhookPort_ << " ssl;\n    ssl_certificate "
           << (dir_ / "cert.pem") << ";\n    ssl_certificate_key " << (dir_ / "key.pem")
           << ";\n    location / { proxy_pass " << rx_.url() << "; }\n  }\n}\n";
    }
    auto nginx =
        LoggedProcess::start({"/usr/sbin/nginx", "-p", dir_.path(), "-c", dir_ / "nginx.conf"}, {}, dir_ / "nginx.log");
    ASSERT_TRUE(nginx.ok()) << nginx.error().message();
    nginx_ = std::move(*nginx);
    // A started process is not yet a listening one, hence the wait. Both logs are printed because
    // nginx writes to its own error log once it has read the configuration, and what it says
    // before that may only be in the process log.
    ASSERT_TRUE(waitAccepting(*nginx_, "127.0.0.1", webhookPort_)) << nginx_->log() << test::slurp(dir_ / "nginx.err");

    smtpPort_ = free_port();
    smtp_ = startSMTP("127.0.0.1", smtpPort_, "--tlscert", dir_ / "mail");
    ASSERT_NE(smtp_, nullptr);

    auto inst = Installation::prepare();
    ASSERT_TRUE(inst.ok()) << inst.error().message();
    inst_ = std::move(*inst);
    // The certificate file has to exist by now, as the console gets its path in its environment.
    // The variable is passed to the console alone, so the test process keeps its own trust
    // settings.
    ASSERT_TRUE(inst_->start_console(0, {{"SSL_CERT_FILE", dir_ / "cert.pem"}}).ok());
    auto admin = inst_->sign_in();
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_ = std::make_unique<test::WebSession>(std::move(*admin));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so inst_ may still be null
    // here. The log has to be read before the reset below discards the installation.
    if (HasFailure() && inst_) std::cerr << "---- console log ----\n" << inst_->console_log();
    // The session goes before the installation whose console it talks to.
    admin_.reset();
    inst_.reset();
  }

  int run(std::vector<std::string> argv) {
    platform::proc::Command cmd{.argv = std::move(argv),
                                .stdout_mode = platform::proc::Stdio::Null,
                                .stderr_mode = platform::proc::Stdio::Null};
    auto p = platform::proc::Process::start(cmd);
    if (!p.ok()) return -1;
    auto exit = p->wait(Context::background());
    // Gives 0 only if the program ran and exited successfully, 1 if it failed or could not be
    // waited for; -1 above means it never started. The program's output is discarded, so the
    // caller sees just this number.
    return exit.ok() && exit->ok() ? 0 : 1;
  }
  // aiosmtpd on host:port, offering TLS as `tlsFlag` says ("--tlscert":
  // STARTTLS; "--smtpscert": TLS from the first byte), writing every mail
  // it accepts into `maildir`.
  std::unique_ptr<LoggedProcess> startSMTP(const std::string& host, int port, const std::string& tlsFlag,
                                           const std::string& maildir) {
    // The key option has to belong to the same TLS mode as the certificate option, so it is
    // derived from it: "--tlscert" pairs with "--tlskey", the other mode with "--smtpskey".
    const std::string keyFlag = tlsFlag == "--tlscert" ? "--tlskey" : "--smtpskey";
    // "-n" stops aiosmtpd from switching to the user nobody, who might be unable to read the key
    // or write the mail directory. The log lies beside that directory, as "mail.log" for "mail",
    // so it is not mistaken for a mail.
    auto p = LoggedProcess::start(
        {"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", host + ":" + std::to_string(port), tlsFlag,
         dir_ / "cert.pem", keyFlag, dir_ / "key.pem", "-c", "aiosmtpd.handlers.Mailbox", maildir},
        {"PATH=/usr/bin:/bin"}, maildir + ".log");
    // EXPECT rather than ASSERT, because ASSERT works only in functions returning void. The caller
    // has to check for null. A server that started but never accepted is still returned, with the
    // failure already recorded.
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    if (!p.ok()) return nullptr;
    EXPECT_TRUE(waitAccepting(**p, host, port)) << (*p)->log();
    return std::move(*p);
  }

  // Submits a form of the alerts page with the page's token; the redirect's
  // target, or the status and body when it did not redirect.
  std::string submit(const std::string& action, const Fields& fields) {
    return test::submit_form(*admin_, "/admin/alerts", action, fields);
  }
  std::string channelID(const std::string& name) {
    auto id = inst_->db().query_value<std::string>(ctx_, "SELECT id::text FROM alert_channels WHERE name = $1", name);
    EXPECT_TRUE(id.ok()) << name;
    // After a failed lookup "0" lets the calling test go on to its own assertion, with the failure
    // recorded above.
    return id.ok() ? *id : "0";
  }
  std::string webhookURL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(webhookPort_) + path;
  }
  std::string mailChannel(const std::string& name, const std::string& host, int port) {
    return submit("/admin/alerts/channel/create", {{"name", name},
                                                   {"type", "email"},
                                                   {"enabled", "on"},
                                                   {"smtp_host", host},
                                                   {"smtp_port", std::to_string(port)},
                                                   {"smtp_from", "alerts@e2e.test"},
                                                   {"smtp_to", " ops@e2e.test , oncall@e2e.test "},
                                                   {"smtp_tls", "on"}});
  }

  Context ctx_ = Context::background();
  // Members are destroyed in reverse order, so the directory, declared before the receiver and the
  // processes, outlives them while they may still use its files.
  test::TempDir dir_{"plm-e2e-alerts"};
  test::HTTPReceiver rx_;
  int webhookPort_ = 0, smtpPort_ = 0;
  std::unique_ptr<LoggedProcess> nginx_, smtp_;
  std::unique_ptr<Installation> inst_;
  std::unique_ptr<test::WebSession> admin_;
};

TEST_F(AlertRoad, ChannelTestsReachTheRealPeers) {
  ASSERT_EQ(submit("/admin/alerts/channel/create", {{"name", "Slack"},
                                                    {"type", "webhook"},
                                                    {"enabled", "on"},
                                                    {"webhook_url", webhookURL("/services/T0/B0/SLACKPATH")},
                                                    {"webhook_preset", "slack"},
                                                    {"webhook_secret", "s3cr3t"}}),
            "/admin/alerts?success=channel_created");
  ASSERT_EQ(submit("/admin/alerts/channel/create", {{"name", "PagerDuty"},
                                                    {"type", "webhook"},
                                                    {"enabled", "on"},
                                                    {"webhook_url", webhookURL("/v2/enqueue")},
                                                    {"webhook_preset", "pagerduty"},
                                                    {"pagerduty_routing_key", "PD-R0UTING-KEY"}}),
            "/admin/alerts?success=channel_created");
  ASSERT_EQ(mailChannel("Mail", "127.0.0.1", smtpPort_), "/admin/alerts?success=channel_created");

  // The order matters: the receiver's requests are checked by position below, Slack as the first
  // and PagerDuty as the second. Mail goes to the SMTP server and adds no request, which is why
  // exactly two are expected.
  for (const char* name : {"Slack", "PagerDuty", "Mail"}) {
    EXPECT_EQ(submit("/admin/alerts/channel/test", {{"channel_id", channelID(name)}}), "/admin/alerts?success=test_ok")
        << name;
  }

  const auto got = rx_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/services/T0/B0/SLACKPATH");
  // With exceptions turned off a malformed body gives a discarded value, which the is_object()
  // assertion reports together with the body.
  const nlohmann::json slack = nlohmann::json::parse(got[0].body, nullptr, false);
  ASSERT_TRUE(slack.is_object()) << got[0].body;
  EXPECT_EQ(slack["text"].get<std::string>().rfind("[Pellomar] Test-Alarm\n", 0), 0u) << got[0].body;
  EXPECT_EQ(slack["blocks"][0]["text"]["text"], "[Pellomar] Test-Alarm");
  // The signature is recomputed over the body exactly as received. Serializing the parsed JSON
  // again could change key order or spacing and so give a different HMAC.
  EXPECT_EQ(std::string(got[0].headers.get("X-Pellomar-Signature")),
            "sha256=" + platform::text::hex_encode(platform::crypto::hmac_sha256("s3cr3t", got[0].body)));
  const nlohmann::json pd = nlohmann::json::parse(got[1].body, nullptr, false);
  ASSERT_TRUE(pd.is_object()) << got[1].body;
  EXPECT_EQ(pd["routing_key"], "PD-R0UTING-KEY");
  EXPECT_EQ(pd["event_action"], "trigger");
  // This channel was created without a webhook secret, so its request must carry no signature
  // header.
  EXPECT_FALSE(got[1].headers.has("X-Pellomar-Signature"));

  const auto mails = waitMails(dir_ / "mail", 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Subject: [Pellomar] Test-Alarm"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("\nDate: "), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("To: ops@e2e.test, oncall@e2e.test"), std::string::npos) << mails[0];

  // The test of a channel being filled in: nothing stored, the trimmed
  // recipients in the answer.
  auto page = admin_->get("/admin/alerts");
  ASSERT_TRUE(page.ok());
  platform::http::Values draft;
  for (const auto& [k, v] : Fields{{"type", "email"},
                                   {"smtp_host", "127.0.0.1"},
                                   {"smtp_port", std::to_string(smtpPort_)},
                                   {"smtp_from", "alerts@e2e.test"},
                                   {"smtp_to", "  ops@e2e.test "},
                                   {"smtp_tls", "on"}}) {
    draft.add(k, v);
  }
  auto answer = admin_->post("/admin/alerts/channel/test-draft", draft, {{"X-CSRF-Token", admin_->csrf()}}, false);
  ASSERT_TRUE(answer.ok());
  // Comparing the whole object also fails on an additional field. The message names the recipient
  // without the blanks entered in the draft.
  EXPECT_EQ(nlohmann::json::parse(answer->body, nullptr, false),
            (nlohmann::json{{"ok", true}, {"stage", ""}, {"message", "Test-Mail gesendet an ops@e2e.test"}}))
      << answer->body;
  // The directory still holds the mail of the stored channel's test, so the draft's mail makes
  // two.
  EXPECT_EQ(waitMails(dir_ / "mail", 2).size(), 2u);

  // A failing receiver: the page shows the stage and the cause, never the
  // path or the secret.
  rx_.answer(500);
  auto shown = admin_->get("/admin/alerts");
  ASSERT_TRUE(shown.ok());
  platform::http::Values test;
  test.add("channel_id", channelID("Slack"));
  // Posted directly instead of through submit(), because a failed test is answered with the page
  // itself, and both its status and its body are checked.
  auto failed = admin_->post("/admin/alerts/channel/test", test);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, 200);
  EXPECT_NE(failed->body.find("Test-Versand fehlgeschlagen: [webhook] "), std::string::npos) << failed->body;
  EXPECT_EQ(failed->body.find("SLACKPATH"), std::string::npos);
  EXPECT_EQ(failed->body.find("s3cr3t"), std::string::npos);

  // Nothing of a credential is readable in the database, and tests leave
  // no history.
  auto clear = inst_->db().query_value<int64_t>(
      ctx_,
      "SELECT count(*) FROM alert_channels WHERE webhook_url LIKE '%SLACKPATH%' OR webhook_url LIKE '%enqueue%' OR "
      "webhook_secret = 's3cr3t' OR pagerduty_routing_key LIKE '%R0UTING%'");
  ASSERT_TRUE(clear.ok()) << clear.error().message();
  EXPECT_EQ(*clear, 0);
  auto history = inst_->db().query_value<int64_t>(ctx_, "SELECT count(*) FROM alert_history");
  ASSERT_TRUE(history.ok());
  // Five test sends precede this: three stored channels, the draft and the failing Slack test.
  // Neither success nor failure may leave a row.
  EXPECT_EQ(*history, 0);
}

TEST_F(AlertRoad, MailOverImplicitTLSOnPort465) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding port 465 needs root; this test runs without it";
  // Probed before the start, since otherwise waitAccepting could take a foreign listener for this
  // test's server. A program bound to all addresses on port 465 answers here too.
  if (accepting("127.0.0.3", 465)) GTEST_SKIP() << "127.0.0.3:465 is taken by another program";
  // A second server beside the one from SetUp, with a mail directory of its own, so the count
  // below starts from zero.
  auto smtps = startSMTP("127.0.0.3", 465, "--smtpscert", dir_ / "mail465");
  ASSERT_NE(smtps, nullptr);
  ASSERT_EQ(mailChannel("Mail 465", "127.0.0.3", 465), "/admin/alerts?success=channel_created");
  EXPECT_EQ(submit("/admin/alerts/channel/test", {{"channel_id", channelID("Mail 465")}}),
            "/admin/alerts?success=test_ok");
  const auto mails = waitMails(dir_ / "mail465", 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("Subject: [Pellomar] Test-Alarm"), std::string::npos) << mails[0];
}

}  // namespace
}  // namespace pellomar::e2e
