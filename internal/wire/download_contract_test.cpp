/*
 * Checks the contract's exact text, its way back through the parser, and how the parser treats
 * unexpected bodies: odd members become empty, while a body that is no object fails.
 */
#include "internal/wire/download_contract.hpp"

#include <gtest/gtest.h>

#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

TEST(DownloadContract, ReadsBackAndToleratesOddMembers) {
  // The expiry is empty but still has to be written, as "expires_at":"".
  const downloadContract c{"/api/v1/agent/pitr/basebackups/b1/download?raw=1", ""};
  const std::string text = encode(c);
  EXPECT_EQ(text, R"({"download_url":"/api/v1/agent/pitr/basebackups/b1/download?raw=1","expires_at":""})");
  auto back = parseDownloadContract(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->download_url, c.download_url);
  EXPECT_EQ(back->expires_at, "");

  // A number as download_url reads as empty and succeeds, whereas "u" is valid JSON and fails for
  // not being an object.
  struct Case {
    const char* body;
    const char* url;  // nullptr: fails
    const char* err;
  } cases[] = {
      {R"({"download_url":"https://s3.example/x","expires_at":"2030-01-01T00:00:00Z"})", "https://s3.example/x", ""},
      {R"({"download_url":5})", "", ""},
      {R"({"other":"x"})", "", ""},
      {"[]", nullptr, "answer is not an object"},
      {"\"u\"", nullptr, "answer is not an object"},
      {"{", nullptr, "json: "},
  };
  for (const Case& k : cases) {
    auto r = parseDownloadContract(k.body);
    if (k.url == nullptr) {
      ASSERT_FALSE(r.ok()) << k.body;
      EXPECT_EQ(r.error().message().rfind(k.err, 0), 0u) << k.body << ": " << r.error().message();
      // A failed result has no record to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << k.body << ": " << r.error().message();
    EXPECT_EQ(r->download_url, k.url) << k.body;
  }
}

}  // namespace
}  // namespace pellomar::wire
