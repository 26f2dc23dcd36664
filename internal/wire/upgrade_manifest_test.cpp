// The manifest's version pin, the version normalisation both ends apply,
// the entry lookup and the version texts allowed into a request path.
#include "internal/wire/upgrade_manifest.hpp"

#include <gtest/gtest.h>

namespace pellomar::wire {
namespace {

// Compares pin and request only after normalising both, so a leading "v" on either side makes no
// difference.
TEST(UpgradeManifest, TagPinsTheNormalisedVersion) {
  struct Case {
    const char* manifest;
    const char* requested;
    bool passes;  // the pin admits the requested version
  };
  const char* pinned = "abc  pellomar-agent_linux_amd64\n# tag=v1.5.0\n";
  // The later cases fix which tag wins: an empty "tag=" is passed over, both within its line and
  // for the lines after it.
  const std::vector<Case> cases = {
      {pinned, "1.5.0", true},
      {pinned, "v1.5.0", true},
      {pinned, " 1.5.0 ", true},
      {pinned, "1.5.1", false},
      {pinned, "V1.5.0", false},
      {"#tag=1.5.0\n", "1.5.0", true},
      {"# release build tag=1.5.0 tag=9\n", "1.5.0", true},
      {"# tag= tag=2.0\n# tag=3.0\n", "2.0", true},
      {"# tag=\n# tag=3.0\n", "3.0", true},
      {"# no pin here\n#tag=4.1\n", "4.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.manifest) + " / " + c.requested);
    const std::string tag = manifestTagVersion(c.manifest);
    // Guards against a case passing only because no tag was found.
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(normalizeUpgradeVersion(tag) == normalizeUpgradeVersion(c.requested), c.passes);
  }
  for (const char* none : {"", "abc  pellomar-agent_linux_amd64\n", "# tag=\n", "x tag=1.0\n"}) {
    EXPECT_EQ(manifestTagVersion(none), "") << none;
  }
  // Only one "v" is removed, so normalising twice can give a different result than once.
  EXPECT_EQ(normalizeUpgradeVersion("vv1"), "v1");
}

// The name must equal the second field in full. A third field and a trailing CR do not disturb the
// match, while "*name", another architecture or a line without a digest yields none.
TEST(UpgradeManifest, EntryNamesMatchExactly) {
  const std::string d(64, 'a');
  struct Case {
    std::string manifest;
    std::optional<std::string> digest;
  };
  const std::vector<Case> cases = {
      {d + "  pellomar-agent_linux_amd64\n", d},
      {"  " + d + "\tpellomar-agent_linux_amd64  extra\r\n", d},
      {"# " + d + "  pellomar-agent_linux_amd64\n" + std::string(64, 'b') + " pellomar-agent_linux_amd64",
       std::string(64, 'b')},
      {d + " *pellomar-agent_linux_amd64\n", std::nullopt},
      {d + " pellomar-agent_linux_arm64\n", std::nullopt},
      {"pellomar-agent_linux_amd64\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    EXPECT_EQ(manifestDigestFor(c.manifest, kAgentProgramName), c.digest);
  }
}

// Refused texts include a leading dot or dash, a slash, a blank, "?", "%" and a newline.
TEST(UpgradeManifest, OnlyPlainVersionTextsEnterAPath) {
  for (const char* ok : {"1.3.3", "v1.3.3", "1.3.3-rc.1+build_7", "A"}) {
    EXPECT_TRUE(isSafeUpgradeVersion(ok)) << ok;
  }
  for (const char* bad : {"", ".1", "-1", "1/../x", "1.3 3", "1.3.3?x", "1%2f", "1\n"}) {
    EXPECT_FALSE(isSafeUpgradeVersion(bad)) << bad;
  }
  // 64 characters is the longest accepted length.
  EXPECT_TRUE(isSafeUpgradeVersion(std::string(64, '9')));
  EXPECT_FALSE(isSafeUpgradeVersion(std::string(65, '9')));
}

}  // namespace
}  // namespace pellomar::wire
