// The deduplicated upload against loopback peers: batch checks of at most
// 512 hashes, only the missing chunks sent, the manifest that lists every
// chunk, retries of a chunk, and the console of this system, which serves
// none of the chunk routes.
#include "cmd/agent/backuprun/chunked.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "test/support/receivers.hpp"

namespace pellomar::agent::road {
namespace {

using link::testing::Answer;
using link::testing::ScratchDir;
using link::testing::ScriptedConsole;

constexpr const char* kChunkedBackupID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// An agent that cuts every 64 bytes into one chunk.
std::unique_ptr<link::AgentClient> fixedChunkAgent(const std::string& url) {
  auto a = testing::roadAgent(url, {});
  // With all three sizes equal the content has no say in where a chunk ends, so tests can work out
  // counts and offsets: 200 bytes give 64, 64, 64 and 8, four chunks.
  a->cfg.DedupChunkMinSize = 64;
  a->cfg.DedupChunkAvgSize = 64;
  a->cfg.DedupChunkMaxSize = 64;
  return a;
}

// Matching is by prefix, so "/api/v1/agent/chunks/" finds the batch checks as well as the chunk
// uploads.
std::vector<link::testing::Received> requestsTo(const ScriptedConsole& c, std::string_view prefix) {
  std::vector<link::testing::Received> out;
  for (const auto& r : c.received()) {
    if (r.path.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

// The cases sit on the batch boundary: exactly one full batch must not cause an empty second
// check, one chunk more must cause a check with a single hash, and an empty dump must skip the
// check yet still commit a manifest.
TEST(ChunkedUpload, BatchesHoldAtMost512HashesAndTheManifestListsEveryChunk) {
  struct Case {
    size_t chunks;
    std::vector<size_t> batches;
  } cases[] = {{512, {512}}, {513, {512, 1}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    ScratchDir work;
    // Random content keeps the chunks distinct, so a mixed-up order would change the file hash.
    auto plain = platform::crypto::random_bytes(c.chunks * 64);
    ASSERT_TRUE(plain.ok());
    const std::string dump = work.write("db.sql", *plain);
    // A store that already holds everything.
    ScriptedConsole console({{200, R"({"missing":[]})", {}}});
    auto a = fixedChunkAgent(console.url());
    auto r = uploadBackupChunkedWithMetadata(*a, kChunkedBackupID, dump, "", "", "");
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_EQ(r.chunks, static_cast<int64_t>(c.chunks));
    EXPECT_EQ(r.uploadedChunks, 0);
    EXPECT_EQ(r.totalBytes, static_cast<int64_t>(plain->size()));
    std::vector<size_t> batches;
    for (const auto& req : requestsTo(console, "/api/v1/agent/chunks/batch-check")) {
      batches.push_back(nlohmann::json::parse(req.body)["hashes"].size());
    }
    EXPECT_EQ(batches, c.batches);
    // The prefix covers both routes, so equal counts mean that no chunk was uploaded.
    EXPECT_TRUE(requestsTo(console, "/api/v1/agent/chunks/").size() == batches.size());
    const auto manifests = requestsTo(console, std::string("/api/v1/agent/backup/") + kChunkedBackupID + "/manifest");
    ASSERT_EQ(manifests.size(), 1u);
    const auto m = nlohmann::json::parse(manifests[0].body);
    EXPECT_EQ(m["chunk_count"], c.chunks);
    // For the empty dump this demands an empty array; a null or an absent list would fail.
    ASSERT_TRUE(m["chunks"].is_array());
    EXPECT_EQ(m["chunks"].size(), c.chunks);
    EXPECT_EQ(m["total_size"], plain->size());
    EXPECT_EQ(m["sha256"], platform::crypto::sha256_hex(*plain));
    // The engine fields were passed as empty strings, and the manifest leaves such a field out.
    EXPECT_FALSE(m.contains("engine_used"));
    if (c.chunks > 0) {
      EXPECT_EQ(m["chunks"].back()["idx"], c.chunks - 1);
      // For 513 chunks the last entry has index 512 and offset 512 * 64 = 32768.
      EXPECT_EQ(m["chunks"].back()["offset"], (c.chunks - 1) * 64);
    }
  }
}

// The answer names one hash that occurs twice in the dump and one that does not occur in it. The
// repeated chunk goes out twice, the middle chunk and the foreign hash not at all.
TEST(ChunkedUpload, OnlyMissingChunksAreSentAndUnknownHashesAreIgnored) {
  ScratchDir work;
  auto plain = platform::crypto::random_bytes(3 * 64);
  ASSERT_TRUE(plain.ok());
  // Chunks 0 and 2 with the same bytes: both are sent when missing.
  std::string bytes = plain->substr(0, 64) + plain->substr(64, 64) + plain->substr(0, 64);
  const std::string dump = work.write("db.sql", bytes);
  const std::string h0 = platform::crypto::sha256_hex(bytes.substr(0, 64));
  // The first answer is for the batch check. The second has to serve the three requests after it,
  // two chunk uploads and the manifest.
  ScriptedConsole console(
      {{200, R"({"missing":[")" + h0 + R"(",")" + std::string(64, 'f') + R"("]})", {}}, {200, "", {}}});
  auto a = fixedChunkAgent(console.url());
  auto r = uploadBackupChunkedWithMetadata(*a, kChunkedBackupID, dump, "native", "1.2", "");
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.uploadedChunks, 2);
  // Two chunks of 64 bytes; the repeat counts in full.
  EXPECT_EQ(r.uploadedBytes, 128);
  const auto puts = requestsTo(console, "/api/v1/agent/chunks/" + h0);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].body, bytes.substr(0, 64));
  EXPECT_EQ(puts[0].headers.get("Content-Type"), "application/octet-stream");
  const auto manifests = requestsTo(console, std::string("/api/v1/agent/backup/") + kChunkedBackupID + "/manifest");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_THAT(manifests[0].body, ::testing::HasSubstr(R"("engine_used":"native","engine_version":"1.2")"));
}

// A 503 is tried again up to four attempts in all, while a 409 ends the upload at once. The
// expected texts also fix the wrapping: the label stands twice after exhausted retries and once
// after a refusal.
TEST(ChunkedUpload, AChunkIsRetriedOnServerErrorsThenGivenUp) {
  const std::string hash = std::string(64, 'a');
  struct Case {
    std::vector<int> answers;
    std::string err;  // empty: uploaded
  } cases[] = {
      {{503, 503, 503}, ""},
      {{503, 503, 503, 503}, "chunk upload " + hash + ": chunk upload " + hash + ": HTTP 503: answer\n"},
      {{409}, "chunk upload " + hash + ": HTTP 409: answer\n"},
  };
  for (const auto& c : cases) {
    test::HTTPReceiver receiver;
    receiver.answerInTurn(c.answers);
    auto a = fixedChunkAgent(receiver.url());
    Status st = uploadChunk(*a, hash, "bytes");
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      // Once the listed answers are used up the receiver accepts, so three 503s mean four
      // requests.
      EXPECT_EQ(receiver.count(), c.answers.size() + 1);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
    }
    // Every attempt must carry the full body, not just the first.
    for (const auto& r : receiver.requests()) EXPECT_EQ(r.body, "bytes");
  }
}

// The 200 bytes fit in one batch, so the check runs only after the whole file was read. That is
// why the result counts 4 chunks beside the error, while the console saw a single request: a 404
// is not retried and nothing follows it.
TEST(ChunkedUpload, ThisConsoleFailsTheFirstBatchCheck) {
  ScratchDir work;
  const std::string dump = work.write("db.sql", std::string(200, 'x'));
  ScriptedConsole console({{404, "404 page not found\n", {}}});
  auto a = fixedChunkAgent(console.url());
  auto r = uploadBackupChunkedWithMetadata(*a, kChunkedBackupID, dump, "", "", "");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "chunk batch-check: HTTP 404: 404 page not found\n");
  EXPECT_EQ(console.count(), 1u);
  EXPECT_EQ(r.chunks, 4);
}

}  // namespace
}  // namespace pellomar::agent::road
