/*
 * Checks the encoding of dynamic json values, both as whole documents through encode and embedded
 * in a Writer that is already part way through an object. Each expected text is compared byte for
 * byte, so key order, escapes and number text are all pinned down. The failure cases check the
 * message and the sentinel.
 */
#include "internal/platform/json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace pellomar::platform::json {
namespace {

TEST(Value, MapsComeOutInByteOrder) {
  nlohmann::json v = nlohmann::json::object();
  v["b"] = 1;
  v["a"] = 2;
  v["B"] = 3;
  // The two UTF-8 bytes of one letter. Keys compare as unsigned bytes, so 0xc3 sorts after every
  // ASCII key, just as "B" (0x42) comes before "_" (0x5f) and "a" (0x61).
  v["\xc3\xa9"] = 4;
  v["_"] = 5;
  v["aa"] = 6;
  auto s = encode(v);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "{\"B\":3,\"_\":5,\"a\":2,\"aa\":6,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(Value, OrderedValuesKeepInsertionOrder) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["KeyId"] = "k1";
  v["KeySpec"] = "AES_256";
  v["Alpha"] = nlohmann::ordered_json::array({1, 2});
  auto s = encode(v);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, R"({"KeyId":"k1","KeySpec":"AES_256","Alpha":[1,2]})");
}

TEST(Value, UsesTheSystemsEncodingNotTheLibrarys) {
  // The lowest int64 is spelled as a subtraction because 9223372036854775808 does not fit a long
  // long literal before the minus sign is applied.
  const nlohmann::json v = {
      {"html", "<b>&</b>"},
      {"float", 80.0},
      {"frac", 87.5},
      {"big", 18446744073709551615ULL},
      {"neg", -9223372036854775807LL - 1},
      {"tiny", 1e-7},
      {"huge", 1e21},
      {"ls", "\xe2\x80\xa8"},
      {"t", true},
      {"n", nullptr},
      {"list", {1, "two", 3.5, false, nullptr, nlohmann::json::object()}},
  };
  auto s = encode(v);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, R"({"big":18446744073709551615,"float":80,"frac":87.5,"html":"\u003cb\u003e\u0026\u003c/b\u003e",)"
                R"("huge":1e+21,"list":[1,"two",3.5,false,null,{}],"ls":"\u2028","n":null,)"
                R"("neg":-9223372036854775808,"t":true,"tiny":1e-7})");
}

TEST(Value, InsideAWriter) {
  Writer w;
  w.begin_object();
  w.field("items", 2);
  w.key("extra");
  write_value(w, nlohmann::json::parse(R"({"z":1,"a":[true]})"));
  w.field("after", "x");
  w.end_object();
  EXPECT_EQ(w.take(), R"({"items":2,"extra":{"a":[true],"z":1},"after":"x"})");
}

TEST(Value, Unwritable) {
  struct Case {
    const char* name;
    nlohmann::json v;
    const char* want;
  };
  nlohmann::json deep = 1;
  // Wraps the number in 1005 arrays, five past the limit, so the refusal comes while containers
  // are still being opened.
  for (size_t i = 0; i < kMaxWriteDepth + 5; ++i) deep = nlohmann::json::array({std::move(deep)});
  const Case cases[] = {
      {"nan", {{"x", std::nan("")}}, "json: unsupported value: NaN"},
      {"inf", nlohmann::json::array({1, HUGE_VAL}), "json: unsupported value: +Inf"},
      {"binary", {{"b", nlohmann::json::binary({1, 2, 3})}}, "json: unsupported value: binary"},
      {"deep", deep, "json: unsupported value: nested too deeply"},
  };
  for (const auto& c : cases) {
    auto s = encode(c.v);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    EXPECT_TRUE(is(s.error(), ErrUnsupportedValue));
  }
}

}  // namespace
}  // namespace pellomar::platform::json
