#include "internal/platform/text/byte_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellomar::platform::text {
namespace {

// Every length across two blocks of sixteen and a tail, every place of the
// mark, and filler that includes bytes with the high bit set (a signed
// compare would take them for something else).
TEST(FindFirstOf, FindsTheFirstMarkAtEveryPlaceOrNone) {
  const std::string filler = "ab\x80\xff\x7f\x01z9";
  for (size_t n = 0; n <= 40; ++n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(filler[i % filler.size()]);
    EXPECT_EQ((findFirstOf<'\'', '\\', '\0'>(s.data(), n)), n) << "no mark, length " << n;
    for (size_t at = 0; at < n; ++at) {
      for (const char mark : {'\'', '\\', '\0'}) {
        std::string t = s;
        t[at] = mark;
        if (at + 1 < n) t[n - 1] = '\\';  // a later mark never wins
        EXPECT_EQ((findFirstOf<'\'', '\\', '\0'>(t.data(), n)), at) << "length " << n << ", mark at " << at;
      }
    }
  }
}

TEST(FindFirstOf, LooksOnlyInsideItsRange) {
  const std::string s = "0123456789abcdefXYZ'";
  EXPECT_EQ((findFirstOf<'\''>(s.data(), 19)), 19u);
  EXPECT_EQ((findFirstOf<'\''>(s.data() + 3, 17)), 16u);
}

}  // namespace
}  // namespace pellomar::platform::text
