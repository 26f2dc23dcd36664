// The SMTP client's stages against a scripted loopback server, and the
// message it forms.
#include "internal/api/alerts/smtp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/api/alerts/delivery.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {
namespace {

// One step of a conversation: a client line must start with `expect`; the
// server answers `reply` (lines joined by CR LF) unless it is empty, in
// which case it says nothing more. With `data`, the message up to the end
// mark is read before the answer; with `tls`, the answer is followed by a
// server handshake with the certificate and key in `tlsDir`.
struct step {
  // Matched as a prefix, so "MAIL FROM:" takes whatever sender follows and "AUTH PLAIN " leaves
  // the credentials open, while a full line pins them down.
  std::string expect;
  std::string reply;
  // The 354 that invites the message is sent by the server itself; `reply` is then the verdict on
  // the message, such as "250 queued".
  bool data = false;
  bool tls = false;
};

// Serves one connection on `host`: a greeting, then the script. Records
// every line the client sent (a data block as one entry).
class scriptedSMTP {
 public:
  // Leaves the socket listening before it returns, so a test may read port() and connect at once
  // without waiting for the server thread to reach accept.
  scriptedSMTP(std::string host, std::string greeting, std::vector<step> script, std::string tlsDir = "")
      : host_(std::move(host)), greeting_(std::move(greeting)), script_(std::move(script)), tlsDir_(std::move(tlsDir)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0 from the zeroed struct, so the kernel picks a free one and tests running
    // side by side do not collide. getsockname below reads the choice back.
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is ready. mu_ and got_ are declared after thread_, but by the
    // time the constructor's body runs they exist, so serve can use them.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes an accept that is still waiting because no client ever came;
  // without it the join would hang. With a client connected, the thread ends once that client
  // closes its side.
  ~scriptedSMTP() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the descriptor is closed and before the members go, as serve uses both.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy under the lock, because the server thread may still be adding lines while the
  // test looks at them.
  std::vector<std::string> got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    // The destructor's shutdown ends up here when nothing connected.
    if (c < 0) return;
    std::string in;
    SSL_CTX* sctx = nullptr;
    SSL* ssl = nullptr;
    // Gives the text before the next `end` and removes it with the mark; what follows stays in
    // `in` for the next call. With "DATA\r\nab" held, asking for CR LF returns "DATA" and keeps
    // "ab". It looks at `ssl` on each read, so the same function serves both sides of a STARTTLS.
    // A closed or failed connection gives nullopt.
    auto readUntil = [&](std::string_view end) -> std::optional<std::string> {
      for (;;) {
        if (const size_t at = in.find(end); at != std::string::npos) {
          std::string out = in.substr(0, at);
          in.erase(0, at + end.size());
          return out;
        }
        char buf[4096];
        const ssize_t n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        in.append(buf, static_cast<size_t>(n));
      }
    };
    // Adds the final CR LF only; a reply of several lines brings its inner ones. MSG_NOSIGNAL
    // turns a write to a client that has already gone into an error, which is ignored, instead of
    // a SIGPIPE that would end the test program.
    auto say = [&](const std::string& reply) {
      const std::string out = reply + "\r\n";
      if (ssl != nullptr) {
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      } else {
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
    };
    say(greeting_);
    size_t next = 0;
    // Goes on reading after the script has run out, so that an unexpected QUIT or DATA is still
    // recorded for the checks on what was not sent.
    while (auto line = readUntil("\r\n")) {
      // Recorded before the answer goes out: once the client has seen a reply, the line that
      // caused it is already in got_.
      record(*line);
      if (next >= script_.size()) continue;  // unscripted: recorded, not answered
      const step& s = script_[next++];
      // A mismatch is reported but still answered, so one wrong line does not leave the client
      // waiting for its deadline.
      EXPECT_EQ(line->rfind(s.expect, 0), 0u) << "client sent " << *line << ", script wants " << s.expect;
      if (s.reply.empty()) break;  // silence: the client's deadline must end it
      if (s.data) {
        say("354 go ahead");
        // The CR LF that ends the last line belongs to the mark and is taken away with it, so a
        // recorded message has no line end after its last line.
        auto block = readUntil("\r\n.\r\n");
        if (!block) break;
        record(*block);
      }
      say(s.reply);
      // The go-ahead has to leave in clear text, which is why the TLS objects are made only after
      // say.
      if (s.tls) {
        sctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(sctx, (tlsDir_ + "/cert.pem").c_str());
        SSL_CTX_use_PrivateKey_file(sctx, (tlsDir_ + "/key.pem").c_str(), SSL_FILETYPE_PEM);
        // From here `ssl` is set, and readUntil and say go through TLS.
        ssl = SSL_new(sctx);
        SSL_set_fd(ssl, c);
        // Clear text left over from before the handshake must not be read as if it had arrived
        // inside TLS.
        in.clear();
        if (SSL_accept(ssl) != 1) break;  // the client refused the certificate
        // A marker in the record between the lines sent in the clear and those sent over TLS.
        record("[tls]");
      }
    }
    // Hold the connection until the client closes it.
    while (readUntil("\r\n")) {
    }
    if (ssl != nullptr) SSL_free(ssl);
    if (sctx != nullptr) SSL_CTX_free(sctx);
    ::close(c);
  }
  void record(std::string s) {
    std::lock_guard l(mu_);
    got_.push_back(std::move(s));
  }

  std::string host_, greeting_;
  std::vector<step> script_;
  std::string tlsDir_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  // Guards got_, which the server thread fills while the test thread reads it.
  std::mutex mu_;
  std::vector<std::string> got_;
};

// A hyphen after the code means more lines follow, a blank marks the last one. It offers both AUTH
// PLAIN and STARTTLS, so a case that uses it does not fail for want of an extension.
const std::string kEHLO = "250-mx.example\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS";

// Each case gets its own server and one sendEmail; the stage and the start of the failure text
// must match. Usually the last scripted reply is the refusal under test.
TEST(SMTP, Stages) {
  struct Case {
    const char* name;
    std::string host = "127.0.0.1";
    std::string greeting = "220 mx.example ready";
    std::vector<step> script;
    std::string user, to = "a@example.test";
    bool tls = false;
    Duration deadline = kSMTPDeadline;
    std::string stage;    // empty: success
    std::string message;  // prefix of the failure's text
    // Prefixes that no recorded line may begin with.
    std::vector<std::string> notSent = {};
  };
  const Case cases[] = {
      {.name = "greeting refused",
       .greeting = "554 no service",
       .stage = "connect",
       .message = "SMTP-Verbindung fehlgeschlagen: 554 no service"},
      {.name = "STARTTLS refused",
       .script = {{"EHLO localhost", kEHLO}, {"STARTTLS", "454 4.7.0 TLS not available"}},
       .tls = true,
       .stage = "tls",
       .message = "TLS-Aushandlung fehlgeschlagen: 454 4.7.0 TLS not available"},
      {.name = "TLS handshake stalls until the deadline",
       .script = {{"EHLO localhost", kEHLO}, {"STARTTLS", "220 go ahead"}},
       .tls = true,
       .deadline = base::milliseconds(500),
       .stage = "tls",
       .message = "TLS-Aushandlung fehlgeschlagen: i/o timeout"},
      {.name = "AUTH refused",
       .script = {{"EHLO localhost", kEHLO}, {"AUTH PLAIN ", "535 5.7.8 credentials invalid"}},
       .user = "ops",
       .stage = "auth",
       .message = "Anmeldung fehlgeschlagen: 535 5.7.8 credentials invalid"},
      {.name = "PLAIN in the clear to another host",
       .host = "127.0.0.2",
       .script = {{"EHLO localhost", kEHLO}},
       .user = "ops",
       .stage = "auth",
       .message = "Anmeldung fehlgeschlagen: unencrypted connection",
       .notSent = {"AUTH", "MAIL"}},
      {.name = "AUTH not offered",
       .script = {{"EHLO localhost", "250 mx.example"}},
       .user = "ops",
       .stage = "auth",
       .message = "Anmeldung fehlgeschlagen: server does not offer AUTH PLAIN"},
      {.name = "MAIL refused",
       .script = {{"EHLO localhost", kEHLO}, {"MAIL FROM:<pm@example.test>", "553 sender refused"}},
       .stage = "mail",
       .message = "Absender abgelehnt: 553 sender refused"},
      {.name = "second RCPT refused",
       .script = {{"EHLO localhost", kEHLO},
                  {"MAIL FROM:<pm@example.test>", "250 ok"},
                  {"RCPT TO:<a@example.test>", "250 ok"},
                  {"RCPT TO:<b@example.test>", "550 no such user"}},
       .to = "a@example.test, b@example.test",
       .stage = "rcpt",
       .message = "Empfänger b@example.test abgelehnt: 550 no such user",
       .notSent = {"DATA"}},
      {.name = "trailing comma gives an empty recipient",
       .script = {{"EHLO localhost", kEHLO},
                  {"MAIL FROM:", "250 ok"},
                  {"RCPT TO:<a@example.test>", "250 ok"},
                  {"RCPT TO:<>", "501 empty"}},
       .to = "a@example.test,",
       .stage = "rcpt",
       .message = "Empfänger  abgelehnt: 501 empty"},
      {.name = "DATA refused",
       .script = {{"EHLO localhost", kEHLO},
                  {"MAIL FROM:", "250 ok"},
                  {"RCPT TO:", "250 ok"},
                  {"DATA", "554 message refused", true}},
       .stage = "data",
       .message = "Datenübertragung fehlgeschlagen: 554 message refused"},
      {.name = "HELO when EHLO is refused, then success",
       .script = {{"EHLO localhost", "502 no"},
                  {"HELO localhost", "250 mx.example"},
                  {"MAIL FROM:", "250 ok"},
                  {"RCPT TO:", "250 ok"},
                  {"DATA", "250 queued", true}},
       .notSent = {"QUIT"}},
      {.name = "login to the local host in the clear",
       .script = {{"EHLO localhost", kEHLO},
                  {"AUTH PLAIN AG9wcwBwYTU1", "235 ok"},  // "\0ops\0pa55"
                  {"MAIL FROM:", "250 ok"},
                  {"RCPT TO:", "250 ok"},
                  {"DATA", "250 queued", true}},
       .user = "ops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedSMTP server(c.host, c.greeting, c.script);
    // The password is set even where no user is, so the check below that it does not appear in a
    // failure text covers every case.
    const smtpSettings s{.host = c.host,
                         .port = server.port(),
                         .user = c.user,
                         .tls = c.tls,
                         .password = "pa55",
                         .from = "pm@example.test",
                         .to = c.to,
                         .deadline = c.deadline};
    // Without a guard the address is not checked, which lets the mail go to a loopback server.
    Status st = sendEmail(Context::background(), nullptr, s, "Betreff", "Text");
    auto [stage, message] = alertStageAndMessage(st);
    EXPECT_EQ(stage, c.stage);
    // Only the expected length is compared, so text after the prefix may differ. For a success the
    // expected text is empty and this compares nothing; the stage and the status decide.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    EXPECT_EQ(message.find("pa55"), std::string::npos);
    if (c.stage.empty()) {
      EXPECT_TRUE(st.ok()) << message;
    }
    const auto got = server.got();
    for (const std::string& line : got) {
      // rfind with position 0 can match only at the start of the line, so 0 means the line begins
      // with the forbidden prefix.
      for (const std::string& no : c.notSent) EXPECT_NE(line.rfind(no, 0), 0u) << line;
    }
  }
}

TEST(SMTP, MessageAsSent) {
  scriptedSMTP server("127.0.0.1", "220 ready",
                      {{"EHLO localhost", kEHLO},
                       {"MAIL FROM:<pm@example.test>", "250 ok"},
                       {"RCPT TO:<a@example.test>", "250 ok"},
                       {"RCPT TO:<b@example.test>", "250 ok"},
                       {"DATA", "250 queued", true}});
  // A clock that stands still, so the Date header can be compared to the second.
  class fixed final : public Clock {
   public:
    TimePoint now() const override { return *platform::text::parse_rfc3339("2026-03-01T12:00:05Z"); }
    bool sleep_until(const Context& ctx, TimePoint) const override { return !ctx.done(); }
  } clock;
  // The blanks around the first address must be trimmed; the To header then joins the two with a
  // comma and one blank.
  const smtpSettings two{.host = "127.0.0.1",
                         .port = server.port(),
                         .tls = false,
                         .from = "pm@example.test",
                         .to = " a@example.test ,b@example.test"};
  // The CR and the LF of the subject each become a blank, giving "Alarm  Bcc: x" on one line and
  // no Bcc header. In the body the bare LF becomes CR LF and a leading dot is doubled: ".first"
  // goes out as "..first", "..third" as "...third".
  ASSERT_TRUE(
      sendEmail(Context::background(), nullptr, two, "Alarm\r\nBcc: x", ".first\nsecond\r\n..third", clock).ok());
  const auto got = server.got();
  // EHLO, MAIL, two RCPT and DATA make five entries; the message is the sixth.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5],
            "From: pm@example.test\r\n"
            "To: a@example.test, b@example.test\r\n"
            "Subject: Alarm  Bcc: x\r\n"
            "Date: Sun, 01 Mar 2026 12:00:05 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "..first\r\nsecond\r\n...third");
}

TEST(SMTP, ControlCharactersFailBeforeConnecting) {
  struct Case {
    std::string from, to, stage, message;
  };
  // The second case has a good address before the bad one, so every recipient must be looked at;
  // its text shows the line break escaped. The third gives the length 16, 15 characters and the
  // NUL, because a plain literal would end before the NUL.
  const Case cases[] = {
      {"pm@example.test\r\nBcc: x@evil.test", "a@example.test", "mail",
       "Absender abgelehnt: address contains a control character"},
      {"pm@example.test", "a@example.test, b@example.test\nBcc: x", "rcpt",
       "Empfänger \"b@example.test\\nBcc: x\" abgelehnt: address contains a control character"},
      {std::string("pm@example.test\0", 16), "a@example.test", "mail",
       "Absender abgelehnt: address contains a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Port 1 on the loopback is closed: reaching it would be stage connect.
    const smtpSettings s{.host = "127.0.0.1", .port = 1, .tls = false, .from = c.from, .to = c.to};
    EXPECT_EQ(alertStageAndMessage(sendEmail(Context::background(), nullptr, s, "S", "B")),
              (std::pair<std::string, std::string>{c.stage, c.message}));
  }
  // The counter-check: with clean addresses the same port fails at "connect", which shows that the
  // cases above were refused before dialling.
  const smtpSettings closed{.host = "127.0.0.1", .port = 1, .tls = false, .from = "a@b", .to = "c@d"};
  auto [stage, message] = alertStageAndMessage(sendEmail(Context::background(), nullptr, closed, "S", "B"));
  EXPECT_EQ(stage, "connect");
  EXPECT_EQ(message.rfind("Verbindung fehlgeschlagen: ", 0), 0u) << message;
}

TEST(SMTP, SubjectEncoding) {
  EXPECT_EQ(encodeSubject("[Pellomar] Test-Alarm"), "[Pellomar] Test-Alarm");
  EXPECT_EQ(encodeSubject("a\r\nb"), "a  b");
  // The 5 characters are 7 bytes in UTF-8, which make 12 base64 characters with two of padding.
  EXPECT_EQ(encodeSubject("Größe"), "=?UTF-8?B?R3LDtsOfZQ==?=");

  std::string longText;
  // 13 bytes each time, 520 in all. A word of 75 characters has 12 for its frame, leaving room for
  // 60 of base64 or 45 bytes, so at least 12 words are needed.
  for (int i = 0; i < 40; ++i) longText += "Überfällig ";
  const std::string enc = encodeSubject(longText);
  std::string decoded;
  size_t words = 0;
  // Walks the words by their separator, CR LF and a blank; the 3 added to `end` skips it. The last
  // word runs to the end of the text.
  for (size_t pos = 0; pos < enc.size();) {
    size_t end = enc.find("\r\n ", pos);
    if (end == std::string::npos) end = enc.size();
    const std::string word = enc.substr(pos, end - pos);
    ++words;
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    ASSERT_EQ(word.substr(word.size() - 2), "?=");
    // Takes off the 10 characters of "=?UTF-8?B?" in front and the 2 of "?=" behind.
    auto part = platform::text::base64_decode(word.substr(10, word.size() - 12));
    ASSERT_TRUE(part.ok());
    // Each word must decode to whole characters by itself, so a cut may not fall between the two
    // bytes of an "Ü".
    EXPECT_TRUE(platform::text::valid_utf8(*part)) << "a word splits a character";
    decoded += *part;
    pos = end == enc.size() ? end : end + 3;
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(decoded, longText);
}

// A self-signed certificate for localhost and 127.0.0.2 that the client
// trusts through SSL_CERT_FILE while the test runs.
class SMTPTLS : public testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/plm-smtp-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    platform::proc::Command cmd{
        .argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-days", "1", "-subj", "/CN=mx.test", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.2",
                 "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem"},
        .stdout_mode = platform::proc::Stdio::Null,
        .stderr_mode = platform::proc::Stdio::Null};
    auto p = platform::proc::Process::start(cmd);
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto exit = p->wait(Context::background());
    ASSERT_TRUE(exit.ok() && exit->ok());
    // Copied before setenv, which may make the pointer from getenv invalid.
    if (const char* old = ::getenv("SSL_CERT_FILE")) saved_ = old;
    ::setenv("SSL_CERT_FILE", (dir_ + "/cert.pem").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  // Empty when the variable was not set, so that TearDown removes it instead of leaving it set to
  // "".
  std::optional<std::string> saved_;
};

TEST_F(SMTPTLS, StartTLSVerifiesTheServerAndThenAllowsLogin) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<step> script;
    std::string stage, message;
  };
  const Case cases[] = {
      {"login over TLS to another host",
       "127.0.0.2",
       {{"EHLO localhost", kEHLO},
        {"STARTTLS", "220 go ahead", false, true},
        {"EHLO localhost", kEHLO},  // the conversation starts again after the handshake
        {"AUTH PLAIN AG9wcwBwYTU1", "235 ok"},
        {"MAIL FROM:", "250 ok"},
        {"RCPT TO:", "250 ok"},
        {"DATA", "250 queued", true}},
       "",
       ""},
      {"certificate for another name",
       "127.0.0.1",
       {{"EHLO localhost", kEHLO}, {"STARTTLS", "220 go ahead", false, true}},
       "tls",
       "TLS-Aushandlung fehlgeschlagen: certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedSMTP server(c.host, "220 ready", c.script, dir_);
    const smtpSettings s{.host = c.host,
                         .port = server.port(),
                         .user = "ops",
                         .tls = true,
                         .password = "pa55",
                         .from = "pm@example.test",
                         .to = "a@example.test"};
    auto [stage, message] = alertStageAndMessage(sendEmail(Context::background(), nullptr, s, "S", "B"));
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
  }
}

}  // namespace
}  // namespace pellomar::api
