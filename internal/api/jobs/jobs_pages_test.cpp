// The jobs list and the detail page: their texts, rows and paging, and the
// pages with a session over a migrated database.
#include <gtest/gtest.h>

#include "internal/api/jobs/jobs_testing.hpp"

namespace pellomar::api {
namespace {}  // namespace
}  // namespace pellomar::api
