#include "internal/platform/s3/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "internal/platform/base/format.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::platform::s3 {
namespace {

using ::testing::HasSubstr;

// Repeatable pseudo-random bytes from a 32-bit xorshift: the same n and seed give the same string,
// so a test can compare a download without keeping a fixture file. The start value must not be
// zero, because xorshift maps zero to zero and the string would be all null bytes. Each step
// stores the low byte of x, so all byte values can occur, including null.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class S3ClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal and GoogleTest then skips the test body, so tests may use
  // client_ without checking it.
  void SetUp() override {
    auto srv = test::test_s3_server();
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    server_ = *srv;
    ClientOptions o;
    o.endpoint = server_.endpoint;
    o.use_ssl = false;
    o.creds = {server_.access_key, server_.secret_key, ""};
    auto c = Client::create(o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
    bucket_ = test::random_name("b-");
    ASSERT_TRUE(client_->make_bucket(ctx_, bucket_, "").ok());
  }

  // Stores a whole string under key in the test's bucket and reduces the PutResult to a Status.
  Status put(const std::string& key, const std::string& data) {
    io::StringReader r(data);
    auto res = client_->put_object(ctx_, bucket_, key, r, static_cast<int64_t>(data.size()));
    if (!res.ok()) return res.error();
    return Status();
  }

  Context ctx_ = Context::background();
  test::S3Server server_;
  std::unique_ptr<Client> client_;
  std::string bucket_;
};

TEST_F(S3ClientTest, BucketExistence) {
  auto yes = client_->bucket_exists(ctx_, bucket_);
  ASSERT_TRUE(yes.ok()) << yes.error().message();
  EXPECT_TRUE(*yes);
  // A missing bucket is an ordinary false; an error is left for calls that could not get an
  // answer.
  auto no = client_->bucket_exists(ctx_, test::random_name("none-"));
  ASSERT_TRUE(no.ok()) << no.error().message();
  EXPECT_FALSE(*no);
}

TEST_F(S3ClientTest, ObjectRoundTripWithAwkwardKeys) {
  // The keys hold a space, a plus, non-ASCII bytes and the query characters = & ?, which would
  // reach another key or fail the signature if escaped wrongly. The last one is for a zero-byte
  // object.
  const std::string keys[] = {"plain.backup", "tenant/2024/a b+c.backup", "umlaut/ä ö ü=&?.bin", "empty"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // The length depends on the key, e.g. 100012 bytes for "plain.backup", so a size mixed up
    // between keys is noticed.
    const std::string data = key == "empty" ? "" : pattern(100000 + key.size(), 1);
    ASSERT_TRUE(put(key, data).ok());
    auto info = client_->stat_object(ctx_, bucket_, key);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->size, static_cast<int64_t>(data.size()));
    EXPECT_GT(info->last_modified.time_since_epoch().count(), 0);
    io::StringWriter sink;
    auto got = client_->get_object(ctx_, bucket_, key, sink);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(sink.str(), data);
    ASSERT_TRUE(client_->remove_object(ctx_, bucket_, key).ok());
    // A HEAD answer has no body, so the code checked below is derived from status 404 rather than
    // read from XML.
    auto gone = client_->stat_object(ctx_, bucket_, key);
    ASSERT_FALSE(gone.ok());
    const ErrorResponse* er = error_response(gone.error());
    ASSERT_NE(er, nullptr);
    EXPECT_EQ(er->status, 404);
    EXPECT_EQ(er->code, "NoSuchKey");
  }
}

TEST_F(S3ClientTest, ErrorAnswersCarryTheServersCode) {
  io::StringWriter sink;
  auto r = client_->get_object(ctx_, bucket_, "missing/key", sink);
  ASSERT_FALSE(r.ok());
  const ErrorResponse* er = error_response(r.error());
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->code, "NoSuchKey");
  EXPECT_EQ(er->status, 404);
  EXPECT_THAT(r.error().message(), HasSubstr("NoSuchKey"));
  // The error XML must end up in the error and never in the caller's sink.
  EXPECT_TRUE(sink.str().empty());
  auto nb = client_->list_objects_v2(ctx_, test::random_name("none-"), {});
  ASSERT_FALSE(nb.ok());
  ASSERT_NE(error_response(nb.error()), nullptr);
  EXPECT_EQ(error_response(nb.error())->code, "NoSuchBucket");
}

TEST_F(S3ClientTest, ListingPagesThroughEverything) {
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    // The two-digit padding makes the server's byte-wise key order equal the order of creation,
    // which the comparison of got with want relies on.
    want.push_back(strf("p/%02d.backup", i));
    ASSERT_TRUE(put(want.back(), "x").ok());
  }
  // Lies outside the prefix and must not be listed.
  ASSERT_TRUE(put("q/outside", "x").ok());
  ListOptions o;
  o.prefix = "p/";
  // With seven matching keys, pages of three come as 3, 3 and 1, so the full listing has to follow
  // continuation tokens twice.
  o.max_keys = 3;
  auto first = client_->list_objects_v2(ctx_, bucket_, o);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->objects.size(), 3u);
  EXPECT_TRUE(first->truncated);
  EXPECT_FALSE(first->next_continuation_token.empty());

  std::vector<std::string> got;
  ASSERT_TRUE(client_
                  ->list_all(
                      ctx_, bucket_, "p/",
                      [&](const ObjectInfo& info) {
                        got.push_back(info.key);
                        return Status();
                      },
                      3)
                  .ok());
  EXPECT_EQ(got, want);
  // A callback's error ends the listing and comes back unchanged.
  int calls = 0;
  Status st = client_->list_all(
      ctx_, bucket_, "p/",
      [&](const ObjectInfo&) {
        ++calls;
        return Status(Error("stop here"));
      },
      3);
  EXPECT_EQ(st.error().message(), "stop here");
  // One call although the first page holds three objects: the error stops the listing inside a
  // page, not just between pages.
  EXPECT_EQ(calls, 1);
}

TEST_F(S3ClientTest, MultipartUpload) {
  // S3 demands at least 5 MiB for every part but the last, so the first part is exactly 5 << 20 =
  // 5242880 bytes and only the second may be short.
  const std::string a = pattern(5 << 20, 2), b = pattern(12345, 3);
  auto id = client_->create_multipart_upload(ctx_, bucket_, "big/object");
  ASSERT_TRUE(id.ok()) << id.error().message();
  std::vector<CompletedPart> parts;
  int n = 1;
  for (const std::string* part : {&a, &b}) {
    io::StringReader r(*part);
    auto etag = client_->upload_part(ctx_, bucket_, "big/object", *id, n, r, static_cast<int64_t>(part->size()));
    ASSERT_TRUE(etag.ok()) << etag.error().message();
    // Completion needs each part's number together with the ETag its upload returned, listed in
    // ascending order; numbers start at 1.
    parts.push_back({n++, *etag});
  }
  auto done = client_->complete_multipart_upload(ctx_, bucket_, "big/object", *id, parts);
  ASSERT_TRUE(done.ok()) << done.error().message();
  io::StringWriter sink;
  ASSERT_TRUE(client_->get_object(ctx_, bucket_, "big/object", sink).ok());
  EXPECT_EQ(sink.str().size(), a.size() + b.size());
  // Compared as a bool so that a mismatch doesn't print megabytes of binary data.
  EXPECT_TRUE(sink.str() == a + b);
}

TEST_F(S3ClientTest, PresignedPutWorksForAClientWithoutKeys) {
  const std::string data = pattern(70000, 4);
  const std::string file = ::testing::TempDir() + test::random_name("presign-");
  {
    // The inner scope closes the stream, which flushes the file before curl reads it.
    std::ofstream out(file, std::ios::binary);
    out << data;
  }
  const std::string url = client_->presign_put(bucket_, "direct/x y.backup", base::seconds(600));
  EXPECT_THAT(url, HasSubstr("X-Amz-Signature="));
  // The space is escaped while the slash stays, and the query with the signature follows the key
  // directly.
  EXPECT_THAT(url, HasSubstr("/direct/x%20y.backup?"));
  proc::Command cmd;
  // -T sends the file as a PUT, --fail turns an HTTP error into a non-zero exit, and -- ends the
  // options. No keys are passed: the URL alone carries the authorisation.
  cmd.argv = {"curl", "-sS", "--fail", "-T", file, "--", url};
  // The status is checked only after the file is unlinked, so a failed upload leaves no file
  // behind.
  Status st = proc::run(ctx_, cmd);
  ::unlink(file.c_str());
  ASSERT_TRUE(st.ok()) << st.error().message();
  io::StringWriter sink;
  ASSERT_TRUE(client_->get_object(ctx_, bucket_, "direct/x y.backup", sink).ok());
  EXPECT_TRUE(sink.str() == data);
}

TEST(S3ClientStandIn, LockConfigurationAndRetentionHeaders) {
  test::S3StandIn standin;
  ClientOptions o;
  // The explicit http scheme overrides use_ssl, which is true by default.
  o.endpoint = "http://" + standin.endpoint();
  o.creds = {"AK", "SK", ""};
  auto c = Client::create(o);
  ASSERT_TRUE(c.ok());
  Context ctx = Context::background();
  auto cfg = (*c)->get_object_lock_config(ctx, standin.bucket());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->enabled, "Enabled");

  PutOptions po;
  po.lock_mode = "COMPLIANCE";
  po.retain_until = *text::parse_rfc3339("2030-01-02T03:04:05Z");
  io::StringReader r("locked data");
  // po asks for retention but has neither content_md5 nor checksum_sha256, and S3 requires one of
  // them on a PUT with object-lock settings. The refusal is therefore the expected result; 11 is
  // the length of the body.
  auto refused = (*c)->put_object(ctx, standin.bucket(), "k", r, 11, po);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_response(refused.error())->code, "InvalidRequest");
}

}  // namespace
}  // namespace pellomar::platform::s3
