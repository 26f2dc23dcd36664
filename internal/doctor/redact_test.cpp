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
                 "MY_CREDENTIAL", "api_key"}) {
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
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLogLine(c.in), c.want) << c.in;
}

TEST(Redact, TextStopsAtHugeLine) {
  const std::string text = "A=1\r\nSESSION_SECRET=x\n" + std::string(70000, 'z') + "\nAFTER=1";
  EXPECT_EQ(RedactString(text), "A=1\nSESSION_SECRET=[REDACTED]\n");
  EXPECT_EQ(RedactString("last"), "last\n");
}

}  // namespace
}  // namespace pellomar::doctor
