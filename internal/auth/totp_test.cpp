/*
 * Checks the codes against the RFC 6238 vectors and the oathtool program, then the making of
 * secrets, the window of accepted steps, the refusal of used steps and the enrolment URL. Times
 * are fixed Unix seconds, so no result depends on the clock. The comparison with oathtool fails
 * where that program cannot be run.
 */
#include "internal/auth/totp.hpp"

#include <gtest/gtest.h>

#include "internal/auth/auth_testing.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::auth {
namespace {

TimePoint at(int64_t unix) { return TimePoint(std::chrono::seconds(unix)); }

// The SHA-1 seed of RFC 6238's test vectors, "12345678901234567890".
const std::string kRFCSecret = platform::text::base32_encode("12345678901234567890", false);

TEST(TOTP, ReproducesRFC6238Vectors) {
  struct Case {
    int64_t t;
    const char* code;  // the last six digits of the RFC's eight-digit value
  };
  // Second 59 lies in step 1. 1111111109 and 1111111111 are two seconds apart but on either side
  // of a step boundary (1111111110), so their codes differ. Three of the codes also begin with a
  // zero, which a missing padding would lose.
  for (const Case& c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                        Case{1234567890, "005924"}, Case{2000000000, "279037"}}) {
    auto got = TOTPAt(kRFCSecret, at(c.t));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.code) << c.t;
  }
  // The RFC's last vector (the year 2603) lies beyond a nanosecond time
  // point; its step is checked directly.
  EXPECT_EQ(*TOTPForStep(kRFCSecret, 20000000000 / 30), "353130");
}

TEST(TOTP, AgreesWithOathtool) {
  auto secret = GenerateTOTPSecret(platform::crypto::system_random());
  ASSERT_TRUE(secret.ok());
  // 20 bytes are 160 bits, and at five bits a character that is 32 characters with nothing left to
  // pad.
  EXPECT_EQ(secret->size(), 32u);
  auto expected = testing::run_output({"oathtool", "--totp", "-b", "-N", "2031-05-17 08:15:00 UTC", *secret});
  ASSERT_TRUE(expected.ok()) << expected.error().message();
  // 1936772100 is the Unix time of the 08:15:00 UTC given to oathtool; change both together.
  EXPECT_EQ(*TOTPAt(*secret, at(1936772100)), *expected);
}

TEST(TOTP, SecretIsTwentyBytesOfTheGivenSource) {
  platform::crypto::DeterministicRandom seeded(7);
  auto secret = GenerateTOTPSecret(seeded);
  ASSERT_TRUE(secret.ok());
  // Pins the exact output for seed 7, so drawing more bytes or encoding them differently shows up
  // here.
  EXPECT_EQ(*secret, "24GTEWPE4HFWGHDGHT2NOPCMAQBCVMN2");
}

TEST(TOTP, VerifyWindowAndInputForms) {
  // One second into step 37037037. With a skew of 1 the steps before and after are accepted, while
  // far lies two steps ahead and is refused.
  const TimePoint now = at(1111111111);
  const std::string cur = *TOTPAt(kRFCSecret, now);
  const std::string prev = *TOTPAt(kRFCSecret, now - base::seconds(30));
  const std::string next = *TOTPAt(kRFCSecret, now + base::seconds(30));
  const std::string far = *TOTPAt(kRFCSecret, now + base::seconds(60));
  std::string lower = kRFCSecret;
  // tolower is defined only for values of an unsigned char, hence the inner cast.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    std::string secret, code;
    bool ok;
  };
  // After the four window cases come the forms of input: spaces around the code, five and seven
  // digits, a lower-case secret with spaces, then secrets that are padded, empty or not base32,
  // for which even the right code fails.
  const Case cases[] = {
      {kRFCSecret, cur, true},
      {kRFCSecret, prev, true},
      {kRFCSecret, next, true},
      {kRFCSecret, far, false},
      {kRFCSecret, "  " + cur + "\t", true},
      {kRFCSecret, cur.substr(0, 5), false},
      {kRFCSecret, cur + "0", false},
      {"  " + lower + " ", cur, true},
      {kRFCSecret + "====", cur, false},
      {"", cur, false},
      {"not base32!", cur, false},
  };
  for (const Case& c : cases) EXPECT_EQ(VerifyTOTP(c.secret, c.code, now, 1), c.ok) << c.secret << " " << c.code;
}

TEST(TOTP, StepAnswerRefusesStepsAlreadyUsed) {
  const TimePoint now = at(1111111111);
  const int64_t step = TOTPStep(now);
  const std::string cur = *TOTPAt(kRFCSecret, now);
  EXPECT_EQ(VerifyTOTPStep(kRFCSecret, cur, now, 1, std::nullopt), step);
  // The matching step must be strictly later than the last one used: step - 1 lets the code
  // through, step itself does not.
  EXPECT_EQ(VerifyTOTPStep(kRFCSecret, cur, now, 1, step - 1), step);
  EXPECT_EQ(VerifyTOTPStep(kRFCSecret, cur, now, 1, step), std::nullopt);
  // The next step's code is still good after the current one was used.
  const std::string next = *TOTPAt(kRFCSecret, now + base::seconds(30));
  EXPECT_EQ(VerifyTOTPStep(kRFCSecret, next, now, 1, step), step + 1);
  // Before the epoch the steps still count down properly.
  EXPECT_EQ(TOTPStep(at(-1)), -1);
}

TEST(TOTP, EnrolmentURL) {
  // The issuer appears twice with its space escaped differently, and the + and @ of the account
  // stay as they are in the label.
  EXPECT_EQ(OTPAuthURL("JBFHX9CSUMMI2IFV", "Pellomar Viredevuru", "ops+1@example.com"),
            "otpauth://totp/Pellomar%20Viredevuru:ops+1@example.com?algorithm=SHA1&digits=6"
            "&issuer=Pellomar+Viredevuru&period=30&secret=JBFHX9CSUMMI2IFV");
}

}  // namespace
}  // namespace pellomar::auth
