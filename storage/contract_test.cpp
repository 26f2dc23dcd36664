// The behaviour every storage backend owes its callers, run against each
// backend as the factory builds it from a configuration: the local backend
// in a temporary directory, S3 against the test s3rver, SFTP against the
// loopback sshd. Two smaller suites cover what only some backends offer:
// keys as files below a base directory (local, SFTP) and multipart uploads
// (local, S3). What a single backend does on its own stays in its test file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "storage/factory.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/sftp_fixture.hpp"

namespace pellomar::agent::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A fresh, empty place in one backend's store and the configuration that
// names it.
struct Target {
  Config cfg;
  Options options;
  // May be empty, in which case TearDown skips it. It captures by value, since it runs long after
  // the function that made it returned.
  std::function<void()> remove;  // called after the test
};

struct BackendCase {
  const char* name;  // the configuration's type, and Name()
  // Called from SetUp, once for each test, so no test sees another's objects.
  std::function<Result<Target>()> make;
  // The start of Write's error when its source fails.
  const char* failed_source_error;
  // Bytes reach the store while the source is read, so a failed source
  // leaves a count of them; otherwise the source is spooled whole before
  // anything is sent, and a failed one has stored nothing.
  bool streams_writes;
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

// The base directory is named but not created, which leaves that to the backend's constructor.
// Removing the parent takes the base with it.
Result<Target> local_target() {
  const fs::path root = fs::path(::testing::TempDir()) / test::random_name("contract-local-");
  Target t;
  t.cfg.Type = "local";
  t.cfg.BasePath = (root / "base").string();
  t.remove = [root] { fs::remove_all(root); };
  return t;
}

// The bucket name is random and the bucket does not exist yet, so the configuration has to ask for
// its creation. Only the spool directory is removed afterwards; the bucket stays on the test
// server.
Result<Target> s3_target() {
  PLM_ASSIGN_OR_RETURN(test::S3Server server, test::test_s3_server());
  const fs::path spool = fs::path(::testing::TempDir()) / test::random_name("contract-spool-");
  fs::create_directories(spool);
  Target t;
  t.cfg.Type = "s3";
  t.cfg.S3Endpoint = server.endpoint;
  t.cfg.S3Bucket = test::random_name("contract-");
  t.cfg.S3AccessKey = server.access_key;
  t.cfg.S3SecretKey = server.secret_key;
  t.cfg.S3AutoCreateBucket = true;
  t.options.s3.spool_dir = spool.string();
  t.remove = [spool] { fs::remove_all(spool); };
  return t;
}

// The server's root is also a path in this process's file system, which is how the directory can
// be removed without SFTP.
Result<Target> sftp_target() {
  PLM_ASSIGN_OR_RETURN(test::SftpServer server, test::test_sftp_server());
  const fs::path dir = fs::path(server.root) / test::random_name("contract-");
  Target t;
  t.cfg.Type = "sftp";
  t.cfg.SFTPHost = server.host;
  t.cfg.SFTPPort = server.port;
  t.cfg.SFTPUser = server.user;
  t.cfg.SFTPKeyFile = server.key_file;
  t.cfg.SFTPHostKey = server.host_key;
  t.cfg.SFTPBasePath = dir.string() + "/";
  t.remove = [dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  return t;
}

// The expected text includes each backend's own prefix, so rewording that error in a backend has
// to be matched here; for the local one it comes from write_file.
const BackendCase kLocal{"local", local_target, "write file: source broke", true};
const BackendCase kS3{"s3", s3_target, "prepare replayable upload body: source broke", false};
const BackendCase kSFTP{"sftp", sftp_target, "SFTP write: source broke", true};

// Whether `r` failed because its key was refused.
template <typename R>
bool invalid_key(const R& r) {
  return !r.ok() && is(r.error(), ErrInvalidKey);
}

std::string case_name(const ::testing::TestParamInfo<BackendCase>& info) { return info.param.name; }

// Hands out `good` bytes, then fails.
class FailingReader final : public platform::io::Reader {
 public:
  // A count of 300000 read with a 262144-byte buffer gives 262144 bytes, then 37856, then the
  // error, so the failure arrives after data has already been handed over.
  explicit FailingReader(size_t good) : left_(good) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ == 0) return Error("source broke");
    const size_t k = std::min(n, left_);
    std::memset(buf, 'x', k);
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
};

// Builds a fresh backend through the factory for each test and offers short helpers over it. Tests
// reach the store only through the Backend interface and its optional capabilities, so the same
// body runs against all three kinds.
class StorageContract : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    auto t = GetParam().make();
    ASSERT_TRUE(t.ok()) << t.error().message();
    target_ = std::move(*t);
    auto b = New(target_.cfg, target_.options);
    ASSERT_TRUE(b.ok()) << b.error().message();
    backend_ = std::move(*b);
    // Every backend offers listing and modification times.
    lister_ = dynamic_cast<ObjectLister*>(backend_.get());
    timer_ = dynamic_cast<ObjectModTimer*>(backend_.get());
    // The tests dereference both pointers without further checks, so a backend lacking a
    // capability must fail here. A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(lister_, nullptr);
    ASSERT_NE(timer_, nullptr);
  }
  void TearDown() override {
    // The backend goes first, while the directories it may still use exist.
    backend_.reset();
    if (target_.remove) target_.remove();
  }

  Result<int64_t> write(std::string_view key, std::string_view data) {
    platform::io::StringReader r(data);
    return backend_->Write(ctx_, key, r);
  }
  Result<std::string> read(std::string_view key) {
    // Errors from opening and from reading come out the same way, so a test need not know when the
    // backend notices a missing object. The limit of 4 MiB is well above the largest object
    // written here, 700000 bytes.
    PLM_ASSIGN_OR_RETURN(ReadStream r, backend_->Read(ctx_, key));
    return platform::io::read_all(*r, 4 << 20);
  }
  // Without st a failed listing is recorded as a test failure; with st the caller judges the
  // status, and the keys gathered before a failure are still returned.
  std::vector<std::string> list(std::string_view prefix, Status* st = nullptr) {
    std::vector<std::string> keys;
    Status s = lister_->ListObjectsWithPrefix(ctx_, prefix, [&](std::string_view k) {
      keys.emplace_back(k);
      return Status();
    });
    if (st != nullptr) {
      *st = s;
    } else {
      EXPECT_TRUE(s.ok()) << s.error().message();
    }
    return keys;
  }

  Context ctx_ = Context::background();
  Target target_;
  std::unique_ptr<Backend> backend_;
  // Both point into the object that backend_ owns, so they dangle once TearDown has reset it.
  ObjectLister* lister_ = nullptr;
  ObjectModTimer* timer_ = nullptr;
};

TEST_P(StorageContract, WhatIsWrittenReadsBack) {
  EXPECT_EQ(backend_->Name(), GetParam().name);
  // Empty, tiny, and larger than any backend's copy buffer or packet.
  for (size_t size : {size_t{0}, size_t{1}, size_t{700000}}) {
    SCOPED_TRACE(size);
    const std::string key = strf("t1/sub/%d.backup", size);
    std::string data(size, '\0');
    // The period of 23 does not divide a power-of-two buffer size, so a chunk that is lost,
    // repeated or swapped changes the comparison: 262144 leaves 13 on division by 23.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    auto n = write(key, data);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(size));
    auto sz = backend_->Size(ctx_, key);
    ASSERT_TRUE(sz.ok()) << sz.error().message();
    EXPECT_EQ(*sz, static_cast<int64_t>(size));
    auto exists = backend_->Exists(ctx_, key);
    ASSERT_TRUE(exists.ok()) << exists.error().message();
    EXPECT_TRUE(*exists);
    auto back = read(key);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == data);
    auto t = timer_->ModTime(ctx_, key);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *t), std::chrono::minutes(5));
  }
}

TEST_P(StorageContract, OverwriteReplacesTheContentAndLeavesNoTemporary) {
  ASSERT_TRUE(write("o/x.backup", std::string(300000, 'o')).ok());
  auto n = write("o/x.backup", "second");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(*read("o/x.backup"), "second");
  EXPECT_EQ(*backend_->Size(ctx_, "o/x.backup"), 6);
  EXPECT_THAT(list("o/"), ElementsAre("o/x.backup"));
}

TEST_P(StorageContract, AFailedSourceKeepsTheOldContent) {
  ASSERT_TRUE(write("f/x.backup", "old").ok());
  FailingReader src(300000);
  auto n = backend_->Write(ctx_, "f/x.backup", src);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.error().message(), StartsWith(GetParam().failed_source_error));
  // A streaming backend has stored all 300000 good bytes in its temporary by the time the source
  // fails; a spooling one has sent none.
  EXPECT_EQ(bytes_written(n.error()), GetParam().streams_writes ? 300000 : 0);
  EXPECT_EQ(*read("f/x.backup"), "old");
  EXPECT_THAT(list("f/"), ElementsAre("f/x.backup"));
}

TEST_P(StorageContract, MissingObjectsReadAsMissing) {
  // The two keys tried below differ: after this delete "d" may remain as an empty directory, while
  // "nodir" never existed, so both a missing file and a missing parent are covered.
  ASSERT_TRUE(write("d/x.backup", "12345").ok());
  Status del = backend_->Delete(ctx_, "d/x.backup");
  ASSERT_TRUE(del.ok()) << del.error().message();
  for (const char* key : {"d/x.backup", "nodir/x.backup"}) {
    SCOPED_TRACE(key);
    // Deleting what is gone already may succeed; an error says "missing".
    Status d = backend_->Delete(ctx_, key);
    EXPECT_TRUE(d.ok() || IsNotExist(d.error())) << d.error().message();
    auto t = timer_->ModTime(ctx_, key);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(IsNotExist(t.error())) << t.error().message();
    auto sz = backend_->Size(ctx_, key);
    ASSERT_FALSE(sz.ok());
    EXPECT_TRUE(IsNotExist(sz.error())) << sz.error().message();
    auto exists = backend_->Exists(ctx_, key);
    ASSERT_TRUE(exists.ok()) << exists.error().message();
    EXPECT_FALSE(*exists);
    // A stream may open lazily: the error comes at open or at the first read.
    auto r = read(key);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsNotExist(r.error())) << r.error().message();
  }
  EXPECT_THAT(list("d/"), IsEmpty());
}

TEST_P(StorageContract, KeysThatLeaveTheNamespaceAreRefused) {
  ASSERT_TRUE(write("inside/x.backup", "keep").ok());
  // Some of these, such as "a/..", resolve to the root of the namespace and not outside it, but a
  // key must name an object. The refusal has to be ErrInvalidKey and not a missing object, or
  // Exists would answer false.
  for (const char* key : {"", ".", "../x", "a/..", "a/../../x", "inside/../../x"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(invalid_key(write(key, "evil")));
    EXPECT_TRUE(invalid_key(backend_->Delete(ctx_, key)));
    EXPECT_TRUE(invalid_key(backend_->Read(ctx_, key)));
    EXPECT_TRUE(invalid_key(backend_->Size(ctx_, key)));
    EXPECT_TRUE(invalid_key(backend_->Exists(ctx_, key)));
    EXPECT_TRUE(invalid_key(timer_->ModTime(ctx_, key)));
  }
  EXPECT_EQ(*read("inside/x.backup"), "keep");
}

// Order is left open where several keys match, so callers must not rely on sorted results. A full
// key is a valid prefix that matches itself, and a prefix with nothing below it is a success with
// no keys.
TEST_P(StorageContract, ListingReportsEveryKeyBelowAPrefix) {
  for (const char* k : {"t/b.backup", "t/a.backup", "t/sub/c.backup", "u/z.backup"}) ASSERT_TRUE(write(k, "x").ok());
  EXPECT_THAT(list("t/"), UnorderedElementsAre("t/a.backup", "t/b.backup", "t/sub/c.backup"));
  EXPECT_THAT(list("t/sub/"), ElementsAre("t/sub/c.backup"));
  EXPECT_THAT(list("t/a.backup"), ElementsAre("t/a.backup"));
  Status st;
  EXPECT_THAT(list("nothing/here/", &st), IsEmpty());
  EXPECT_TRUE(st.ok()) << st.error().message();
  // A callback error ends the listing and comes back as it is.
  int calls = 0;
  st = lister_->ListObjectsWithPrefix(ctx_, "t/", [&](std::string_view) {
    ++calls;
    return Status(Error("enough"));
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "enough");
  EXPECT_EQ(calls, 1);
}

TEST_P(StorageContract, ConcurrentCallersEachGetTheirOwnObjects) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string key = strf("c/%d/%d.backup", t, i);
        // Length and letter depend on the thread and the index, so an object mixed up with another
        // is noticed. For t = 3 and i = 4 this is 10000 + 3000 + 4 = 13004 times 'd', the value
        // read again after the joins.
        const std::string data(10000 + t * 1000 + i, static_cast<char>('a' + t));
        platform::io::StringReader r(data);
        auto n = backend_->Write(ctx_, key, r);
        auto back = read(key);
        if (!n.ok() || !back.ok() || *back != data || !timer_->ModTime(ctx_, key).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(list("c/").size(), 30u);
  EXPECT_EQ(*read("c/3/4.backup"), std::string(13004, 'd'));
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageContract, ::testing::Values(kLocal, kS3, kSFTP), case_name);

// Backends whose keys are files below a base directory.
class FileTreeContract : public StorageContract {};

// A prefix here is a directory or file path and not a string prefix: "t" does not match
// "tx/y.backup". It is cleaned first, so "./t//sub" and "t/sub" are the same.
TEST_P(FileTreeContract, ListPrefixesArePaths) {
  for (const char* k : {"t/a.backup", "t/sub/c.backup", "tx/y.backup"}) ASSERT_TRUE(write(k, "x").ok());
  EXPECT_THAT(list("t"), UnorderedElementsAre("t/a.backup", "t/sub/c.backup"));
  EXPECT_THAT(list("./t//sub"), ElementsAre("t/sub/c.backup"));
  EXPECT_THAT(list("t/sub/../a.backup"), ElementsAre("t/a.backup"));
  // Both "" and "a/.." clean to ".", the whole base, which may not be listed. "..x" is refused
  // too, because the local backend's check looks at the first two characters of the cleaned path.
  for (const char* p : {"", ".", "a/..", "../x", "..x", "/abs", "/x"}) {
    SCOPED_TRACE(p);
    Status st;
    list(p, &st);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), strf("invalid list prefix %q", p));
  }
}

TEST_P(FileTreeContract, AbsoluteKeysAreRefused) {
  for (const char* key : {"/etc/passwd", "/x.backup"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(invalid_key(write(key, "evil")));
    EXPECT_TRUE(invalid_key(backend_->Delete(ctx_, key)));
    EXPECT_TRUE(invalid_key(backend_->Read(ctx_, key)));
  }
}

TEST_P(FileTreeContract, MissingFilesAndEmptyDirectories) {
  ASSERT_TRUE(write("d/x.backup", "x").ok());
  ASSERT_TRUE(backend_->Delete(ctx_, "d/x.backup").ok());
  // Unlike the general contract, deleting something absent must fail here, and Read must fail at
  // open instead of at the first read.
  for (const char* key : {"d/x.backup", "nodir/x.backup"}) {
    SCOPED_TRACE(key);
    Status d = backend_->Delete(ctx_, key);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(IsNotExist(d.error())) << d.error().message();
    auto r = backend_->Read(ctx_, key);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsNotExist(r.error())) << r.error().message();
  }
  // The directory the write made is empty now and goes too.
  Status d = backend_->Delete(ctx_, "d");
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto gone = timer_->ModTime(ctx_, "d");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().message();
}

INSTANTIATE_TEST_SUITE_P(Backends, FileTreeContract, ::testing::Values(kLocal, kSFTP), case_name);

// Backends that take an object in parts.
class MultipartContract : public StorageContract {
 protected:
  // The announced size is separate from the data so that a test can make them disagree.
  Result<std::string> part(std::string_view key, const std::string& id, int number, const std::string& data,
                           int64_t announced) {
    platform::io::StringReader r(data);
    return backend_->WritePart(ctx_, key, id, number, r, announced);
  }
};

TEST_P(MultipartContract, PartsBecomeOneObjectWhenComplete) {
  auto id = backend_->InitMultipart(ctx_, "m/big.backup");
  ASSERT_TRUE(id.ok()) << id.error().message();
  std::vector<Part> parts;
  std::string whole;
  for (int i = 1; i <= 3; ++i) {
    // Parts hold 1000, 2000 and 3000 bytes of 'b', 'c' and 'd', so the total is 6000 and a wrong
    // order would change the content.
    const std::string data(1000 * i, static_cast<char>('a' + i));
    auto etag = part("m/big.backup", *id, i, data, 1000 * i);
    ASSERT_TRUE(etag.ok()) << etag.error().message();
    parts.push_back({i, *etag});
    whole += data;
  }
  // A part whose size differs from the announced one is refused.
  EXPECT_FALSE(part("m/big.backup", *id, 4, "short", 6).ok());
  // Neither the stored parts nor the refused one may be visible under the key or in a listing
  // before completion.
  EXPECT_THAT(list("m/"), IsEmpty());
  EXPECT_FALSE(*backend_->Exists(ctx_, "m/big.backup"));
  auto n = backend_->CompleteMultipart(ctx_, "m/big.backup", *id, parts);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 6000);
  EXPECT_TRUE(*read("m/big.backup") == whole);
  EXPECT_THAT(list("m/"), ElementsAre("m/big.backup"));
  for (const char* key : {"", "../x", "a/../../x"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(invalid_key(backend_->InitMultipart(ctx_, key)));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MultipartContract, ::testing::Values(kLocal, kS3), case_name);

}  // namespace
}  // namespace pellomar::agent::storage
