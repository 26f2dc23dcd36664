/*
 * Checks the parts of the storage library that need no server: the JSON form of the configuration,
 * the classification of missing-object errors, retention limits, lexical path cleaning and the
 * choice of a backend by type. The tests share no state; small helpers build fixed moments and S3
 * error answers, so results don't depend on the clock. Only the factory test touches the file
 * system, because building a local backend creates its base directory.
 */
#include "storage/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/time.hpp"
#include "storage/factory.hpp"

namespace pellomar::agent::storage {
namespace {

using ::testing::HasSubstr;

// The text must be valid RFC 3339, since the parse result is dereferenced without a check.
TimePoint at(std::string_view s) { return *platform::text::parse_rfc3339(s); }

TEST(Config, JsonLeavesOutEmptyValuesButType) {
  Config c;
  // Only "type" survives when empty, so a default configuration still yields one key.
  EXPECT_EQ(ConfigJSON(c), R"({"type":""})");
  c.Type = "sftp";
  c.SFTPHost = "backup.example";
  c.SFTPPort = 2222;
  c.S3UseSSL = true;
  EXPECT_EQ(ConfigJSON(c), R"({"type":"sftp","s3_use_ssl":true,"sftp_host":"backup.example","sftp_port":2222})");
  auto back = ParseConfig(ConfigJSON(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->SFTPHost, "backup.example");
  EXPECT_EQ(back->SFTPPort, 2222);
  EXPECT_TRUE(back->S3UseSSL);

  auto full = ParseConfig(R"({"type":"s3","s3_endpoint":"s3.example:9000","s3_bucket":"b","s3_region":"eu",
      "s3_access_key":"ak","s3_secret_key":"sk","s3_auto_create_bucket":true,"unknown":1})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->S3Endpoint, "s3.example:9000");
  EXPECT_TRUE(full->S3AutoCreateBucket);
  // A number given as a string is refused, not converted, and the message names the key at fault.
  EXPECT_THAT(ParseConfig(R"({"sftp_port":"22"})").error().message(), HasSubstr("sftp_port"));
  EXPECT_THAT(ParseConfig(R"({"s3_use_ssl":"yes"})").error().message(), HasSubstr("s3_use_ssl"));
  EXPECT_FALSE(ParseConfig("[]").ok());
}

// Attaches the answer as the error's detail, which is where errorResponse finds it even below
// further %w wrapping.
Error s3_error(int status, std::string code) {
  auto d = std::make_shared<platform::s3::ErrorResponse>();
  d->status = status;
  d->code = std::move(code);
  d->request_id = "RID";
  return Error("s3 answer").with_detail(std::move(d));
}

TEST(IsNotExist, ClassifiesThroughWrapping) {
  EXPECT_FALSE(IsNotExist(Status()));
  EXPECT_FALSE(IsNotExist(s3_error(403, "AccessDenied")));
  EXPECT_TRUE(IsNotExist(errorf("delete: %w", s3_error(404, "NoSuchKey"))));
  for (const char* code : {"NotFound", "NoSuchBucket", "NoSuchUpload"}) EXPECT_TRUE(IsNotExist(s3_error(404, code)));
  EXPECT_TRUE(IsNotExist(errorf("x: %w", path_error("remove", "/a/b", ENOENT))));
  EXPECT_FALSE(IsNotExist(path_error("remove", "/a/b", EACCES)));
  EXPECT_EQ(errorResponse(errorf("wrapped: %w", s3_error(503, "SlowDown"))).request_id, "RID");
  EXPECT_EQ(errorResponse(Error("plain")).status, 0);
}

TEST(Retention, Validate) {
  const TimePoint now = at("2025-03-01T12:00:00Z");
  struct Case {
    const char* mode;
    Duration ahead;
    const char* want;  // empty: valid
  };
  // Mode names match in any letter case. Whole days are counted: 24 * 30 - 1 = 719 hours is 29
  // days and 23 hours, hence "29 days" in the message. GOVERNANCE has no such minimum, as the
  // one-second row shows, but a retain-until equal to now already fails.
  const Case cases[] = {
      {"governance", base::seconds(1), ""},
      {"GOVERNANCE", base::kHour * 24 * 400, ""},
      {"Compliance", base::kHour * 24 * 30, ""},
      {"compliance", base::kHour * (24 * 30 - 1), "COMPLIANCE retention 29 days is below minimum 30"},
      {"legal", base::kHour, "unsupported retention mode \"legal\" (want GOVERNANCE or COMPLIANCE)"},
      {"GOVERNANCE", -base::kHour, "retain-until 2025-03-01T11:00:00Z is not in the future"},
      {"GOVERNANCE", Duration::zero(), "retain-until 2025-03-01T12:00:00Z is not in the future"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Status st = Retention{c.mode, now + c.ahead}.Validate(now);
    if (*c.want == 0) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // Exactly 30 days after a moment taken before the check: less remains.
  const Retention thirty{"COMPLIANCE", now + base::kHour * 24 * 30};
  // One millisecond later only 29 whole days remain, so a caller aiming at exactly the minimum has
  // to add a margin.
  EXPECT_FALSE(thirty.Validate(now + base::milliseconds(1)).ok());
}

// Purely textual: ".." above a relative start is kept, while at the root it vanishes, as "/../x"
// becoming "/x" shows.
TEST(CleanPath, Lexical) {
  EXPECT_EQ(clean_path(""), ".");
  EXPECT_EQ(clean_path("a//b/./c/"), "a/b/c");
  EXPECT_EQ(clean_path("a/.."), ".");
  EXPECT_EQ(clean_path("../x"), "../x");
  EXPECT_EQ(clean_path("/../x"), "/x");
  EXPECT_EQ(clean_path("/backups//t1/../t2"), "/backups/t2");
}

TEST(Factory, ChoosesByExactType) {
  const std::string base = ::testing::TempDir() + "factory-local";
  Config local;
  local.BasePath = base;
  for (const char* type : {"", "local", "mounted"}) {
    local.Type = type;
    auto b = New(local);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ((*b)->Name(), "local");
  }
  for (const char* type : {"S3", "Mounted", "ftp"}) {
    Config c;
    c.Type = type;
    auto b = New(c);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), std::string("unknown storage type: ") + type);
  }
  Config s3;
  s3.Type = "s3";
  EXPECT_EQ(New(s3).error().message(), "s3 endpoint and bucket are required");
  Config sftp;
  sftp.Type = "sftp";
  EXPECT_EQ(New(sftp).error().message(), "SFTP host is required");
}

}  // namespace
}  // namespace pellomar::agent::storage
