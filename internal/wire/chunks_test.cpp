/*
 * Pins the JSON text of the batch check's request and of the manifest, and checks that the parsers
 * take back what the writers produce. A record goes through encode, its text through the parser,
 * and the result is compared with what went in. Other bodies are written by hand: loose ones the
 * parsers must accept, and broken ones they must refuse with a given message.
 */
#include "internal/wire/chunks.hpp"

#include <gtest/gtest.h>

#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

TEST(ChunkRecords, TheBatchCheck) {
  EXPECT_EQ(encode(chunkBatchCheckRequest{{"aa", "bb"}}), R"({"hashes":["aa","bb"]})");
  // The second answer has no names at all, so an empty list must come back as an empty list and
  // not as a failure.
  for (const chunkBatchCheckAnswer& a : {chunkBatchCheckAnswer{{"aa"}}, chunkBatchCheckAnswer{}}) {
    const std::string text = encode(a);
    auto back = parseChunkBatchCheckAnswer(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
    EXPECT_EQ(back->missing, a.missing) << text;
  }
  auto none = parseChunkBatchCheckAnswer(R"({"missing":null,"other":1})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->missing.empty());

  // The last body is well-formed JSON and fails for its size alone: 1,048,576 letters and the 16
  // bytes around them make 1,048,592, over the 1 MiB limit. Parser errors are matched by their
  // "json: " start, so the rest of their wording is left open.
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
    // The message quotes 40 characters at most, since one of the bodies is over a megabyte long.
    ASSERT_FALSE(r.ok()) << c.body.substr(0, 40);
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.body.substr(0, 40) << ": " << r.error().message();
  }
}

TEST(ChunkRecords, TheManifest) {
  const std::string hash(64, 'a');
  // The entries join up: chunk 0 holds bytes 0 to 9, chunk 1 starts at offset 10 and adds 5, which
  // gives the total of 15. The ids and engine keys stay empty so that the first case shows them
  // left out.
  const chunkManifest posted{
      .chunk_count = 2, .chunks = {{0, hash, 0, 10}, {1, hash, 10, 5}}, .sha256 = "ff", .total_size = 15};
  chunkManifest served = posted;
  served.backup_id = "b1";
  served.tenant_id = "t1";
  served.engine_used = "native";
  served.engine_version = "1.0";
  served.engine_fallback_reason = "none";
  struct Case {
    const char* what;
    chunkManifest m;
    std::string json;
  } cases[] = {
      {"as the agent posts it", posted,
       R"({"chunk_count":2,"chunks":[{"idx":0,"hash":")" + hash + R"(","offset":0,"length":10},{"idx":1,"hash":")" +
           hash + R"(","offset":10,"length":5}],"sha256":"ff","total_size":15})"},
      {"as it comes back", served,
       R"({"backup_id":"b1","chunk_count":2,"chunks":[{"idx":0,"hash":")" + hash +
           R"(","offset":0,"length":10},{"idx":1,"hash":")" + hash +
           R"(","offset":10,"length":5}],"engine_fallback_reason":"none","engine_used":"native",)"
           R"("engine_version":"1.0","sha256":"ff","tenant_id":"t1","total_size":15})"},
      {"of an empty dump", chunkManifest{.sha256 = "e3"},
       R"({"chunk_count":0,"chunks":[],"sha256":"e3","total_size":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.m);
    EXPECT_EQ(text, c.json);
    auto back = parseChunkManifest(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Encoding the parsed manifest again compares its written fields in one step, without an
    // equality operator on the records.
    EXPECT_EQ(encode(*back), text);
  }

  // Numbers are taken loosely, null is absent, other keys are ignored.
  auto loose = parseChunkManifest(
      R"({"chunk_count":2.0,"total_size":10.9,"sha256":null,"chunks":[{"idx":null,"length":3.0}],"x":{}})");
  ASSERT_TRUE(loose.ok()) << loose.error().message();
  // 2.0 passes as 2, and 10.9 has to give 10, where rounding would give 11.
  EXPECT_EQ(loose->chunk_count, 2);
  EXPECT_EQ(loose->total_size, 10);
  EXPECT_EQ(loose->sha256, "");
  ASSERT_EQ(loose->chunks.size(), 1u);
  EXPECT_EQ(loose->chunks[0].length, 3);
  auto none = parseChunkManifest(R"({"chunks":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->chunks.empty());

  // These messages are compared whole. Looseness ends at JSON numbers: "15" in quotes is refused
  // although 10.9 passes above.
  struct Bad {
    const char* body;
    const char* want;
  } bad[] = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"sha256":1})", R"(json: field "sha256" has the wrong type)"},
      {R"({"total_size":"15"})", R"(json: field "total_size" has the wrong type)"},
      {R"({"chunk_count":true})", R"(json: field "chunk_count" has the wrong type)"},
      {R"({"chunks":{}})", R"(json: field "chunks" is not an array)"},
      {R"({"chunks":[1]})", "json: a chunk is not an object"},
      {R"({"chunks":[{"hash":5}]})", R"(json: field "hash" has the wrong type)"},
      {R"({"chunks":[{"offset":"0"}]})", R"(json: field "offset" has the wrong type)"},
  };
  for (const Bad& b : bad) {
    auto r = parseChunkManifest(b.body);
    ASSERT_FALSE(r.ok()) << b.body;
    EXPECT_EQ(r.error().message(), b.want) << b.body;
  }
}

}  // namespace
}  // namespace pellomar::wire
