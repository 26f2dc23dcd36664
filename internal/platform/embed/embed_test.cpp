/*
 * Checks lookups, listings and subtrees against the embedded test tree, which has "a.txt" at its
 * root and two files below "sub".
 */
#include "internal/platform/embed/embed.hpp"

#include <gtest/gtest.h>

#include "embedded/embed_testdata.hpp"

namespace pellomar::platform::embed {
namespace {

TEST(Embed, ReadsFilesByteForByte) {
  const FS& fs = embedded::embed_testdata();
  EXPECT_EQ(fs.read("a.txt").value_or("?"), "hello\n");
  EXPECT_EQ(fs.read("/sub/b.txt").value_or("?"), "nested");
  // An empty file is found with empty data, which differs from the nullopt of a missing one.
  ASSERT_TRUE(fs.read("sub/empty.txt").has_value());
  EXPECT_TRUE(fs.read("sub/empty.txt")->empty());
  EXPECT_FALSE(fs.read("missing.txt").has_value());
  EXPECT_FALSE(fs.read("sub").has_value());
}

TEST(Embed, ListsAndSubtrees) {
  const FS& fs = embedded::embed_testdata();
  auto root = fs.list("");
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].name, "a.txt");
  EXPECT_FALSE(root[0].is_dir);
  EXPECT_EQ(root[1].name, "sub");
  EXPECT_TRUE(root[1].is_dir);
  EXPECT_TRUE(fs.is_dir("sub"));
  // A bare prefix of a directory's name is not a directory.
  EXPECT_FALSE(fs.is_dir("su"));
  FS sub = fs.sub("sub");
  EXPECT_EQ(sub.read("b.txt").value_or("?"), "nested");
  EXPECT_FALSE(sub.read("a.txt").has_value());
  EXPECT_EQ(sub.files().size(), 2u);
}

}  // namespace
}  // namespace pellomar::platform::embed
