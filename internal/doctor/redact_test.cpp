#include "internal/doctor/redact.hpp"

#include <gtest/gtest.h>

namespace pellomar::doctor {
namespace {

TEST(Redact, DSN) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"postgres://app:s3cret@db.local:5432/pellomar?sslmode=require",
       "postgres://app:[REDACTED]@db.local:5432/pellomar?sslmode=require"},
      {"postgres://app@db.local/pellomar", "postgres://app@db.local/pellomar"},
      {"postgres://db.local/pellomar", "[REDACTED]"},
      {"host=db user=app password=x", "[REDACTED]"},
      {"plain-token", "[REDACTED]"},
      {"", "[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactDSN(c.in), c.want) << c.in;
}

TEST(Redact, SecretKeys) {
  for (auto k : {"DATABASE_URL", " smtp_password ", "OIDC_CLIENT_SECRET", "AWS_SECRET_ACCESS_KEY", "X_TOKEN",
                 "MY_CREDENTIAL", "api_key",
                 // without an underscore before the word
                 "PASSWORD", "password", "APIKEY", "authToken", "DBPASS", "clientSecret", "REPLPWD"}) {
    EXPECT_TRUE(isSecretKey(k)) << k;
  }
  for (auto k : {"PELLOMAR_PUBLIC_URL", "LISTEN_ADDR", "TOKENS", "KEYRING"}) EXPECT_FALSE(isSecretKey(k)) << k;
}

TEST(Redact, Lines) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"DATABASE_URL=postgres://u:pw@h/db", "DATABASE_URL=postgres://u:[REDACTED]@h/db"},
      {"  SMTP_PASSWORD = hunter2  ", "SMTP_PASSWORD=[REDACTED]"},
      {"# DATABASE_URL=postgres://u:pw@h/db", "# DATABASE_URL=postgres://u:pw@h/db"},
      {"LISTEN_ADDR=127.0.0.1:8080", "LISTEN_ADDR=127.0.0.1:8080"},
      {"2026/01/01 started with API_TOKEN=abc and PELLOMAR_PUBLIC_URL=https://x.example",
       "2026/01/01 started with API_TOKEN=[REDACTED] and PELLOMAR_PUBLIC_URL=https://x.example"},
      {"conn DATABASE_URL=postgres://u:pw@h/db ok", "conn DATABASE_URL=postgres://u:[REDACTED]@h/db ok"},
      {"x 1API_TOKEN=abc", "x 1API_TOKEN=[REDACTED]"},
      {"  my_key = v  ", "my_key=[REDACTED]"},
      {"started with my_key=v here", "started with my_key=[REDACTED] here"},
      {"DATABASE_URL=host=db user=app password=x", "DATABASE_URL=[REDACTED]"},
      {"DATABASE_URL=", "DATABASE_URL=[REDACTED]"},
      {"  # SMTP_PASSWORD=x", "  # SMTP_PASSWORD=x"},
      {"PASSWORD=hunter2", "PASSWORD=[REDACTED]"},
      {" apikey = abc ", "apikey=[REDACTED]"},
      {"retry with authToken=abc now", "retry with authToken=[REDACTED] now"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLogLine(c.in), c.want) << c.in;
}

TEST(Redact, LongLinesAreOmittedAndReadingGoesOn) {
  const std::string text = "A=1\r\nSESSION_SECRET=x\n" + std::string(70000, 'z') + "\nX_TOKEN=abc\nAFTER=1";
  EXPECT_EQ(RedactString(text),
            "A=1\nSESSION_SECRET=[REDACTED]\n[line of 70000 bytes omitted]\nX_TOKEN=[REDACTED]\nAFTER=1\n");
  EXPECT_EQ(RedactString("last"), "last\n");
  EXPECT_EQ(RedactString(""), "");
  EXPECT_EQ(RedactString("a\r\n\r\nb\r\n"), "a\n\nb\n");

  // The limit counts the line without its line end: a CR before the LF
  // does not make a line long.
  const std::string below(kMaxLineBytes - 1, 'y');
  const std::string at(kMaxLineBytes, 'y');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {below + "\n", below + "\n"},
      {below + "\r\n", below + "\n"},
      {at + "\n", "[line of 65536 bytes omitted]\n"},
      {at + "\r\n", "[line of 65536 bytes omitted]\n"},
      {at + "x\r\nok", "[line of 65537 bytes omitted]\nok\n"},
      {at, "[line of 65536 bytes omitted]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactString(c.in), c.want) << c.in.size();
}

// The streaming form gives the same result however the input is cut, and
// no part of a long line reaches its output.
TEST(Redact, StreamingMatchesWholeText) {
  const std::string text = "SMTP_PASSWORD=hunter2\r\nfree text\n" + std::string(100000, 'q') + "SECRET\r\n" +
                           "Authorization: Bearer abc\npartial";
  const std::string want = RedactString(text);
  EXPECT_EQ(want.find('q'), std::string::npos);
  EXPECT_EQ(want.find("SECRET"), std::string::npos);
  for (size_t cut : {size_t(1), size_t(7), size_t(4096), size_t(65536), size_t(65537), text.size()}) {
    std::string got;
    lineRedactor r([&](std::string_view s) {
      got.append(s);
      return Status();
    });
    for (size_t i = 0; i < text.size(); i += cut) ASSERT_TRUE(r.write(std::string_view(text).substr(i, cut)).ok());
    ASSERT_TRUE(r.finish().ok());
    EXPECT_EQ(got, want) << cut;
  }
}

TEST(Redact, FreeTextRules) {
  struct Case {
    std::string in, want;
  };
  const std::string hex48(48, 'a');
  const Case cases[] = {
      // Inline names in any letter case.
      {"retry with api_key=abc123 now", "retry with api_key=[REDACTED] now"},
      {"set db_password=pw and Mixed_Token=t", "set db_password=[REDACTED] and Mixed_Token=[REDACTED]"},
      // A line that sets a secret key loses everything after the "=".
      {"db_password=pw and Mixed_Token=t", "db_password=[REDACTED]"},
      {"exec PGPASSWORD=x pg_dump", "exec PGPASSWORD=[REDACTED] pg_dump"},
      {"login my_url=https://x.example/ ok", "login my_url=https://x.example/ ok"},
      {"PGPASSWORD=x", "PGPASSWORD=[REDACTED]"},
      {"env MYSQL_PWD=x PELLOMAR_API_KEY=y", "env MYSQL_PWD=[REDACTED] PELLOMAR_API_KEY=[REDACTED]"},
      {"REPL_PWD=x", "REPL_PWD=[REDACTED]"},
      // Headers keep their name.
      {"req Authorization: Bearer eyJhbGciOi.x.y done", "req Authorization: [REDACTED] done"},
      {"authorization: Basic dXNlcjpwdw==", "authorization: [REDACTED]"},
      {"X-API-Key: k123 X-Agent-Key:  k456", "X-API-Key: [REDACTED] X-Agent-Key: [REDACTED]"},
      {"Authorization:", "Authorization:"},
      // Token shapes wherever they stand.
      {"issued plm-api-0123abcd now", "issued plm-api-[REDACTED] now"},
      {"token=plm-api-0123abcd issued", "token=[REDACTED]"},
      {"(plm-install-deadbeef)", "(plm-install-[REDACTED])"},
      {"agent plm-agent-00ff,next", "agent plm-agent-[REDACTED],next"},
      {"scim_" + hex48 + " x", "scim_[REDACTED] x"},
      {"scim_users table", "scim_users table"},
      {"plm-api-docs", "plm-api-docs"},
      // URLs lose password and query; without either they stay.
      {"GET https://s3.example/b/k?X-Amz-Signature=abc&X-Amz-Credential=d 200",
       "GET https://s3.example/b/k?[REDACTED] 200"},
      {"dial postgres://app:pw@db:5432/x?sslmode=require failed",
       "dial postgres://app:[REDACTED]@db:5432/x?[REDACTED] failed"},
      {"push \"amqp://u:p@mq/\" ok", "push \"amqp://u:[REDACTED]@mq/\" ok"},
      {"AUDIT_ANCHOR_TSA_URL=https://tsa.example/", "AUDIT_ANCHOR_TSA_URL=https://tsa.example/"},
      {"see https://docs.example/page#x and ftp://u@h/", "see https://docs.example/page#x and ftp://u@h/"},
      {"odd ://host?x=1", "odd ://host?x=1"},
      // Tokens that stand in a URL's path.
      {"post https://hooks.slack.com/services/T0AAAA1111/B0BBBB2222/aBcDeFgHiJ1234567890WxYz failed",
       "post https://hooks.slack.com/services/T0AAAA1111/B0BBBB2222/[REDACTED] failed"},
      {"https://discord.com/api/webhooks/123456789012345678/AbC-dEf_GhIjKlMnOpQrStUvWxYz?wait=true",
       "https://discord.com/api/webhooks/123456789012345678/[REDACTED]?[REDACTED]"},
      {"https://api.telegram.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage",
       "https://api.telegram.org/[REDACTED]/sendMessage"},
      {"hook https://u:pw@hooks.example/x/0123456789abcdef0123456789abcdef/",
       "hook https://u:[REDACTED]@hooks.example/x/[REDACTED]/"},
      {"GET https://console.example/admin/databases/3f0b9c1e-8d5a-4c2b-9e7f-1a2b3c4d5e6f/backups",
       "GET https://console.example/admin/databases/3f0b9c1e-8d5a-4c2b-9e7f-1a2b3c4d5e6f/backups"},
      {"fetch https://dist.example/pellomar-agent-1.2.3-linux-amd64.tar.gz/IncomingWebhook",
       "fetch https://dist.example/pellomar-agent-1.2.3-linux-amd64.tar.gz/IncomingWebhook"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLogLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pellomar::doctor
