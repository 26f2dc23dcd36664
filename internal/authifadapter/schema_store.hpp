// SchemaStore: the migration runner's bookkeeping row (`schema_migrations`)
// as the console reads it for its page footer. The runner itself, which
// writes the row, lives in internal/setup. The contract every store keeps
// is in store.hpp.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The version of the last migration started, and whether it has not
// completed.
struct schemaState {
  int64_t Version = 0;
  bool Dirty = false;
};

class SchemaStore {
 public:
  explicit SchemaStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The row; none when the table is empty. A missing table is the driver's
  // error.
  Result<std::optional<schemaState>> GetSchemaVersion(const Context& ctx) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
