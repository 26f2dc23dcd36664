/*
 * Pins the exact JSON text of the multipart records and what their readers take or refuse. Records
 * go through encode, are compared with literal text, and are then parsed back field by field. The
 * tables below them hold bodies that must fail, and bodies whose left-out keys must come back as
 * defaults.
 */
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

  // The quotes belong to the ETag's value, so they must be escaped in the JSON and still be there
  // after reading.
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
  // These lambdas capture nothing, so the unary plus in the table can turn them into plain
  // function pointers. An empty string stands for a parse that succeeded.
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
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // parser's message is left open.
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << c.body << ": " << err;
  }
}

TEST(MultipartRecords, TheAgentsBodies) {
  // The size is beyond 32 bits, so a narrowing on the way to the text would show.
  EXPECT_EQ(encode(multipartInitRequest{.expected_total_size = 12345678901}), R"({"expected_total_size":12345678901})");

  // Part 2 comes before part 1 on purpose: writer and reader must both keep the order given.
  const multipartCompleteRequest sent{.upload_id = "u-1", .parts = {{2, "\"b\""}, {1, "\"a\""}}};
  const std::string text = encode(sent);
  EXPECT_EQ(text, R"({"parts":[{"etag":"\"b\"","part_number":2},{"etag":"\"a\"","part_number":1}],"upload_id":"u-1"})");
  auto back = decodeMultipartCompleteRequest(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->upload_id, sent.upload_id);
  EXPECT_EQ(back->parts, sent.parts);
  EXPECT_EQ(encode(multipartCompleteRequest{.upload_id = "u"}), R"({"parts":[],"upload_id":"u"})");

  // What is left out is empty; the route says which of it it needs.
  struct Taken {
    const char* body;
    multipartCompleteRequest want;
  } taken[] = {
      {"{}", {}},
      {R"({"upload_id":null,"parts":[{"part_number":null},{}],"other":[1]})", {"", {{0, ""}, {0, ""}}}},
      {R"({"upload_id":"u","parts":[{"part_number":2147483647,"etag":"e"},{"part_number":-2147483648}]})",
       {"u", {{2147483647, "e"}, {-2147483648, ""}}}},
  };
  for (const Taken& t : taken) {
    auto r = decodeMultipartCompleteRequest(t.body);
    ASSERT_TRUE(r.ok()) << t.body << ": " << r.error().message();
    EXPECT_EQ(r->upload_id, t.want.upload_id) << t.body;
    EXPECT_EQ(r->parts, t.want.parts) << t.body;
  }
  // The upload id alone fills the limit and the braces and keys push the body past it. It is well
  // formed otherwise, so only its size can make it fail.
  const std::string oversized =
      R"({"upload_id":")" + std::string(kMultipartCompleteBodyLimit, 'u') + R"(","parts":[]})";
  // Note 1.0, refused although its value is whole, and the two numbers one step outside the 32-bit
  // range, whose ends the table above accepts.
  for (const std::string& bad :
       {std::string(""), std::string("[]"), std::string(R"({"upload_id":1})"), std::string(R"({"parts":null})"),
        std::string(R"({"parts":{}})"), std::string(R"({"parts":[1]})"),
        std::string(R"({"parts":[{"part_number":1.0}]})"), std::string(R"({"parts":[{"part_number":"1"}]})"),
        std::string(R"({"parts":[{"etag":1}]})"), std::string(R"({"parts":[{"part_number":2147483648}]})"),
        std::string(R"({"parts":[{"part_number":-2147483649}]})"), oversized}) {
    // The cut keeps the oversized body from flooding the failure message.
    EXPECT_FALSE(decodeMultipartCompleteRequest(bad).ok()) << bad.substr(0, 60);
  }
}

}  // namespace
}  // namespace pellomar::wire
