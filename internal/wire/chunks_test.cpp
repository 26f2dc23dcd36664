#include "internal/wire/chunks.hpp"

#include <gtest/gtest.h>

#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

TEST(ChunkRecords, TheBatchCheck) {
  EXPECT_EQ(encode(chunkBatchCheckRequest{{"aa", "bb"}}), R"({"hashes":["aa","bb"]})");
  for (const chunkBatchCheckAnswer& a : {chunkBatchCheckAnswer{{"aa"}}, chunkBatchCheckAnswer{}}) {
    const std::string text = encode(a);
    auto back = parseChunkBatchCheckAnswer(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(back->missing, a.missing) << text;
  }
  auto none = parseChunkBatchCheckAnswer(R"({"missing":null,"other":1})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->missing.empty());

  struct Case {
    std::string body;
    std::string want;  // the start of the error
  } cases[] = {
      {"[]", "answer is not an object"},
      {R"({"missing":"aa"})", "missing is not an array"},
      {R"({"missing":["aa",1]})", "missing holds a non-string"},
      {"{", "json: "},
      {R"({"missing":[")" + std::string(kChunkBatchCheckAnswerLimit, 'a') + R"("]})", "json: "},
  };
  for (const Case& c : cases) {
    auto r = parseChunkBatchCheckAnswer(c.body);
    ASSERT_FALSE(r.ok()) << c.body.substr(0, 40);
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.body.substr(0, 40) << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace pellomar::wire
