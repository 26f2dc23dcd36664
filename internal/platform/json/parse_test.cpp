/*
 * Checks the JSON reader from both sides: what it accepts and the values it yields, and what it
 * refuses, with which sentinel and often with which exact message. Most tests are tables of inputs
 * run through one loop, with the input or expected text printed on failure. Inputs cover size and
 * depth limits, malformed and truncated text, a failing stream and the typed getters. Where a
 * hostile input happens to be accepted, it must survive encoding and a second parse unchanged.
 */
#include "internal/platform/json/parse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/platform/json/value.hpp"

namespace pellomar::platform::json {
namespace {

// 1 MiB, well above the largest hostile input below (400,001 bytes), so those are judged by the
// depth scan or the parser and not turned away for their size.
constexpr size_t kCap = 1 << 20;

// The blanks around the object are part of the test: white space is allowed on both sides of the
// value. "port" is read both as an integer and as a double, since get_double takes any number.
TEST(Parse, Document) {
  auto v = parse(R"( {"name":"db1","port":5432,"tags":["a","b"],"ratio":0.5,"on":true} )", kCap);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*get_string(*v, "name"), "db1");
  EXPECT_EQ(*get_int64(*v, "port"), 5432);
  EXPECT_EQ(*get_double(*v, "ratio"), 0.5);
  EXPECT_EQ(*get_double(*v, "port"), 5432.0);
  EXPECT_TRUE(*get_bool(*v, "on"));
  EXPECT_EQ((*v)["tags"].size(), 2u);
}

TEST(Parse, FirstValueOnly) {
  struct Case {
    const char* in;
    const char* want;  // the value read, as JSON text; null: refused
  };
  // The accepted inputs show that the first value may be followed by words, another value, blanks
  // or a comma. The refused ones hold no complete valid first value at all.
  const Case cases[] = {
      {R"({"a":1} trailing)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {R"(  [1,2]  )", "[1,2]"},
      {"true,", "true"},
      {"", nullptr},
      {"   ", nullptr},
      {R"({"a":)", nullptr},
      {"\"\xff\"", nullptr},  // not UTF-8
  };
  for (const Case& c : cases) {
    auto v = parse_first(c.in, kCap);
    // A refusal must carry ErrInvalid; the inner check keeps error() from being called on a
    // success when the expectation above has already failed.
    if (!c.want) {
      EXPECT_FALSE(v.ok()) << c.in;
      if (!v.ok()) {
        EXPECT_TRUE(is(v.error(), ErrInvalid)) << c.in;
      }
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->dump(), c.want) << c.in;
  }
  // The whole-document reader still refuses what follows the value.
  EXPECT_FALSE(parse(R"({"a":1} trailing)", kCap).ok());
  // One blank over the cap: the size is judged before anyone notices that there is no value in the
  // text.
  EXPECT_TRUE(is(parse_first(std::string(kCap + 1, ' '), kCap).error(), ErrTooLarge));
}

TEST(Parse, SizeCapCheckedFirst) {
  // The text is 18 bytes long, so a cap of 18 accepts it and a cap of 17 refuses it: the limit is
  // inclusive.
  const std::string doc = R"({"a":"0123456789"})";
  EXPECT_TRUE(parse(doc, doc.size()).ok());
  auto r = parse(doc, doc.size() - 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrTooLarge));
  EXPECT_EQ(r.error().message(), "json: document larger than 17 bytes");
  // Too large wins over malformed: nothing is looked at.
  auto junk = parse(std::string(100, '['), 10);
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(is(junk.error(), ErrTooLarge));
}

// Builds `inner` wrapped in `depth` arrays: nested(2) is "[[1]]".
std::string nested(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(Parse, DepthLimit) {
  // Exactly kMaxDepth levels are allowed. One more fails at the last opening bracket, whose
  // zero-based offset in a run of 257 is 256.
  EXPECT_TRUE(parse(nested(kMaxDepth), kCap).ok());
  auto r = parse(nested(kMaxDepth + 1), kCap);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrInvalid));
  EXPECT_EQ(r.error().message(), "json: nesting deeper than 256 levels at offset 256");
  // Brackets inside strings, escaped quotes included, are text.
  const std::string in_string = "[\"\\\"" + std::string(1000, '[') + "\"]";
  // The string opens with an escaped quote. If the depth scan took that for the end of the string,
  // the 1000 brackets after it would count as nesting.
  EXPECT_TRUE(parse(in_string, kCap).ok());
  std::string objects;
  // 257 nested objects, to show that braces count towards the same limit as square brackets.
  for (size_t i = 0; i < kMaxDepth + 1; ++i) objects += "{\"k\":";
  objects += "1" + std::string(kMaxDepth + 1, '}');
  EXPECT_FALSE(parse(objects, kCap).ok());
}

TEST(Parse, ErrorsNamePositionButNotInput) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  // Lines and columns count from 1: in {"a" 1} the unexpected 1 is the sixth character. The
  // messages are the library's own wording after trimming, so a change of its wording shows up
  // here. "1e400" takes the separate path for range errors.
  const Case cases[] = {
      {"",
       "json: parse error at line 1, column 1: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal"},
      {R"({"a" 1})",
       "json: parse error at line 1, column 6: syntax error while parsing object "
       "separator - unexpected number literal; expected ':'"},
      {"[1,2",
       "json: parse error at line 1, column 5: syntax error while parsing array - "
       "unexpected end of input; expected ']'"},
      {"{\n\"a\":tru}",
       "json: parse error at line 2, column 8: syntax error while parsing value - "
       "invalid literal"},
      {"[1] x",
       "json: parse error at line 1, column 5: syntax error while parsing value - "
       "invalid literal"},
      {"1e400", "json: number out of range"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in, kCap);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    EXPECT_TRUE(is(r.error(), ErrInvalid));
  }
  // The raw control character makes the parser fail inside the string, when it has already read
  // the password. Its message would quote that text in the "last read" tail, which must have been
  // cut off.
  auto secret = parse("{\"password\":\"hunter2\x01\"}", kCap);
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos) << secret.error().message();
}

TEST(Parse, HostileInputs) {
  // The entries with a NUL byte give their length explicitly, since the plain constructor would
  // stop at the NUL and test a shorter text.
  const std::string cases[] = {
      std::string(100000, '['),
      std::string(100000, '{'),
      nested(200000),
      "[" + std::string(50000, '-') + "]",
      "123456789012345678901234567890123456789012345678901234567890",
      "-1e400",
      "1e-400",
      "[" + std::string(10000, '9') + "]",
      "\"\xff\"",
      "\"\xed\xa0\x80\"",
      "\"\\ud800\"",
      "\"\\udc00\\ud800\"",
      "\"\\u00\"",
      std::string("\"a\0b\"", 5),
      std::string("[1,\0]", 5),
      "\"tab\there\"",
      "\"unterminated",
      "{\"a\":",
      "{\"a\":1,",
      "[1,]",
      "{\"a\":1,}",
      "nul",
      "01",
      "+1",
      ".5",
      "0x10",
      "NaN",
      "Infinity",
      "[1] [2]",
      "// comment\n1",
      "\xef\xbb",
  };
  for (const auto& in : cases) {
    auto r = parse(in, kCap);
    // The table does not say which inputs are accepted; it asks only that an accepted one
    // round-trips and a refused one carries ErrInvalid and some text.
    if (r.ok()) {
      auto again = encode(*r);
      ASSERT_TRUE(again.ok()) << in.substr(0, 40);
      // The larger cap leaves room for encoded text that is longer than the input.
      auto back = parse(*again, kCap * 4);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, *r);
    } else {
      EXPECT_TRUE(is(r.error(), ErrInvalid)) << in.substr(0, 40);
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  // Big integers that do not fit 64 bits become doubles, like any decoder
  // into a generic value.
  auto big = parse("123456789012345678901234567890", kCap);
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->is_number_float());
  EXPECT_EQ(*encode(*big), "1.2345678901234568e+29");
  EXPECT_FALSE(parse("\"\xff\"", kCap).ok()) << "strings must be valid UTF-8";
}

TEST(Parse, EveryTruncationIsRefusedCleanly) {
  // The document must be an object or array: it is complete only at its last bracket, whereas a
  // bare number such as 12 has the valid prefix 1. It mixes escapes, a surrogate pair, nesting and
  // the largest unsigned 64-bit number, so cuts fall inside each of them.
  const std::string doc =
      R"({"a":[1,-2.5e3,"x\u00e9\"y",true,false,null,{"b":{}}],"c":"\ud83d\ude00","d":18446744073709551615})";
  ASSERT_TRUE(parse(doc, kCap).ok());
  // Starts with the empty text and stops one byte short of the whole, which the line above has
  // shown to be valid.
  for (size_t n = 0; n < doc.size(); ++n) {
    auto r = parse(std::string_view(doc).substr(0, n), kCap);
    EXPECT_FALSE(r.ok()) << n;
  }
}

class FailingReader : public io::Reader {
 public:
  // Fails on the first call without touching the buffer, so the error can only come from reading
  // and not from parsing.
  Result<size_t> read(char*, size_t) override { return Error("connection reset"); }
};

TEST(Parse, FromReader) {
  const std::string doc = R"({"k":[1,2,3]})";
  io::StringReader ok(doc);
  auto v = parse_reader(ok, kCap);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["k"].size(), 3u);

  // The document is 13 bytes, over the cap of 5, and must yield this namespace's ErrTooLarge and
  // not the one from io.
  io::StringReader big(doc);
  auto r = parse_reader(big, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrTooLarge));

  FailingReader bad;
  auto e = parse_reader(bad, kCap);
  ASSERT_FALSE(e.ok());
  // The reader's message is kept behind a prefix that tells a failed read from a bad document.
  EXPECT_EQ(e.error().message(), "json: read: connection reset");
}

TEST(Parse, TypedGetters) {
  auto v = parse(R"({"s":"x","i":-7,"u":18446744073709551615,"f":1.0,"b":false,"n":null})", kCap);
  ASSERT_TRUE(v.ok());
  struct Case {
    Status st;
    const Sentinel* why;
    const char* want;
  };
  // Drops the value and keeps the outcome, so that getters with different result types fit into
  // one table.
  auto status = [](auto r) -> Status {
    if (r.ok()) return Status();
    return r.error();
  };
  // 1.0 is refused as an integer although its value is whole, because the parser stores it as a
  // double. 18446744073709551615 is an integer, but above INT64_MAX.
  const Case cases[] = {
      {status(get_string(*v, "missing")), &ErrMissingField, "json: missing field \"missing\""},
      {status(get_string(*v, "i")), &ErrWrongType, "json: field \"i\" is a number, want a string"},
      {status(get_int64(*v, "s")), &ErrWrongType, "json: field \"s\" is a string, want an integer"},
      {status(get_int64(*v, "f")), &ErrWrongType, "json: field \"f\" is not a whole number"},
      {status(get_int64(*v, "u")), &ErrWrongType,
       "json: field \"u\": number 18446744073709551615 does not fit a 64-bit integer"},
      {status(get_bool(*v, "n")), &ErrWrongType, "json: field \"n\" is null, want a boolean"},
      {status(get_double(*v, "b")), &ErrWrongType, "json: field \"b\" is a boolean, want a number"},
      {status(get_string(nlohmann::json::array(), "s")), &ErrWrongType,
       "json: want an object holding \"s\", got an array"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.ok()) << c.want;
    EXPECT_EQ(c.st.error().message(), c.want);
    EXPECT_TRUE(is(c.st.error(), *c.why)) << c.want;
  }
  EXPECT_EQ(*get_int64(*v, "i"), -7);
  EXPECT_FALSE(*get_bool(*v, "b"));
}

TEST(Parse, OptionalGettersTakeMissingAndNullAsNone) {
  // 0 and false are there on purpose: they are present values and must not be mistaken for none.
  auto v = parse(R"({"s":"x","i":0,"b":false,"n":null})", kCap);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*get_optional_string(*v, "s"), std::optional<std::string>("x"));
  EXPECT_EQ(*get_optional_int64(*v, "i"), std::optional<int64_t>(0));
  EXPECT_EQ(*get_optional_bool(*v, "b"), std::optional<bool>(false));
  for (const char* key : {"n", "missing"}) {
    EXPECT_EQ(*get_optional_string(*v, key), std::nullopt) << key;
    EXPECT_EQ(*get_optional_int64(*v, key), std::nullopt) << key;
    EXPECT_EQ(*get_optional_bool(*v, key), std::nullopt) << key;
  }
  // A value of another type is still refused, and so is a non-object.
  auto wrong = get_optional_int64(*v, "s");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(is(wrong.error(), ErrWrongType));
  EXPECT_EQ(wrong.error().message(), "json: field \"s\" is a string, want an integer");
  // A non-object is an error even for an optional member, not a case of the member being absent.
  EXPECT_TRUE(is(get_optional_bool(nlohmann::json::array(), "b").error(), ErrWrongType));
}

}  // namespace
}  // namespace pellomar::platform::json
