// What every store of this directory promises; each store's header adds
// only what is its own.
//
// A store owns the SQL of one feature over the console's PostgreSQL pool.
// The first argument of every method is the caller's context; a method runs
// one statement on the pool, or one transaction where its comment says so;
// every value is a bound parameter; whether an UPDATE or DELETE hit a row is
// judged from the affected-row count. A missing row, and an insert that a
// unique rule refuses, are reported with the sentinels of the store's header,
// which callers test with is() through any wrapping; other errors are the
// driver's, unchanged, unless a method's comment names a wrapping text.
// Nothing is cached and nothing is retried.
//
// After construction a store has no mutable state: any number of requests
// and workers use one at once; concurrency control is the pool's and the
// database's. Copies share the pool.
#pragma once

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::authifadapter {

namespace pg = platform::pg;
using platform::id::UUID;

}  // namespace pellomar::authifadapter
