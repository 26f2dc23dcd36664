/*
 * Pins the text format of the manifest and of part names by calling the encoder, decoder and name
 * function on literals, without any storage target.
 */
#include "internal/storage/kms_multipart.hpp"

#include <gtest/gtest.h>

namespace pellomar::storage {
namespace {

TEST(KMSManifest, Versions) {
  // Meets validUploadID: 32 characters, all within a-f; a letter past f would make the version 2
  // rows fail to decode.
  const std::string id(32, 'b');
  struct Case {
    std::string text;
    std::string err;  // empty: decodes
    std::string uploadID;
    std::vector<int> parts;
  };
  // The first row keeps 3, 1, 2 unsorted, since list order is joining order.
  const Case cases[] = {
      {R"({"version":1,"parts":[3,1,2]})", "", "", {3, 1, 2}},
      {encodeKMSManifest(id, {1, 2}), "", id, {1, 2}},
      {R"({"version":2,"upload_id":")" + id + R"(","parts":[]})", "", id, {}},
      {R"({"version":3,"parts":[1]})", "kms multipart manifest version 3 unsupported", "", {}},
      {R"({"version":2,"upload_id":"../x","parts":[1]})", "kms multipart manifest has an invalid upload id", "", {}},
      {R"({"version":1,"parts":[0]})", "kms multipart manifest has an invalid part number", "", {}},
      {"[1]", "kms multipart manifest parse: not a manifest object", "", {}},
  };
  for (const Case& c : cases) {
    auto m = decodeKMSManifest(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(m.ok()) << c.text;
      EXPECT_EQ(m.error().message(), c.err);
      // A failed result holds no value, so the m-> checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message();
    EXPECT_EQ(m->UploadID, c.uploadID);
    EXPECT_EQ(m->Parts, c.parts);
  }
  EXPECT_EQ(encodeKMSManifest(id, {2, 10}), R"({"version":2,"upload_id":")" + id + R"(","parts":[2,10]})");
  // Part numbers are not zero-padded here, unlike the five-digit file names of filesystem uploads.
  EXPECT_EQ(kmsPartKey("t/j.backup", "", 10), "t/j.backup.part.10");
  EXPECT_EQ(kmsPartKey("t/j.backup", id, 7), "t/j.backup.part." + id + ".7");
}

}  // namespace
}  // namespace pellomar::storage
