#include "internal/wire/multipart.hpp"

#include <gtest/gtest.h>

#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

TEST(MultipartRecords, TheConsolesAnswersReadBack) {
  const std::string init = encode(multipartInitAnswer{.job_id = "j1", .upload_id = "u-1"});
  EXPECT_EQ(init, R"({"job_id":"j1","upload_id":"u-1"})");
  auto i = parseMultipartInitAnswer(init);
  ASSERT_TRUE(i.ok()) << i.error().message();
  EXPECT_EQ(i->job_id, "j1");
  EXPECT_EQ(i->upload_id, "u-1");

  const std::string part = encode(multipartPartAnswer{.etag = "\"abc\"", .part_number = 7});
  EXPECT_EQ(part, R"({"etag":"\"abc\"","part_number":7})");
  auto p = parseMultipartPartAnswer(part);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->etag, "\"abc\"");
  EXPECT_EQ(p->part_number, 7);

  // A key left out or null is empty; the caller decides what that means.
  auto bare = parseMultipartInitAnswer(R"({"upload_id":null,"other":1})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->upload_id, "");
}

TEST(MultipartRecords, MalformedAnswersFail) {
  auto init = [](std::string_view b) -> std::string {
    auto r = parseMultipartInitAnswer(b);
    return r.ok() ? "" : r.error().message();
  };
  auto part = [](std::string_view b) -> std::string {
    auto r = parseMultipartPartAnswer(b);
    return r.ok() ? "" : r.error().message();
  };
  struct Case {
    std::string (*parse)(std::string_view);
    const char* body;
    const char* want;  // the start of the error
  } cases[] = {
      {+init, "[]", "answer is an array, not an object"},
      {+part, "\"x\"", "answer is a string, not an object"},
      {+init, "{", "json: "},
      {+part, "", "json: "},
      {+init, R"({"upload_id":5})", "json: "},
      {+init, R"({"job_id":true})", "json: "},
      {+part, R"({"etag":["a"]})", "json: "},
      {+part, R"({"part_number":"7"})", "json: "},
  };
  for (const Case& c : cases) {
    const std::string err = c.parse(c.body);
    ASSERT_FALSE(err.empty()) << c.body;
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << c.body << ": " << err;
  }
}

}  // namespace
}  // namespace pellomar::wire
