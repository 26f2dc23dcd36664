// The guarded removal on a small tree per case.
#include "internal/storage/remove.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test/support/scratch.hpp"

namespace pellomar::storage {
namespace {

// Uses lstat, so a dangling link counts as present; stat would follow it and report nothing there.
bool present(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Each case builds one entry, removes it and checks both the answer and what is left on disk.
TEST(SafeRemove, RemovesOnlyWhatIsSafeAndTakesAMissingPathAsDone) {
  struct Case {
    const char* name;
    // Builds the entry at `at` inside `dir`.
    void (*make)(const std::string& dir, const std::string& at);
    const char* error;  // substring of the error; empty: success
    bool gone;          // whether the entry is gone afterwards
  } cases[] = {
      {"file", [](const std::string&, const std::string& at) { test::writeFile(at, "x"); }, "", true},
      {"missing", [](const std::string&, const std::string&) {}, "", true},
      {"empty directory", [](const std::string&, const std::string& at) { ::mkdir(at.c_str(), 0755); }, "", true},
      {"directory with contents",
       [](const std::string&, const std::string& at) {
         ::mkdir(at.c_str(), 0755);
         // One file inside is enough to make the removal fail; the directory must stay along with
         // it.
         test::writeFile(at + "/inner.backup", "x");
       },
       "Directory not empty", false},
      {"symbolic link to a file",
       [](const std::string& dir, const std::string& at) {
         test::writeFile(dir + "/target.backup", "keep");
         // ASSERT returns only from this lambda, so the case would go on and fail at the checks in
         // the loop.
         ASSERT_EQ(::symlink((dir + "/target.backup").c_str(), at.c_str()), 0);
       },
       "refusing to remove symlink: ", false},
      {"dangling symbolic link",
       [](const std::string& dir, const std::string& at) {
         // The target does not exist, so the refusal has to come from the link itself and not from
         // what it points at.
         ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), at.c_str()), 0);
       },
       "refusing to remove symlink: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so that no entry is left over from the one before.
    test::TempDir dir("plm-safe-remove");
    const std::string at = dir / "entry.backup";
    c.make(dir.path(), at);
    Status st = safeRemove(at);
    // An empty error text stands for expected success.
    if (*c.error == 0) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(present(at), !c.gone);
  }
}

// The table above looks only at the link and at part of the message; here the target's contents
// and the full message are checked too.
TEST(SafeRemove, ALinkAndWhatItPointsToBothStay) {
  test::TempDir dir("plm-safe-remove");
  test::writeFile(dir / "target.backup", "keep");
  ASSERT_EQ(::symlink((dir / "target.backup").c_str(), (dir / "link.backup").c_str()), 0);
  Status st = safeRemove(dir / "link.backup");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "refusing to remove symlink: " + (dir / "link.backup"));
  EXPECT_EQ(test::slurp(dir / "target.backup"), "keep");
  EXPECT_TRUE(present(dir / "link.backup"));
}

// The side file may go only after the artifact has gone, and a missing side file does not spoil
// the result.
TEST(RemoveArtifact, TakesTheKeySideFileOnlyOnceTheArtifactIsGone) {
  struct Case {
    const char* name;
    bool artifactIsLink;
    bool withSideFile;
    bool ok;
    bool sideFileStays;
  } cases[] = {
      {"artifact and side file", false, true, true, false},
      {"artifact without side file", false, false, true, false},
      // The artifact is refused: its side file must stay beside it.
      {"artifact is a link", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("plm-remove-artifact");
    const std::string at = dir / "a.backup";
    if (c.artifactIsLink) {
      test::writeFile(dir / "elsewhere", "x");
      // A link is an artifact that safeRemove refuses, which makes the first of the two removals
      // fail.
      ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), at.c_str()), 0);
    } else {
      test::writeFile(at, "x");
    }
    if (c.withSideFile) test::writeFile(at + ".kms.json", "{}");
    EXPECT_EQ(removeArtifact(at).ok(), c.ok);
    // The artifact is gone exactly when the call reported success.
    EXPECT_EQ(present(at), !c.ok);
    EXPECT_EQ(present(at + ".kms.json"), c.sideFileStays);
  }
}

}  // namespace
}  // namespace pellomar::storage
