// The orphan sweep's decision: path normalisation, what the known set
// keeps, and which files are chosen in which order.
#include "internal/orphansweep/orphansweep.hpp"

#include <gtest/gtest.h>

namespace pellomar::orphansweep {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;

const UUID kTenant = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID kOther = *UUID::parse("99999999-9999-4999-8999-999999999999");
const UUID kA = *UUID::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const UUID kB = *UUID::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
const UUID kC = *UUID::parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc");

std::string key(const UUID& tenant, const UUID& id) { return tenant.str() + "/" + id.str() + ".backup"; }

TEST(OrphanNormalize, PathsOfOneFileNormaliseAlike) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {".", ""},
      {"/", ""},
      {"//", ""},
      {"a/b.backup", "a/b.backup"},
      {"/a/b.backup", "a/b.backup"},
      {"  /a//b.backup \n", "a/b.backup"},
      {"a\\b.backup", "a/b.backup"},
      {"\\a\\b.backup", "a/b.backup"},
      {"a/./x/../b.backup", "a/b.backup"},
      {"//a/b.backup", "a/b.backup"},
      {"/../a/b.backup", "../a/b.backup"},
      {"../a", "../a"},
      {"a/", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << "[" << c.in << "]";
}

TEST(OrphanKnown, ARowKeepsItsFileWhereverItLies) {
  const Known k = BuildKnown({
      {kTenant, kA, ""},
      {kTenant, kB, "/srv/old\\" + kB.str() + ".backup"},
      // A nil UUID: known by its stored path alone.
      {UUID(), kC, "legacy/c.backup"},
  });
  const struct {
    std::string path;
    bool keeps;
  } cases[] = {
      {key(kTenant, kA), true},
      {"/" + key(kTenant, kA), true},
      {"moved/elsewhere/" + kA.str() + ".backup", true},  // by its name
      {key(kOther, kA), true},                            // under another tenant's directory
      {"srv/old/" + kB.str() + ".backup", true},          // the stored path, normalised
      {key(kTenant, kB), true},
      {"legacy/c.backup", true},
      {"c.backup", true},
      {key(kTenant, kC), false},  // the nil tenant's key is not known
      {key(kTenant, kOther), false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(k.Keeps(c.path), c.keeps) << c.path;
}

TEST(OrphanExpired, OnlyOldUnknownArtifactsGoOldestFirst) {
  const TimePoint now = TimePoint{} + 24h * 20000;
  const Known k = BuildKnown({{kTenant, kA, ""}});
  const std::string orphan1 = key(kTenant, kB), orphan2 = key(kTenant, kC), orphan3 = key(kOther, kC);
  const std::vector<File> files = {
      {key(kTenant, kA), now - 48h},                                 // known
      {orphan1, now - 24h},                                          // exactly the minimum age: taken
      {orphan2, now - 23h},                                          // too young
      {orphan3, now - 72h},                                          // the oldest
      {kTenant.str() + "/" + kB.str() + ".backup.part", now - 72h},  // not an artifact
      {kTenant.str() + "/" + kB.str() + ".BACKUP", now - 72h},
      {"notes.backup", now - 72h},
      {"shared/notes.backup", now - 72h},
      {"a/b/" + kB.str() + ".backup", now - 72h},                                   // deeper than the layout
      {kB.str() + ".backup", now - 72h},                                            // directly in the root
      {"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA/" + kB.str() + ".backup", now - 72h},  // not canonical
      {"11111111111141118111111111111111/" + kB.str() + ".backup", now - 72h},
      {key(kTenant, kA) + ".kms.json", now - 72h},  // the side file of a known artifact
      {orphan2 + ".kms.json", now - 25h},           // of an unknown one: judged by its own age
      {"notes.backup.kms.json", now - 72h},
      {orphan1 + ".json", now - 72h},
      // Temporary files that a writer left, known artifact or not.
      {key(kTenant, kA) + ".upload-Rm9tOY", now - 96h},
      {orphan1 + ".tmp-0123456789abcdef", now - 25h},
      {orphan1 + ".upload-Rm9tOY", now - 23h},  // a write may still be under way
      {orphan1 + ".upload-Rm9tO", now - 96h},   // not the writers' forms
      {orphan1 + ".upload-Rm9t/Y", now - 96h},
      {orphan1 + ".tmp-0123456789ABCDEF", now - 96h},
      {orphan1 + ".tmp-0123456789abcde", now - 96h},
      {"notes.backup.upload-Rm9tOY", now - 96h},
      {kB.str() + ".backup.tmp-0123456789abcdef", now - 96h},
  };
  const auto got = Expired(files, k, now, 24h);
  std::vector<std::string> paths;
  for (const auto& f : got) paths.push_back(f.RelPath);
  EXPECT_EQ(paths, (std::vector<std::string>{key(kTenant, kA) + ".upload-Rm9tOY", orphan3, orphan2 + ".kms.json",
                                             orphan1 + ".tmp-0123456789abcdef", orphan1}));
}

TEST(OrphanExpired, EqualTimesKeepTheWalksOrderAndNoAgeMeansADay) {
  const TimePoint now = TimePoint{} + 24h * 20000;
  const std::vector<File> files = {{key(kTenant, kC), now - 30h},
                                   {key(kTenant, kA), now - 30h},
                                   {key(kTenant, kB), now - 30h},
                                   {key(kOther, kA), now - 23h}};
  for (Duration minAge : {Duration::zero(), Duration(-5min)}) {
    const auto got = Expired(files, Known(), now, minAge);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].RelPath, key(kTenant, kC));
    EXPECT_EQ(got[1].RelPath, key(kTenant, kA));
    EXPECT_EQ(got[2].RelPath, key(kTenant, kB));
  }
}

}  // namespace
}  // namespace pellomar::orphansweep
