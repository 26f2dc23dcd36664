// Opening artifacts to serve them: plain files straight from their
// descriptor, S3 objects and files encrypted at rest through a temporary
// copy of mode 0600 that every way out removes, and the start-up sweep of
// copies a previous process left.
#include "internal/storage/serve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/storage/s3_testing.hpp"
#include "internal/storage/storage_testing.hpp"

namespace pellomar::storage {
namespace {

using testing::TempDir;
using testing::writeFile;

// pread reads from offset 0 without moving the descriptor's own position, so a caller can still
// test afterwards where the opener left it. A file shorter than size() fails the count check, and
// the missing tail stays as NUL bytes in the result; bytes beyond size() go unnoticed.
std::string servedBytes(const ServedArtifact& a) {
  std::string out(a.size(), '\0');
  const ssize_t n = ::pread(a.fd(), out.data(), out.size(), 0);
  EXPECT_EQ(n, static_cast<ssize_t>(out.size()));
  return out;
}

// Sorted because directory_iterator gives entries in no particular order, and the sweep test
// compares the result with a fixed list. Subdirectories and symbolic links are listed by name like
// files.
std::vector<std::string> tempEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A master key in a directory of its own and the reader that takes it.
struct ServeKeys {
  ServeKeys() { writeFile(dir / "m.key", std::string(64, 'e') + "\n"); }
  std::unique_ptr<kms::KeyProvider> provider() const {
    return std::make_unique<kms::LocalFileProvider>(dir.path(), "m.key", 1);
  }
  // The lambda captures this, so the ServeKeys object must outlive every reader taken from it. It
  // ignores the metadata it is given and builds a new provider on each call.
  ReadKeyProvider reader() const {
    return [this](const kms::Metadata&) -> Result<std::unique_ptr<kms::KeyProvider>> { return provider(); };
  }
  TempDir dir;
};

TEST(ServeArtifact, FilesAreServedAsStoredOrThroughAPrivateCopy) {
  const Context ctx = Context::background();
  const ServeKeys keys;
  // Artifacts and copies live in separate directories, so any entry found in tmp was put there by
  // the opener.
  TempDir root, tmp;
  // 5003 bytes whose last three differ from the rest, so a copy that loses or misplaces its end
  // does not compare equal.
  const std::string plain = std::string(5000, 'p') + "end";
  writeFile(root / "plain.backup", plain);
  {
    platform::io::StringReader in(plain);
    auto p = keys.provider();
    ASSERT_TRUE(WriteEncryptedFile(ctx, root / "sealed.backup", in, p.get(), 1, "m.key").ok());
  }
  std::filesystem::create_directory(root / "dir.backup");
  // Left empty, this stands for "no keys"; its address is also compared below to recognise the
  // rows that use it.
  const ReadKeyProvider none;
  const ReadKeyProvider refusing = [](const kms::Metadata&) -> Result<std::unique_ptr<kms::KeyProvider>> {
    return Error("provider down");
  };

  struct Case {
    const char* name;
    std::string file;
    const ReadKeyProvider* keys;
    bool ok;
    bool copied;         // served from a temporary copy
    bool decryptFailed;  // the failure wraps errArtifactDecryptFailed
    bool notExist;       // the failure is ErrNotExist
  };
  const ReadKeyProvider good = keys.reader();
  // In the last row both error flags are false: a missing file must fail with neither
  // errArtifactDecryptFailed nor ErrNotExist, whereas the directory row expects ErrNotExist.
  const Case cases[] = {
      {"plain file, no provider", "plain.backup", &none, true, false, false, false},
      {"plain file with a provider is copied unchanged", "plain.backup", &good, true, true, false, false},
      {"sealed file is decrypted into the copy", "sealed.backup", &good, true, true, false, false},
      {"sealed file whose key cannot be had", "sealed.backup", &refusing, false, false, true, false},
      {"sealed file without a provider is served as stored", "sealed.backup", &none, true, false, false, false},
      {"a directory is no artifact", "dir.backup", &none, false, false, false, true},
      {"a missing file", "gone.backup", &none, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolveResult found{root / c.file, "customer_target", "t/" + c.file, 0};
    auto opened = openBackupArtifactForServe(ctx, found, nullptr, *c.keys, tmp.path());
    ASSERT_EQ(opened.ok(), c.ok) << (opened.ok() ? "" : opened.error().message());
    if (!c.ok) {
      // Both flags are compared in both directions, so a false in the table demands that the error
      // does not wrap that sentinel.
      EXPECT_EQ(is(opened.error(), errArtifactDecryptFailed), c.decryptFailed) << opened.error().message();
      EXPECT_EQ(is(opened.error(), platform::fs::ErrNotExist), c.notExist) << opened.error().message();
      EXPECT_TRUE(tempEntries(tmp.path()).empty());
      continue;
    }
    // Without keys the sealed file goes out as its stored bytes, which are not the plaintext, so
    // the content comparison is skipped for that one row.
    const bool sealedRaw = std::string(c.file) == "sealed.backup" && c.keys == &none;
    if (!sealedRaw) {
      EXPECT_TRUE(servedBytes(*opened) == plain);
    }
    EXPECT_EQ(opened->tempPath().empty(), !c.copied);
    if (c.copied) {
      const std::string name = std::filesystem::path(opened->tempPath()).filename().string();
      EXPECT_TRUE(name.starts_with("pellomar-kms-download-") && name.ends_with(".backup")) << name;
      // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the mode
      // must be exactly 0600.
      EXPECT_EQ(testing::statOf(opened->tempPath()).st_mode & 07777, 0600u);
      // Writing the copy moves the descriptor to its end; it must be back at 0 for a consumer that
      // reads from the current position to get the first byte.
      EXPECT_EQ(::lseek(opened->fd(), 0, SEEK_CUR), 0);
    } else {
      const struct stat st = testing::statOf(root / c.file);
      // A file served directly reports its own mtime, cut to the resolution of Duration before
      // comparing. Copies are left out because they report the time they were made.
      EXPECT_EQ(opened->modified().time_since_epoch(),
                std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    // Taken by value: tempPath() returns a reference into the artifact that the next line
    // replaces.
    const std::string temp = opened->tempPath();
    opened = Result<ServedArtifact>(ServedArtifact());  // the request ends
    if (!temp.empty()) {
      EXPECT_FALSE(std::filesystem::exists(temp));
    }
    EXPECT_TRUE(tempEntries(tmp.path()).empty());
  }
}

TEST(ServeArtifact, S3ObjectsAreCopiedAndTheCopyIsGoneOnEveryWayOut) {
  const Context ctx = Context::background();
  const ServeKeys keys;
  test::S3StandIn s3;
  const S3Config cfg = testing::standin_config(s3);
  TempDir tmp;
  const std::string plain = std::string(70000, 'o');
  {
    platform::io::StringReader in(plain);
    ASSERT_TRUE(S3Write(ctx, cfg, "t/plain.backup", in, -1).ok());
    platform::io::StringReader again(plain);
    auto p = keys.provider();
    ASSERT_TRUE(S3WriteEncrypted(ctx, cfg, "t/sealed.backup", again, nullptr, p.get(), "m.key", 1).ok());
  }
  const ReadKeyProvider none;
  const ReadKeyProvider good = keys.reader();
  struct Case {
    const char* name;
    std::string key;
    const ReadKeyProvider* keys;
    bool withConfig;
    bool ok;
    bool decryptFailed;
  };
  // A sealed object without a provider fails here, unlike a sealed file in a directory, which is
  // served as stored. Missing S3 settings are refused with a plain error, while a failed copy
  // wraps errArtifactDecryptFailed.
  const Case cases[] = {
      {"plain object", "t/plain.backup", &none, true, true, false},
      {"sealed object with its key", "t/sealed.backup", &good, true, true, false},
      {"sealed object without a provider", "t/sealed.backup", &none, true, false, true},
      {"missing object", "t/gone.backup", &none, true, false, true},
      {"no S3 settings", "t/plain.backup", &none, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolveResult found{"", "s3", c.key, 0};
    auto opened = openBackupArtifactForServe(ctx, found, c.withConfig ? &cfg : nullptr, *c.keys, tmp.path());
    ASSERT_EQ(opened.ok(), c.ok) << (opened.ok() ? "" : opened.error().message());
    if (!c.ok) {
      EXPECT_EQ(is(opened.error(), errArtifactDecryptFailed), c.decryptFailed) << opened.error().message();
      if (!c.withConfig) {
        EXPECT_EQ(opened.error().message(), "s3-artefakt ohne s3-konfiguration");
      }
      EXPECT_TRUE(tempEntries(tmp.path()).empty());
      continue;
    }
    EXPECT_TRUE(servedBytes(*opened) == plain);
    const std::string name = std::filesystem::path(opened->tempPath()).filename().string();
    // The S3 prefix is expected for the sealed object too: the name follows the source, not
    // whether decryption took place.
    EXPECT_TRUE(name.starts_with("pellomar-s3-download-") && name.ends_with(".backup")) << name;
    EXPECT_EQ(testing::statOf(opened->tempPath()).st_mode & 07777, 0600u);
    // Moving the artifact hands the copy on; only the last owner removes it.
    ServedArtifact moved = std::move(*opened);
    EXPECT_EQ(tempEntries(tmp.path()).size(), 1u);
    // Destroys the moved-from artifact, which must no longer own the path, so the copy is still
    // there afterwards.
    opened = Result<ServedArtifact>(ServedArtifact());
    EXPECT_EQ(tempEntries(tmp.path()).size(), 1u);
    // Assigning an empty artifact over the owner must release what it held; without that the copy
    // would outlive its request.
    moved = ServedArtifact();
    EXPECT_TRUE(tempEntries(tmp.path()).empty());
  }
}

TEST(ServeArtifact, TheStartSweepRemovesOnlyLeftoverCopies) {
  TempDir tmp;
  // The first three names carry a known prefix and the suffix, so they go. The others each miss
  // one condition: ".keep" follows the suffix, the prefix is foreign, or the suffix is absent.
  for (const char* f :
       {"pellomar-s3-download-a1B2c3.backup", "pellomar-kms-download-zz9.backup", "pellomar-pitr-kms-Qx81.backup",
        "pellomar-s3-download-x.backup.keep", "other-download-a.backup", "pellomar-kms-download-"}) {
    writeFile(tmp / f, "x");
  }
  // The directory and the link below both have fully matching names, so only their file type can
  // spare them; the sweep takes regular files alone.
  std::filesystem::create_directory(tmp / "pellomar-s3-download-dir.backup");
  std::filesystem::create_symlink(tmp / "other-download-a.backup", tmp / "pellomar-kms-download-link.backup");
  EXPECT_EQ(sweepDownloadTempFiles(tmp.path()), 3);
  EXPECT_EQ(tempEntries(tmp.path()),
            (std::vector<std::string>{"other-download-a.backup", "pellomar-kms-download-",
                                      "pellomar-kms-download-link.backup", "pellomar-s3-download-dir.backup",
                                      "pellomar-s3-download-x.backup.keep"}));
  // A directory that does not exist counts as nothing to remove rather than as a failure.
  EXPECT_EQ(sweepDownloadTempFiles(tmp / "missing"), 0);
}

}  // namespace
}  // namespace pellomar::storage
