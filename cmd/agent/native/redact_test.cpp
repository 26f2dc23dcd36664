#include "cmd/agent/native/redact.hpp"

#include <gtest/gtest.h>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/pipe.hpp"

namespace pellomar::agent::native {
namespace {

TEST(Redaction, RemovesSecretsAndLeavesTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"dial postgres://app:s3cr3t@db.example:5432/sales failed",
       "dial postgres://redacted@db.example:5432/sales failed"},
      {"env PGPASSWORD=hunter2 host=x", "env PGPASSWORD=[redacted] host=x"},
      {"password=abc Token=xyz secret=1 api_key=k MYSQL_PWD=m",
       "password=[redacted] Token=[redacted] secret=[redacted] api_key=[redacted] MYSQL_PWD=[redacted]"},
      // A user without a password, and longer names ending in a keyword.
      {"mysql://app@db/x MY_TOKEN=v XPASSWORD=v 9SECRET=v", "mysql://app@db/x MY_TOKEN=v XPASSWORD=v 9SECRET=v"},
      {"both: https://u:p@h/p PASSWORD=x", "both: https://redacted@h/p PASSWORD=[redacted]"},
      {"no value: PASSWORD= x, PASSWORD=", "no value: PASSWORD= x, PASSWORD="},
      {"a:b://x:y:z@h u://:p@h", "a:b://redacted@h u://:p@h"},
      {"(token=abc) [SECRET=s3]", "(token=[redacted] [SECRET=[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactBackupErrorText(c.in), c.want);
  }

  // A long token must not take the agent down.
  const std::string huge(size_t{1} << 20, 'a');
  EXPECT_EQ(redactBackupErrorText("PASSWORD=" + huge + " ://u:" + huge + "@h"), "PASSWORD=[redacted] ://redacted@h");

  EXPECT_FALSE(redactNativeBackupError(std::nullopt).has_value());
  const Error unavailable =
      errorf("native engine backup: %w", errorf("%w: PGPASSWORD=pw dial", Error(errNativeEngineUnavailable)));
  auto r = redactNativeBackupError(unavailable);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->message(), "native engine backup: native engine unavailable: PGPASSWORD=[redacted] dial");
  EXPECT_TRUE(is(*r, errNativeEngineUnavailable));
  EXPECT_FALSE(is(*r, errNativeEngineUnsupported));
  // Nothing of the original is reachable through the redacted error.
  EXPECT_EQ(r->cause(), nullptr);
  auto plain = redactNativeBackupError(Error("backup failed"));
  EXPECT_FALSE(is(*plain, errNativeEngineUnavailable));
  EXPECT_FALSE(is(*plain, errNativeEngineUnsupported));
}

TEST(Redaction, ToolErrorsLoseTheirSecretsAndKeepThePipeKind) {
  EXPECT_TRUE(redactToolBackupError(Status()).ok());

  // Nothing to redact: the very error, cause and kinds and all.
  const Error cause("exit status 2");
  const Error plain = errorf("pg_dump failed: %w", cause);
  Status same = redactToolBackupError(plain);
  ASSERT_FALSE(same.ok());
  EXPECT_TRUE(is(same.error(), cause));

  struct Case {
    Error in;
    const char* want;
    bool pipe;
  } cases[] = {
      {errorf("mysqldump: %w: Got error: 1045: connect to mysql://backup:hunter2@db:3306 failed",
              Error("exit status 2")),
       "mysqldump: exit status 2: Got error: 1045: connect to mysql://redacted@db:3306 failed", false},
      {errorf("psql: %w: PGPASSWORD=hunter2 rejected", Error("exit status 1")),
       "psql: exit status 1: PGPASSWORD=[redacted] rejected", false},
      {errorf("mariadb-dump: %w: MYSQL_PWD=pw", Error(platform::io::ErrPipeClosed)),
       "mariadb-dump: write on a pipe whose reader is gone: MYSQL_PWD=[redacted]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Status st = redactToolBackupError(c.in);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(is(st.error(), platform::io::ErrPipeClosed), c.pipe);
    EXPECT_EQ(st.error().cause(), nullptr);
  }
}

}  // namespace
}  // namespace pellomar::agent::native
