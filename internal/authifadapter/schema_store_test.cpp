/*
 * Takes SchemaStore through the states of its table in order: missing, which is an error, then
 * empty, which is a success without a value, then filled. The test creates the table itself, so it
 * depends on no migration.
 */
#include "internal/authifadapter/schema_store.hpp"

#include <gtest/gtest.h>

#include "test/support/pg_fixture.hpp"

namespace pellomar::authifadapter {
namespace {

class Schema : public test::PgTest {};

TEST_F(Schema, ReadsTheRunnersRow) {
  SchemaStore s(pool());
  EXPECT_FALSE(s.GetSchemaVersion(ctx()).ok());  // no table yet
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE TABLE schema_migrations (version bigint NOT NULL PRIMARY KEY, "
                        "dirty boolean NOT NULL)")
                  .ok());
  auto empty = s.GetSchemaVersion(ctx());
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_FALSE(empty->has_value());
  struct Case {
    const char* sql;
    int64_t version;
    bool dirty;
  };
  // The cases build on each other: the first inserts the only row and the others update it.
  // 9000000000 does not fit in 32 bits, so it shows that the version is read as a 64-bit number.
  const Case cases[] = {
      {"INSERT INTO schema_migrations VALUES (173, false)", 173, false},
      {"UPDATE schema_migrations SET dirty = true", 173, true},
      {"UPDATE schema_migrations SET version = 9000000000, dirty = false", 9000000000, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pool().exec(ctx(), c.sql).ok()) << c.sql;
    auto got = s.GetSchemaVersion(ctx());
    ASSERT_TRUE(got.ok() && got->has_value()) << c.sql;
    EXPECT_EQ((*got)->Version, c.version) << c.sql;
    EXPECT_EQ((*got)->Dirty, c.dirty) << c.sql;
  }
}

}  // namespace
}  // namespace pellomar::authifadapter
