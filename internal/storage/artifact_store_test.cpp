// What every artifact store owes the console, run against each store as the
// factory builds it from a target: a directory target in a scratch
// directory and an S3 target on the test server, each with and without
// encryption at rest. What only a directory can do wrong (a root that is
// not mounted) follows the shared table.
#include "internal/storage/artifact_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/storage/s3_testing.hpp"
#include "internal/storage/storage_testing.hpp"

namespace pellomar::storage::store_contract {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::PatternReader;
using testing::TempDir;
using testing::writeFile;

// A place of one kind, fresh for each test.
struct Place {
  TargetSpec spec;
  std::unique_ptr<TempDir> dir;  // the directory target's scratch root
};

struct StoreCase {
  const char* name;
  std::function<Place()> make;
};

Place directoryPlace() {
  Place p;
  p.dir = std::make_unique<TempDir>();
  p.spec = TargetSpec{"mounted", p.dir->path(), {}, "loc-1"};
  return p;
}

Place s3Place() {
  Place p;
  p.spec = TargetSpec{"s3", "", testing::s3rver_config(), "loc-2"};
  return p;
}

const StoreCase kDirectory{"directory", directoryPlace};
const StoreCase kS3{"s3", s3Place};

// A master key in a key directory, and the read provider that takes the
// artifact's own key file.
struct Keys {
  Keys() { writeFile(dir / "master.key", std::string(64, 'a') + "\n"); }
  std::unique_ptr<kms::KeyProvider> provider() const {
    return std::make_unique<kms::LocalFileProvider>(dir.path(), "master.key", 1);
  }
  ReadKeyProvider reader() const {
    return [this](const kms::Metadata&) -> Result<std::unique_ptr<kms::KeyProvider>> { return provider(); };
  }
  TempDir dir;
};

std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
  return out;
}

std::string hexSHA256(std::string_view data) { return platform::crypto::sha256_hex(data); }

UUID newID() { return *UUID::random(); }

class ArtifactStoreContract : public ::testing::TestWithParam<std::tuple<StoreCase, bool>> {
 protected:
  void SetUp() override {
    place_ = std::get<0>(GetParam()).make();
    auto s = NewArtifactStore(place_.spec);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    if (encrypted()) provider_ = keys_.provider();
    tenant_ = newID();
  }

  bool encrypted() const { return std::get<1>(GetParam()); }
  std::string key() const { return ObjectKey(tenant_, newID()); }

  Result<ArtifactWritten> write(const std::string& key, platform::io::Reader& content) {
    ArtifactWriteOptions o;
    o.Provider = provider_.get();
    o.KeyID = "master.key";
    o.KeyVersion = 1;
    return store_->write(ctx_, key, content, o);
  }
  Result<ArtifactWritten> write(const std::string& key, std::string_view data) {
    platform::io::StringReader r(data);
    return write(key, r);
  }
  Result<std::string> read(const std::string& key) {
    platform::io::StringWriter out;
    PLM_TRY(store_->read(ctx_, key, keys_.reader(), out));
    return out.str();
  }
  std::vector<std::string> keysBelow(const std::string& prefix) {
    std::vector<std::string> out;
    Status st = store_->list(ctx_, prefix, [&](ArtifactFile&& f) { out.push_back(f.RelPath); });
    EXPECT_TRUE(st.ok()) << st.error().message();
    std::sort(out.begin(), out.end());
    return out;
  }

  Context ctx_ = Context::background();
  Place place_;
  std::unique_ptr<ArtifactStore> store_;
  Keys keys_;
  std::unique_ptr<kms::KeyProvider> provider_;
  UUID tenant_;
};

TEST_P(ArtifactStoreContract, WhatIsWrittenReadsBackAndPassesTheCompletionCheck) {
  EXPECT_TRUE(store_->configured().ok());
  // Empty, tiny, and larger than a sealed chunk and the copy buffers.
  for (size_t size : {size_t{0}, size_t{1}, size_t{300001}}) {
    SCOPED_TRACE(size);
    const std::string k = key();
    const std::string data = pattern(size);
    auto written = write(k, data);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written->Meta.has_value(), encrypted());
    auto found = store_->stat(ctx_, k);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->ObjectKey, k);
    EXPECT_EQ(found->LocationID, place_.spec.LocationID);
    if (written->Size) EXPECT_EQ(*written->Size, found->Size);
    // At rest the bytes are the sealed stream, never the plaintext.
    if (encrypted()) {
      EXPECT_GT(found->Size, static_cast<int64_t>(size));
    } else {
      EXPECT_EQ(found->Size, static_cast<int64_t>(size));
    }
    auto back = read(k);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == data);
    Status check = store_->verify(ctx_, k, keys_.reader(), static_cast<int64_t>(size), hexSHA256(data));
    EXPECT_TRUE(check.ok()) << check.error().message();
    Status wrong = store_->verify(ctx_, k, keys_.reader(), static_cast<int64_t>(size), hexSHA256(data + "x"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_THAT(wrong.error().message(), HasSubstr("sha256 mismatch"));
    Status shorter = store_->verify(ctx_, k, keys_.reader(), static_cast<int64_t>(size) + 1, hexSHA256(data));
    ASSERT_FALSE(shorter.ok());
    EXPECT_THAT(shorter.error().message(), HasSubstr("size mismatch"));
  }
}

// A caller that knows the length says so; a sealed write stores more than
// the plaintext, so the length must not bound what it sends.
TEST_P(ArtifactStoreContract, AKnownLengthStoresTheSameArtifact) {
  for (size_t size : {size_t{1}, size_t{300001}}) {
    SCOPED_TRACE(size);
    const std::string k = key();
    const std::string data = pattern(size);
    platform::io::StringReader in(data);
    ArtifactWriteOptions o;
    o.Provider = provider_.get();
    o.KeyID = "master.key";
    o.KeyVersion = 1;
    o.Length = static_cast<int64_t>(size);
    auto written = store_->write(ctx_, k, in, o);
    ASSERT_TRUE(written.ok()) << written.error().message();
    auto back = read(k);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == data);
    Status check = store_->verify(ctx_, k, keys_.reader(), static_cast<int64_t>(size), hexSHA256(data));
    EXPECT_TRUE(check.ok()) << check.error().message();
  }
}

TEST_P(ArtifactStoreContract, AMissingArtifactIsNotFoundEverywhereAndProvenAbsent) {
  // The tenant has written before: its directory exists.
  ASSERT_TRUE(write(key(), "other").ok());
  const std::string k = key();
  auto found = store_->stat(ctx_, k);
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(is(found.error(), ErrArtifactNotFound)) << found.error().message();
  const auto* where = platform::base::as<ArtifactLocations>(found.error());
  ASSERT_NE(where, nullptr);
  EXPECT_THAT(where->list, ElementsAre(store_->location()));
  auto back = read(k);
  ASSERT_FALSE(back.ok());
  EXPECT_TRUE(is(back.error(), ErrArtifactNotFound)) << back.error().message();
  auto served = store_->openForServe(ctx_, k, keys_.reader(), systemTempDir());
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(is(served.error(), ErrArtifactNotFound)) << served.error().message();
  Status verified = store_->verify(ctx_, k, keys_.reader(), 0, "");
  ASSERT_FALSE(verified.ok());
  EXPECT_TRUE(is(verified.error(), ErrArtifactNotFound)) << verified.error().message();
  Status absent = store_->provenAbsent(ctx_, tenant_, k);
  EXPECT_TRUE(absent.ok()) << absent.error().message();
}

TEST_P(ArtifactStoreContract, RemovingTwiceSucceedsAndLeavesNothing) {
  const std::string k = key();
  ASSERT_TRUE(write(k, pattern(1000)).ok());
  Status present = store_->provenAbsent(ctx_, tenant_, k);
  ASSERT_FALSE(present.ok());
  EXPECT_EQ(present.error().message(), "backup artifact still present");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Status st = store_->remove(ctx_, k);
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto found = store_->stat(ctx_, k);
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(is(found.error(), ErrArtifactNotFound)) << found.error().message();
    EXPECT_TRUE(store_->provenAbsent(ctx_, tenant_, k).ok());
  }
  // No key side file outlives the artifact.
  EXPECT_THAT(keysBelow(tenant_.str()), IsEmpty());
}

TEST_P(ArtifactStoreContract, ACutWriteLeavesNothingAndKeepsWhatWasThere) {
  const std::string k = key();
  // Cut within the first S3 part and after it.
  for (size_t good : {size_t{100000}, kS3PartSize + 1000}) {
    SCOPED_TRACE(good);
    PatternReader cut(good, true);
    auto written = write(k, cut);
    ASSERT_FALSE(written.ok());
    EXPECT_THAT(written.error().message(), HasSubstr("client went away"));
    auto found = store_->stat(ctx_, k);
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(is(found.error(), ErrArtifactNotFound)) << found.error().message();
    EXPECT_THAT(keysBelow(tenant_.str()), IsEmpty());
  }
  ASSERT_TRUE(write(k, "first").ok());
  PatternReader cut(5000, true);
  ASSERT_FALSE(write(k, cut).ok());
  auto back = read(k);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "first");
}

TEST_P(ArtifactStoreContract, ServedArtifactsReadInRanges) {
  const std::string k = key();
  const std::string data = pattern(200003);
  ASSERT_TRUE(write(k, data).ok());
  // Keys are given for what was recorded as encrypted at rest.
  auto served = store_->openForServe(ctx_, k, encrypted() ? keys_.reader() : nullptr, systemTempDir());
  ASSERT_TRUE(served.ok()) << served.error().message();
  ASSERT_EQ(served->size(), data.size());
  struct Range {
    size_t first, length;
  };
  for (Range r : {Range{0, 1}, Range{65535, 3}, Range{100000, 50000}, Range{data.size() - 7, 7}}) {
    SCOPED_TRACE(r.first);
    std::string got(r.length, '\0');
    ASSERT_EQ(::pread(served->fd(), got.data(), r.length, static_cast<off_t>(r.first)), static_cast<ssize_t>(r.length));
    EXPECT_TRUE(got == data.substr(r.first, r.length));
  }
  // A copy is made exactly when the stored bytes are not the plaintext.
  EXPECT_EQ(!served->tempPath().empty(), encrypted() || store_->objectStore());
  const std::string copy = served->tempPath();
  *served = ServedArtifact();
  if (!copy.empty()) EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_P(ArtifactStoreContract, ListsTheKeysBelowAPrefix) {
  const std::string a = key(), b = key();
  ASSERT_TRUE(write(a, "a").ok());
  ASSERT_TRUE(write(b, "b").ok());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  // Side files are the artifact's, and listed with it on a directory.
  std::vector<std::string> got;
  for (const std::string& k : keysBelow(tenant_.str() + "/")) {
    if (!k.ends_with(kKMSSideFileSuffix)) got.push_back(k);
  }
  EXPECT_EQ(got, want);
  EXPECT_THAT(keysBelow(newID().str() + "/"), IsEmpty());
}

// A reader that counts what was taken from it.
class CountingReader final : public platform::io::Reader {
 public:
  explicit CountingReader(platform::io::Reader& in) : in_(in) {}
  Result<size_t> read(char* buf, size_t n) override {
    PLM_ASSIGN_OR_RETURN(size_t got, in_.read(buf, n));
    taken += got;
    return got;
  }
  size_t taken = 0;

 private:
  platform::io::Reader& in_;
};

const char* stagingName(Staging how) { return how == Staging::Whole ? "whole" : "streamed"; }

// A staged write is invisible until placed, then reads back and passes the
// completion check like a plain write; dropped unplaced, it leaves nothing.
// Whole staging takes in every byte before stage() returns; a bucket reads
// a streamed one only while it sends it.
TEST_P(ArtifactStoreContract, AStagedWriteShowsOnlyOncePlaced) {
  for (Staging how : {Staging::Whole, Staging::Streamed}) {
    SCOPED_TRACE(stagingName(how));
    const std::string data = pattern(300001);
    ArtifactWriteOptions o;
    o.Provider = provider_.get();
    o.KeyID = "master.key";
    o.KeyVersion = 1;
    o.Length = static_cast<int64_t>(data.size());

    const std::string dropped = key();
    {
      platform::io::StringReader in(data);
      auto staged = store_->stage(ctx_, dropped, in, o, how);
      ASSERT_TRUE(staged.ok()) << staged.error().message();
    }
    auto none = store_->look(ctx_, dropped);
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_FALSE(none->has_value());
    EXPECT_THAT(keysBelow(tenant_.str() + "/"), IsEmpty());

    const std::string k = key();
    platform::io::StringReader in(data);
    CountingReader counted(in);
    auto staged = store_->stage(ctx_, k, counted, o, how);
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    const bool streamed = how == Staging::Streamed && store_->objectStore();
    EXPECT_EQ(counted.taken, streamed ? 0 : data.size());
    auto before = store_->stat(ctx_, k);
    ASSERT_FALSE(before.ok());
    EXPECT_TRUE(is(before.error(), ErrArtifactNotFound)) << before.error().message();
    auto unseen = store_->look(ctx_, k);
    ASSERT_TRUE(unseen.ok()) << unseen.error().message();
    EXPECT_FALSE(unseen->has_value());

    Status placed = (*staged)->place(ctx_);
    ASSERT_TRUE(placed.ok()) << placed.error().message();
    EXPECT_EQ(counted.taken, data.size());
    auto back = read(k);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == data);
    Status check = store_->verify(ctx_, k, keys_.reader(), static_cast<int64_t>(data.size()), hexSHA256(data));
    EXPECT_TRUE(check.ok()) << check.error().message();
    auto found = store_->stat(ctx_, k);
    ASSERT_TRUE(found.ok()) << found.error().message();
    auto seen = store_->look(ctx_, k);
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    ASSERT_TRUE(seen->has_value());
    EXPECT_EQ((*seen)->Size, found->Size);
    EXPECT_EQ((*seen)->Sealed, encrypted());
    ASSERT_TRUE(store_->remove(ctx_, k).ok());
  }
}

// What an earlier write left under the key is replaced whole: a sealed
// artifact by a plain one (its key side file gone with it) and a plain one
// by a sealed one.
TEST_P(ArtifactStoreContract, APlacedWriteReplacesWhatALaterRecordNeverKept) {
  for (Staging how : {Staging::Whole, Staging::Streamed}) {
    SCOPED_TRACE(stagingName(how));
    const std::string k = key();
    // The earlier write the other way round from this case's.
    ArtifactWriteOptions earlier;
    std::unique_ptr<kms::KeyProvider> other = encrypted() ? nullptr : keys_.provider();
    earlier.Provider = other.get();
    earlier.KeyID = "master.key";
    earlier.KeyVersion = 1;
    platform::io::StringReader first("left by an upload whose record failed");
    ASSERT_TRUE(store_->write(ctx_, k, first, earlier).ok());

    const std::string data = pattern(70001);
    platform::io::StringReader in(data);
    ArtifactWriteOptions o;
    o.Provider = provider_.get();
    o.KeyID = "master.key";
    o.KeyVersion = 1;
    auto staged = store_->stage(ctx_, k, in, o, how);
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    Status placed = (*staged)->place(ctx_);
    ASSERT_TRUE(placed.ok()) << placed.error().message();
    auto back = read(k);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(*back == data);
    auto seen = store_->look(ctx_, k);
    ASSERT_TRUE(seen.ok() && seen->has_value());
    EXPECT_EQ((*seen)->Sealed, encrypted());
    std::vector<std::string> want{k};
    if (encrypted() && !store_->objectStore()) want.push_back(k + std::string(kKMSSideFileSuffix));
    EXPECT_EQ(keysBelow(tenant_.str() + "/"), want);
    ASSERT_TRUE(store_->remove(ctx_, k).ok());
  }
}

// A content stream cut short stores nothing and keeps what was there: a
// whole staging fails in stage(), a streamed one into a bucket in place().
TEST_P(ArtifactStoreContract, ACutStagedWriteLeavesWhatWasThere) {
  for (Staging how : {Staging::Whole, Staging::Streamed}) {
    SCOPED_TRACE(stagingName(how));
    const std::string k = key();
    ASSERT_TRUE(write(k, "first").ok());
    PatternReader cut(kS3PartSize + 1000, true);
    ArtifactWriteOptions o;
    o.Provider = provider_.get();
    o.KeyID = "master.key";
    o.KeyVersion = 1;
    auto staged = store_->stage(ctx_, k, cut, o, how);
    Status failed = staged.ok() ? (*staged)->place(ctx_) : Status(staged.error());
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().message(), HasSubstr("client went away"));
    EXPECT_EQ(staged.ok(), how == Staging::Streamed && store_->objectStore());
    auto back = read(k);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, "first");
    ASSERT_TRUE(store_->remove(ctx_, k).ok());
    EXPECT_THAT(keysBelow(tenant_.str() + "/"), IsEmpty());
  }
}

// What an agent is offered for writing an artifact itself: a bucket takes
// PUTs to addresses the console signs (refused only for a bucket that
// locks what it stores), a directory takes the agent's own files (refused
// to an agent on another host, which sees another file system there).
// The signed address takes exactly the artifact the store then holds.
TEST(ArtifactStoreDirectWrite, EachStoreOffersItsOwnWayAndRefusesWhatItCannotTake) {
  struct Case {
    const StoreCase& place;
    bool remote, locked;
    DirectWrite way;
    const char* refused;  // null: offered
  } cases[] = {
      {kDirectory, false, false, DirectWrite::Directory, nullptr},
      {kDirectory, false, true, DirectWrite::Directory, nullptr},
      {kDirectory, true, false, DirectWrite::Directory, "remote agent on local/mounted target (kind=mounted path="},
      {kS3, false, false, DirectWrite::Presigned, nullptr},
      {kS3, true, false, DirectWrite::Presigned, nullptr},
      {kS3, true, true, DirectWrite::Presigned, "object lock enabled (kind=s3)"},
  };
  Context ctx = Context::background();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.place.name) + (c.remote ? " remote" : "") + (c.locked ? " locked" : ""));
    Place place = c.place.make();
    auto store = NewArtifactStore(place.spec);
    ASSERT_TRUE(store.ok()) << store.error().message();
    const DirectWriteOffer offer = (*store)->directWriteOffer(c.remote, c.locked);
    EXPECT_EQ(offer.Way, c.way);
    if (c.refused == nullptr) {
      EXPECT_FALSE(offer.Refused.has_value()) << *offer.Refused;
    } else {
      ASSERT_TRUE(offer.Refused.has_value());
      EXPECT_THAT(*offer.Refused, ::testing::StartsWith(c.refused));
    }
    const std::string k = ObjectKey(newID(), newID());
    auto put = (*store)->presignPut(ctx, k, std::chrono::minutes(30), nullptr);
    if (offer.Way != DirectWrite::Presigned) {
      ASSERT_FALSE(put.ok());
      EXPECT_TRUE(is(put.error(), ErrNoPresignedWrite)) << put.error().message();
      continue;
    }
    ASSERT_TRUE(put.ok()) << put.error().message();
    EXPECT_TRUE(put->Headers.empty());
    // The agent's PUT as curl sends it.
    const std::string body = pattern(70001);
    TempDir scratch;
    writeFile(scratch / "body", body);
    platform::proc::Command cmd;
    cmd.argv = {"curl",         "-s",    "-o",  "/dev/null",     "-w",
                "%{http_code}", "-X",    "PUT", "--data-binary", "@" + (scratch / "body"),
                "--",           put->URL};
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    platform::io::StringWriter out;
    auto ran = platform::proc::run_streaming(ctx, cmd, out);
    ASSERT_TRUE(ran.status.ok()) << ran.status.error().message() << ran.err;
    EXPECT_EQ(out.str(), "200");
    platform::io::StringWriter back;
    Status read = (*store)->read(ctx, k, nullptr, back);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_TRUE(back.str() == body);
    EXPECT_TRUE((*store)->verify(ctx, k, nullptr, static_cast<int64_t>(body.size()), hexSHA256(body)).ok());
  }
}

// Parts are stored as sent: uploads in parts bring their own encryption.
class ArtifactStoreParts : public ArtifactStoreContract {};

TEST_P(ArtifactStoreParts, JoinInListOrderAndRemoveWhole) {
  const std::string k = key();
  auto id = store_->beginParts(ctx_, k, nullptr);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Parts other than the last must be 5 MiB on S3.
  const std::string big(5 << 20, 'p');
  std::vector<Part> parts;
  for (auto [n, data] : {std::pair{1, big}, std::pair{2, std::string("tail")}}) {
    platform::io::StringReader r(data);
    auto etag = store_->writePart(ctx_, k, *id, n, r, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(etag.ok()) << etag.error().message();
    parts.push_back({n, *etag});
  }
  auto size = store_->completeParts(ctx_, k, *id, parts);
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, static_cast<int64_t>(big.size() + 4));
  auto back = read(k);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == big + "tail");

  // An upload never completed leaves nothing under its key, aborted or not
  // (the S3 test server implements no abort and refuses it).
  const std::string other = key();
  auto aborted = store_->beginParts(ctx_, other, nullptr);
  ASSERT_TRUE(aborted.ok()) << aborted.error().message();
  const std::string gone = "gone";
  platform::io::StringReader r(gone);
  ASSERT_TRUE(store_->writePart(ctx_, other, *aborted, 1, r, 4).ok());
  if (Status abort = store_->abortParts(ctx_, other, *aborted); !abort.ok()) {
    EXPECT_TRUE(store_->objectStore()) << abort.error().message();
    EXPECT_THAT(abort.error().message(), HasSubstr("MethodNotAllowed"));
  }
  auto after = store_->stat(ctx_, other);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(is(after.error(), ErrArtifactNotFound)) << after.error().message();
  EXPECT_TRUE(store_->removeParts(ctx_, k).ok());
  EXPECT_TRUE(store_->remove(ctx_, k).ok());
  EXPECT_THAT(keysBelow(tenant_.str() + "/"), IsEmpty());
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<StoreCase, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_encrypted" : "_plain");
}

INSTANTIATE_TEST_SUITE_P(Stores, ArtifactStoreContract,
                         ::testing::Combine(::testing::Values(kDirectory, kS3), ::testing::Bool()), caseName);
INSTANTIATE_TEST_SUITE_P(Stores, ArtifactStoreParts,
                         ::testing::Combine(::testing::Values(kDirectory, kS3), ::testing::Values(false)), caseName);

// A directory target whose root is gone (a share not mounted, an empty
// mount point) can neither show nor prove an artifact gone; a root without
// the tenant's directory cannot prove it either.
TEST(DirectoryArtifactStore, ARootOutOfSightIsUnreachableNotEmpty) {
  TempDir scratch;
  const UUID tenant = newID();
  const std::string k = ObjectKey(tenant, newID());
  auto gone = NewArtifactStore(TargetSpec{"mounted", scratch / "not-mounted", {}, ""});
  ASSERT_TRUE(gone.ok());
  const ArtifactStore& store = **gone;
  Context ctx = Context::background();
  EXPECT_TRUE(is(store.reachable().error(), ErrTargetUnreachable));
  EXPECT_TRUE(is(store.stat(ctx, k).error(), ErrTargetUnreachable));
  EXPECT_TRUE(is(store.remove(ctx, k).error(), ErrTargetUnreachable));
  EXPECT_TRUE(is(store.removeParts(ctx, k).error(), ErrTargetUnreachable));
  EXPECT_TRUE(is(store.provenAbsent(ctx, tenant, k).error(), ErrTargetUnreachable));
  EXPECT_TRUE(is(store.list(ctx, tenant.str(), [](ArtifactFile&&) {}).error(), ErrTargetUnreachable));
  platform::io::StringWriter out;
  EXPECT_TRUE(is(store.read(ctx, k, nullptr, out).error(), ErrTargetUnreachable));
  EXPECT_FALSE(std::filesystem::exists(scratch / "not-mounted"));

  auto empty = NewArtifactStore(TargetSpec{"mounted", scratch.path(), {}, ""});
  ASSERT_TRUE(empty.ok());
  Status absent = (*empty)->provenAbsent(ctx, tenant, k);
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(is(absent.error(), ErrTargetUnreachable));
  EXPECT_THAT(absent.error().message(), HasSubstr("holds no directory of the tenant"));
}

// A staged write on a directory names its failures, finds nothing under
// a root out of sight, and never writes through a link under the key.
TEST(DirectoryArtifactStore, AStagedWriteNamesItsFailuresAndLeavesLinks) {
  TempDir scratch;
  Context ctx = Context::background();
  const std::string k = ObjectKey(newID(), newID());
  auto gone = NewArtifactStore(TargetSpec{"mounted", scratch / "not-mounted", {}, ""});
  ASSERT_TRUE(gone.ok());
  auto nothing = (*gone)->look(ctx, k);
  ASSERT_TRUE(nothing.ok()) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());

  // A file where the key's directory belongs.
  writeFile(scratch / "file", "x");
  auto blocked = NewArtifactStore(TargetSpec{"local", scratch / "file", {}, ""});
  ASSERT_TRUE(blocked.ok());
  platform::io::StringReader in("data");
  auto noDir = (*blocked)->stage(ctx, k, in, {}, Staging::Whole);
  ASSERT_FALSE(noDir.ok());
  EXPECT_TRUE(is(noDir.error(), ErrCreateArtifactDirectory)) << noDir.error().message();

  // A name with no room left for the staging file's suffix.
  auto root = NewArtifactStore(TargetSpec{"local", scratch / "root", {}, ""});
  ASSERT_TRUE(root.ok());
  platform::io::StringReader named("data");
  auto noOpen = (*root)->stage(ctx, "t/" + std::string(250, 'n'), named, {}, Staging::Whole);
  ASSERT_FALSE(noOpen.ok());
  EXPECT_TRUE(is(noOpen.error(), ErrOpenArtifactStage)) << noOpen.error().message();

  // A link under the key stays, and so does what it points to.
  writeFile(scratch / "outside", "keep");
  std::filesystem::create_directories(scratch / "root/t");
  std::filesystem::create_symlink(scratch / "outside", scratch / "root/t/linked");
  platform::io::StringReader body("data");
  auto staged = (*root)->stage(ctx, "t/linked", body, {}, Staging::Whole);
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_FALSE((*staged)->place(ctx).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(scratch / "root/t/linked"));
  std::ifstream kept(scratch / "outside");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  auto link = (*root)->look(ctx, "t/linked");
  ASSERT_TRUE(link.ok());
  EXPECT_FALSE(link->has_value());
}

// Keys name paths below the root and nothing else.
TEST(DirectoryArtifactStore, KeysStayBelowTheRoot) {
  TempDir scratch;
  writeFile(scratch / "outside", "keep");
  std::filesystem::create_directories(scratch / "root");
  auto store = NewArtifactStore(TargetSpec{"local", scratch / "root", {}, ""});
  ASSERT_TRUE(store.ok());
  Context ctx = Context::background();
  EXPECT_TRUE((*store)->remove(ctx, "../outside").ok());
  EXPECT_TRUE(std::filesystem::exists(scratch / "outside"));
  EXPECT_TRUE(is((*store)->stat(ctx, "/../outside").error(), ErrArtifactNotFound));
}

TEST(ArtifactStoreFactory, ChoosesByKindAndNamesWhatIsMissing) {
  struct Case {
    const char* kind;
    bool objectStore;
    const char* unconfigured;
  };
  for (Case c : {Case{"local", false, "storage target has no path configured"},
                 Case{"mounted", false, "storage target has no path configured"},
                 Case{"s3", true, "storage target has no bucket configured"}}) {
    SCOPED_TRACE(c.kind);
    auto store = NewArtifactStore(TargetSpec{c.kind, " ", {}, ""});
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ((*store)->objectStore(), c.objectStore);
    ASSERT_FALSE((*store)->configured().ok());
    EXPECT_EQ((*store)->configured().error().message(), c.unconfigured);
  }
  auto unknown = NewArtifactStore(TargetSpec{"ftp", "/srv", {}, ""});
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(is(unknown.error(), ErrUnsupportedTargetKind));
  EXPECT_EQ(unknown.error().message(), "storage target kind does not support artifacts: \"ftp\"");
}

}  // namespace
}  // namespace pellomar::storage::store_contract
