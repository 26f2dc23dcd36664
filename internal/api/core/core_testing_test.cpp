// The console test fixture when its core cannot be made: the test that
// uses it fails with that cause, and the program goes on.
#include "internal/api/core/core_testing.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace pellomar::api {
namespace {

// A feature's fixture as they are written: after the base SetUp it builds
// its routes over core(). Its database is refused, so no core is made.
class WithoutACore : public testing::CoreTest {
 public:
  void SetUp() override {
    testing::CoreTest::SetUp();
    (void)core().svc();
  }
  using testing::CoreTest::TearDown;
  void TestBody() override {}

 protected:
  Result<std::unique_ptr<test::TestDatabase>> new_database() override { return Error("no database for this fixture"); }
};

TEST(CoreTestFixture, ACoreThatCouldNotBeMadeFailsItsTestAndTheProgramGoesOn) {
  ::testing::TestPartResultArray failures;
  std::string thrown;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    WithoutACore fixture;
    // As GoogleTest runs a fixture: what SetUp throws is the test's
    // failure, and TearDown runs all the same.
    try {
      fixture.SetUp();
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    fixture.TearDown();
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("no database for this fixture"),
            std::string::npos)
      << failures.GetTestPartResult(0).message();
  EXPECT_EQ(thrown, "no console core: making it failed (see the first failure of this test)");
}

}  // namespace
}  // namespace pellomar::api
