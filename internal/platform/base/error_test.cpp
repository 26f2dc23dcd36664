/*
 * Pins down how errors keep their identity, text, code and detail while they are wrapped, and how
 * Result and Status behave on success and failure. A small call chain feeds several tests: find
 * fails on id 0, lookup hands that failure on through PLM_ASSIGN_OR_RETURN, and chain wraps it
 * with %w and the id. The tests then question the result with is, as and code, so they exercise
 * errorf's %w and %v handling along with the error types.
 */
#include "internal/platform/base/error.hpp"

#include <gtest/gtest.h>

#include "internal/platform/base/format.hpp"

namespace pellomar {
namespace {

inline constexpr Sentinel ErrThingNotFound{"thing not found"};
inline constexpr Sentinel ErrOther{"other"};
inline constexpr Sentinel ErrMissing{"missing", Code::NotFound};
inline constexpr Sentinel ErrTaken{"taken", Code::AlreadyExists};

struct HttpStatus : ErrorDetail {
  explicit HttpStatus(int s) : status(s) {}
  int status;
};

Result<int> find(int id) {
  if (id == 0) return ErrThingNotFound;
  return id * 2;
}

Result<int> lookup(int id) {
  // On failure this returns find's error before the addition below runs. lookup(4) gives 4 * 2 + 1
  // = 9, the value the Result test expects.
  PLM_ASSIGN_OR_RETURN(int v, find(id));
  return v + 1;
}

Status chain(int id) {
  auto r = lookup(id);
  if (!r.ok()) return errorf("load thing %d: %w", id, r.error());
  return Status();
}

TEST(Error, SentinelMatchesThroughWrapping) {
  Status s = chain(0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "load thing 0: thing not found");
  EXPECT_TRUE(is(s.error(), ErrThingNotFound));
  EXPECT_FALSE(is(s.error(), ErrOther));
  // A second layer makes the match walk through two causes instead of one.
  Error twice = errorf("outer: %w", s.error());
  EXPECT_TRUE(is(twice, ErrThingNotFound));
  EXPECT_EQ(twice.message(), "outer: load thing 0: thing not found");
}

TEST(Error, PercentVDoesNotWrap) {
  Error inner(ErrThingNotFound);
  // %v copies only the text into the new message, so errorf gets no cause to attach and the
  // sentinel can't be found.
  Error e = errorf("flat: %v", inner);
  EXPECT_EQ(e.message(), "flat: thing not found");
  EXPECT_FALSE(is(e, ErrThingNotFound));
}

TEST(Error, SameTextIsNotSameError) {
  Error a("boom");
  Error b("boom");
  // Both errors read "boom", but only the wrapped one matches: is must not fall back to comparing
  // messages.
  EXPECT_TRUE(is(Error::wrapf("ctx", a), a));
  EXPECT_FALSE(is(Error::wrapf("ctx", a), b));
}

TEST(Error, DetailFoundThroughChain) {
  Error e = Error("upstream failed").with_detail(std::make_shared<HttpStatus>(503));
  Error w = errorf("call: %w", e);
  const auto* d = as<HttpStatus>(w);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 503);
  EXPECT_EQ(as<HttpStatus>(Error("x")), nullptr);
}

// A codeless sentinel doesn't stop the search: ErrOther over ErrMissing still yields NotFound.
// ErrTaken over the same cause has its own code and yields AlreadyExists.
TEST(Error, CodeComesFromTheOutermostSentinelThatHasOne) {
  struct Case {
    const char* name;
    Error err;
    Code want;
  } cases[] = {
      {"plain text", Error("boom"), Code::None},
      {"sentinel without code", Error(ErrOther), Code::None},
      {"sentinel with code", Error(ErrMissing), Code::NotFound},
      {"wrapped twice", errorf("a: %w", errorf("b: %w", Error(ErrMissing))), Code::NotFound},
      {"%v drops the cause", errorf("a: %v", Error(ErrMissing)), Code::None},
      {"codeless sentinel over a coded one", Error::wrap("other", Error(ErrMissing), ErrOther), Code::NotFound},
      {"outer code wins", Error::wrap("taken", errorf("x: %w", Error(ErrMissing)), ErrTaken), Code::AlreadyExists},
      {"sentinel with own text", Error("user 7 missing", ErrMissing), Code::NotFound},
      {"detail keeps the code", Error(ErrTaken).with_detail(std::make_shared<HttpStatus>(409)), Code::AlreadyExists},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.err), c.want) << c.name;
}

TEST(Error, WrapWithSentinelMatchesBothAndKeepsItsText) {
  Error cause("duplicate key value");
  // The message is taken as given and the cause's text isn't appended, so the caller spells it out
  // here.
  Error e = Error::wrap("insert user: duplicate key value", cause, ErrTaken);
  EXPECT_EQ(e.message(), "insert user: duplicate key value");
  EXPECT_TRUE(is(e, ErrTaken));
  EXPECT_TRUE(is(e, cause));
  EXPECT_TRUE(is(errorf("outer: %w", e), ErrTaken));
}

TEST(ResultDeathTest, ValueOfAFailureEndsTheProcessWithItsText) {
  Result<int> bad = Error(ErrMissing);
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its stderr,
  // so the test goes on after each abort.
  EXPECT_DEATH((void)bad.value(), "value of a failed Result: missing");
  EXPECT_DEATH((void)*lookup(0), "value of a failed Result: thing not found");
  Result<std::string> text = Error("no text here");
  EXPECT_DEATH((void)text->size(), "no text here");
  Result<int> good = 1;
  EXPECT_DEATH((void)good.error(), "error of a successful Result");
  EXPECT_DEATH((void)Status().error(), "error of a successful Result");
}

TEST(Result, ValueAndError) {
  auto ok = lookup(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 9);
  auto bad = lookup(0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.value_or(-1), -1);
  Result<std::string> s = std::string("text");
  EXPECT_EQ(s->size(), 4u);
}

}  // namespace
}  // namespace pellomar
