/*
 * Drives the S3 operations end to end and checks both what they return and what reaches the
 * server. Most tests talk to an S3StandIn they build themselves, which can be set to lack a lock
 * configuration or to alter content, and whose recorded requests and stored objects are then
 * inspected. The write matrix and one preflight case run against the server behind s3rver_config
 * instead. State passes from one step to the next inside a test, as when an object is written,
 * queried and then removed, so the order of the steps matters there, but the tests share no
 * objects with one another.
 */
#include "internal/storage/s3ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "internal/platform/crypto/random.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/storage/s3_testing.hpp"
#include "internal/storage/storage_testing.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::storage {
namespace {

using ::testing::HasSubstr;
using testing::PatternReader;
using testing::s3rver_config;
using testing::standin_config;
using ::testing::StartsWith;
namespace s3 = platform::s3;

// Cut to whole seconds because the retain-until date travels as text without fractions, such as
// 2031-05-04T03:02:01Z. With fractions left in, the equality check on the date read back from the
// server would fail.
TimePoint in_days(int days) {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
         std::chrono::hours(24 * days);
}

// The message is compared whole, so the missing setting has to be noticed before any connection is
// tried: a connection failure to port 1 would read differently. The text must also be the same
// from all six entry points.
TEST(S3Ops, EndpointAndBucketAreRequiredBeforeAnyTraffic) {
  Context ctx = Context::background();
  const std::string want = "s3 endpoint und bucket sind Pflichtfelder";
  for (const S3Config& cfg : {S3Config{"", "b"}, S3Config{"127.0.0.1:1", ""}}) {
    EXPECT_EQ(NewS3Client(cfg).error().message(), want);
    EXPECT_EQ(S3Preflight(ctx, cfg).error().message(), want);
    platform::io::StringReader in("x");
    EXPECT_EQ(S3Write(ctx, cfg, "k", in, 1).error().message(), want);
    EXPECT_EQ(S3Remove(ctx, cfg, "k").error().message(), want);
    EXPECT_EQ(S3PresignPutURL(ctx, cfg, "k", std::chrono::minutes(30)).error().message(), want);
    EXPECT_EQ(GetObjectLockState(ctx, cfg, "k").error().message(), want);
  }
  // The endpoint is host[:port] only. A scheme passes the check for empty fields and is refused
  // when the client is built, hence the other prefix.
  auto scheme = NewS3Client(S3Config{"https://s3.example", "b"});
  EXPECT_THAT(scheme.error().message(), StartsWith("s3 client init: "));
}

// Every coded case carries status 403, so the status alone must not decide: NoSuchBucket and
// SlowDown are 403 here and still count as not locked. The message of a coded error leaves the
// code out, which forces the classifier to look at the attached detail, also through a wrap.
// Errors without a detail are judged by their text.
TEST(S3Ops, ObjectLockClassification) {
  auto with_code = [](std::string code) {
    auto d = std::make_shared<s3::ErrorResponse>();
    d->code = std::move(code);
    d->status = 403;
    return Error("s3 remove_object b/k: refused").with_detail(d);
  };
  struct Case {
    Error err;
    bool locked;
  } cases[] = {
      {with_code("AccessDenied"), true},          {with_code("ObjectLocked"), true},
      {with_code("InvalidRequest"), true},        {with_code("ObjectLockConfigurationNotFoundError"), true},
      {with_code("NoSuchBucket"), false},         {Error::wrap("s3 remove: wrapped", with_code("ObjectLocked")), true},
      {Error("proxy said: AccessDenied"), true},  {Error("400 InvalidRequest from gateway"), true},
      {Error("Object is WORM protected"), true},  {Error("header x-amz-object-lock-mode refused"), true},
      {Error("connection reset by peer"), false}, {with_code("SlowDown"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isObjectLockError(c.err), c.locked) << c.err.message();
  EXPECT_TRUE(isImmutabilityKind("s3"));
  EXPECT_FALSE(isImmutabilityKind("local"));
  EXPECT_FALSE(isImmutabilityKind("mounted"));
}

// A bucket without object lock is still a good target, so that outcome is a result with OK set and
// a reason in ObjectLockError. A missing or unreachable bucket and a probe that reads back
// differently are errors instead.
TEST(S3Ops, PreflightResults) {
  Context ctx = Context::background();
  {
    test::S3StandIn locked;
    auto r = S3Preflight(ctx, standin_config(locked));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->OK);
    EXPECT_TRUE(r->ObjectLockEnabled);
    EXPECT_EQ(r->ObjectLockError, "");
    // The probe went in, came back and is gone.
    std::string probe;
    // Keeps the path of the last PUT, which is the only way to learn the random probe name.
    for (const auto& q : locked.requests()) {
      if (q.method == "PUT") probe = q.path;
    }
    ASSERT_THAT(probe, StartsWith("/locked/.pellomar-preflight/"));
    // The 16 are the hex digits that randomProbeSuffix appends to the prefix.
    EXPECT_EQ(probe.size(), std::string("/locked/.pellomar-preflight/").size() + 16);
    // The recorded path starts with the bucket, and "/locked/" is 8 characters long, so substr(8)
    // leaves the bare object key.
    EXPECT_FALSE(locked.object(probe.substr(8)).has_value());
  }
  {
    test::S3StandIn::Options o;
    o.lock_configured = false;
    test::S3StandIn plain(o);
    auto r = S3Preflight(ctx, standin_config(plain));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->OK);
    EXPECT_FALSE(r->ObjectLockEnabled);
    EXPECT_THAT(r->ObjectLockError, HasSubstr("ObjectLockConfigurationNotFoundError"));
  }
  {
    test::S3StandIn::Options o;
    // The lock state is compared without regard to this difference in case: a server that answers
    // "enabled" counts as having object lock.
    o.lock_state = "enabled";
    test::S3StandIn lower(o);
    auto r = S3Preflight(ctx, standin_config(lower));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ObjectLockEnabled);
  }
  {
    test::S3StandIn s;
    auto r = S3Preflight(ctx, standin_config(s, "missing"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "bucket existiert nicht: missing");
  }
  {
    // The server stores the probe but returns other bytes. Preflight has to fail and still clean
    // up, so exactly one DELETE is expected and no probe may stay behind in the bucket.
    test::S3StandIn altered;
    altered.alter_content(true);
    auto r = S3Preflight(ctx, standin_config(altered));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "probe inhalt weicht vom geschriebenen ab");
    size_t deletes = 0;
    // The comparison adds 1 for a DELETE and 0 for other requests.
    for (const auto& q : altered.requests()) deletes += q.method == "DELETE";
    EXPECT_EQ(deletes, 1u);
    for (const auto& q : altered.requests()) {
      if (q.method == "PUT") {
        EXPECT_FALSE(altered.object(q.path.substr(8)).has_value());
      }
    }
  }
  {
    // Port 1 on the loopback address is expected to have no listener, so the very first request
    // fails. SSL is off to make it a plain connection failure.
    S3Config dead{"127.0.0.1:1", "b", "", "AK", "SK", false};
    auto r = S3Preflight(ctx, dead);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("bucket nicht erreichbar: "));
  }
  {
    S3Config real = s3rver_config();
    auto r = S3Preflight(ctx, real);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->OK);
    EXPECT_FALSE(r->ObjectLockEnabled);
  }
}

// Follows one locked object through write, state query and refused removal, then shows that
// unlocked objects do go. The refusal must match ErrObjectLocked and also keep the server's own
// code in its text, so that callers can test for the first and show the second.
TEST(S3Ops, LockedObjectsStayAndSayWhy) {
  Context ctx = Context::background();
  test::S3StandIn s;
  const S3Config cfg = standin_config(s);
  const S3WriteOptions lock{"COMPLIANCE", in_days(30)};
  platform::io::StringReader body("artifact");
  auto n = S3Write(ctx, cfg, "t/a.backup", body, 8, &lock, {{"pellomar-kms-metadata", "{\"version\":1}"}});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 8);
  EXPECT_EQ(s.metadata("t/a.backup").at("pellomar-kms-metadata"), "{\"version\":1}");

  auto state = GetObjectLockState(ctx, cfg, "t/a.backup");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_TRUE(state->Locked);
  EXPECT_EQ(state->Mode, "COMPLIANCE");
  // Exact equality holds only because in_days gives whole seconds.
  EXPECT_EQ(state->RetainUntil, lock.RetainUntilDate);

  Status rm = S3Remove(ctx, cfg, "t/a.backup");
  ASSERT_FALSE(rm.ok());
  EXPECT_TRUE(is(rm.error(), ErrObjectLocked));
  EXPECT_THAT(rm.error().message(),
              StartsWith("object locked: retention or legal hold prevents deletion: s3 remove_object "));
  EXPECT_THAT(rm.error().message(), HasSubstr("AccessDenied"));
  EXPECT_EQ(s.object("t/a.backup"), "artifact");
  // The delete named the version that the status query reported.
  const auto reqs = s.requests();
  EXPECT_EQ(reqs.back().method, "DELETE");
  // In S3 a DELETE without a versionId on a versioned bucket merely adds a delete marker and
  // succeeds, even over a locked version. Naming the version is what makes the server apply the
  // lock and refuse.
  EXPECT_EQ(reqs.back().query, "versionId=" + s.versions("t/a.backup").back());

  // Options half set write no lock at all; such an object goes.
  for (const S3WriteOptions& half : {S3WriteOptions{"GOVERNANCE", {}}, S3WriteOptions{"", in_days(3)}}) {
    platform::io::StringReader in("plain");
    // The stream fits in the part buffer, so the write is a single PUT and the last recorded
    // request is the one whose headers are checked next.
    ASSERT_TRUE(S3Write(ctx, cfg, "t/b.backup", in, -1, &half).ok());
    EXPECT_FALSE(s.requests().back().headers.has("x-amz-object-lock-mode"));
    EXPECT_FALSE(s.requests().back().headers.has("x-amz-object-lock-retain-until-date"));
    auto st = GetObjectLockState(ctx, cfg, "t/b.backup");
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_FALSE(st->Locked);
    ASSERT_TRUE(S3Remove(ctx, cfg, "t/b.backup").ok());
    EXPECT_FALSE(s.object("t/b.backup").has_value());
  }
  // Removing a key that was never written is a success, which makes a repeated removal harmless.
  EXPECT_TRUE(S3Remove(ctx, cfg, "t/never.backup").ok());

  test::S3StandIn::Options o;
  // A bucket with no lock configuration must yield an unlocked state, not an error, or callers
  // could not query objects on ordinary targets.
  o.lock_configured = false;
  test::S3StandIn plain(o);
  platform::io::StringReader in("x");
  ASSERT_TRUE(S3Write(ctx, standin_config(plain), "k", in, 1).ok());
  auto st = GetObjectLockState(ctx, standin_config(plain), "k");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE(st->Locked);
}

// Sizes are chosen around the 16 MiB part buffer, where a write changes from one PUT to a
// multipart upload: 16777216 bytes fill it exactly, and two parts plus 4096 bytes need a third,
// short part. The failing cases end the stream early or declare one byte more than it gives, and
// in none of them may an object appear.
TEST(S3Ops, WritesOfUnknownSizeAndCutStreams) {
  Context ctx = Context::background();
  const S3Config cfg = s3rver_config();
  auto client = NewS3Client(cfg);
  ASSERT_TRUE(client.ok());
  struct Case {
    const char* name;
    size_t bytes;
    int64_t declared;
    bool fail;
    bool stored;
  } cases[] = {
      {"small, unknown size", 1000, -1, false, true},
      {"several parts, unknown size", kS3PartSize * 2 + 4096, -1, false, true},
      {"exactly one part", kS3PartSize, -1, false, true},
      {"declared size", kS3PartSize + 1, static_cast<int64_t>(kS3PartSize) + 1, false, true},
      {"cut in the first part", 1000, -1, true, false},
      {"cut after a part", kS3PartSize + 10, -1, true, false},
      {"cut with parts in flight", kS3PartSize * 3 + 10, -1, true, false},
      {"shorter than declared", kS3PartSize + 10, static_cast<int64_t>(kS3PartSize) + 11, false, false},
      {"small and shorter than declared", 10, 11, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key per case, so that an object left by another case cannot pass for the result of
    // this one.
    const std::string key = test::random_name("s3ops/") + ".backup";
    PatternReader in(c.bytes, c.fail);
    auto n = S3Write(ctx, cfg, key, in, c.declared);
    // Asked through a separate client and before the branch, since both outcomes need it: one
    // checks the size, the other that the object does not exist.
    auto info = (*client)->stat_object(ctx, cfg.Bucket, key);
    if (c.stored) {
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(*n, static_cast<int64_t>(c.bytes));
      ASSERT_TRUE(info.ok()) << info.error().message();
      EXPECT_EQ(info->size, static_cast<int64_t>(c.bytes));
      platform::io::StringWriter got;
      ASSERT_TRUE((*client)->get_object(ctx, cfg.Bucket, key, got).ok());
      PatternReader want(c.bytes, false);
      auto all = platform::io::read_all(want, c.bytes + 1);
      // Compared inside EXPECT_TRUE, so a mismatch does not print many megabytes of content.
      EXPECT_TRUE(got.str() == *all);
      EXPECT_TRUE(S3Remove(ctx, cfg, key).ok());
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_THAT(n.error().message(), StartsWith("s3 upload: "));
      ASSERT_FALSE(info.ok());
      // Neither a cut stream nor a wrong size may leave an object, even when full parts had
      // already been sent.
      EXPECT_EQ(s3::error_response(info.error())->code, "NoSuchKey");
    }
  }
}

// The lock settings are part of the signature, so the uploader has to send exactly the headers
// returned with the URL. The test leaves them out or changes them with a real HTTP client and
// expects a refusal each time.
TEST(S3Ops, PresignedPutNeedsTheReturnedHeaders) {
  Context ctx = Context::background();
  test::S3StandIn s;
  const S3Config cfg = standin_config(s);
  const S3WriteOptions lock{"GOVERNANCE", TimePoint(std::chrono::seconds(1935630121))};  // 2031-05-04T03:02:01Z
  auto bare = S3PresignPutURL(ctx, cfg, "k", std::chrono::minutes(30), nullptr);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->Headers.empty());
  // A mode without a date is no lock, so it adds no headers, just as with no options at all.
  const S3WriteOptions half{"GOVERNANCE", {}};
  EXPECT_TRUE(S3PresignPutURL(ctx, cfg, "k", std::chrono::minutes(30), &half)->Headers.empty());

  const std::string key = "tenant/presigned.backup";
  auto p = S3PresignPutURL(ctx, cfg, key, std::chrono::minutes(30), &lock);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Headers.size(), 2u);
  EXPECT_EQ(p->Headers.at("X-Amz-Object-Lock-Mode"), std::vector<std::string>{"GOVERNANCE"});
  EXPECT_EQ(p->Headers.at("X-Amz-Object-Lock-Retain-Until-Date"), std::vector<std::string>{"2031-05-04T03:02:01Z"});
  // %3B is the escaped semicolon between the signed header names. A header listed here can be
  // neither dropped nor changed without breaking the signature.
  EXPECT_THAT(p->URL, HasSubstr("X-Amz-SignedHeaders=host%3Bx-amz-object-lock-mode%3Bx-amz-object-lock-retain-"
                                "until-date"));

  // curl as an agent would send it: with all, some or none of the headers.
  auto curl = [&](size_t headers, const std::string& mode) {
    // Content-MD5 goes along in every call, as S3 demands it of object-lock writes. A 403
    // therefore comes from the lock headers and not from a missing checksum.
    std::vector<std::string> argv = {
        "curl",
        "-s",
        "-o",
        "/dev/null",
        "-w",
        "%{http_code}",
        "-X",
        "PUT",
        "-H",
        "Content-MD5: " + platform::text::base64_encode(platform::crypto::md5("presigned body")),
        "--data-binary",
        "presigned body"};
    size_t n = 0;
    // The map is sorted by name, so the mode comes before the retain-until date: headers = 1 sends
    // the mode alone, headers = 2 sends both. A nonempty `mode` replaces the signed value of the
    // mode header only.
    for (const auto& [name, values] : p->Headers) {
      if (n++ >= headers) break;
      argv.push_back("-H");
      argv.push_back(name + ": " + (name == "X-Amz-Object-Lock-Mode" && !mode.empty() ? mode : values[0]));
    }
    argv.push_back("--");
    argv.push_back(p->URL);
    platform::proc::Command cmd;
    cmd.argv = argv;
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    platform::io::StringWriter out;
    auto r = platform::proc::run_streaming(ctx, cmd, out);
    // Without -f curl exits with 0 on a 403 as well, so this fails only when the request itself
    // could not be made. The HTTP status is what the function returns.
    EXPECT_TRUE(r.status.ok()) << r.status.error().message() << r.err;
    return out.str();
  };
  EXPECT_EQ(curl(0, ""), "403");
  EXPECT_EQ(curl(1, ""), "403");
  EXPECT_EQ(curl(2, "COMPLIANCE"), "403");
  // Checked before the good upload, to show that the refused ones stored nothing.
  EXPECT_FALSE(s.object(key).has_value());
  EXPECT_EQ(curl(2, ""), "200");
  EXPECT_EQ(s.object(key), "presigned body");
  auto state = GetObjectLockState(ctx, cfg, key);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Mode, "GOVERNANCE");
  EXPECT_EQ(state->RetainUntil, lock.RetainUntilDate);
}

// The second call on the same source must differ, since two probes with one name could disturb
// each other. With a failing source the suffix falls back to the time in nanoseconds, which is
// decimal digits only, 19 of them at present.
TEST(S3Ops, ProbeSuffix) {
  platform::crypto::DeterministicRandom r(7);
  const std::string a = randomProbeSuffix(r);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randomProbeSuffix(r), a);
  struct Broken final : platform::base::RandomSource {
    Status fill(void*, size_t) override { return Error("no entropy"); }
  } broken;
  const std::string t = randomProbeSuffix(broken);
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GT(t.size(), 15u);
}

}  // namespace
}  // namespace pellomar::storage
