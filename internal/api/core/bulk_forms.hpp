// The bulk database actions as forms and redirects carry them, shared by
// the pages that offer a bulk action.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/bulk_actions.hpp"
#include "internal/platform/http/url.hpp"

namespace pellomar::api {

// The valid UUIDs of a comma list and then of `list`, blanks trimmed, each
// once, in order.
std::vector<platform::id::UUID> parseBulkIDs(std::string_view comma, const std::vector<std::string>& list);
// The outcome of a bulk action in the redirect's query.
std::string bulkRedirectQuery(std::string_view action, const authifadapter::BulkActionResult& result);
// The success banner of a bulk outcome; '' unless bulk=done.
std::string bulkNotice(std::string_view locale, const http::Values& query);
// One summary entry "bulk.databases.<action>" and one ".item" entry per
// database, for `actor` (none: no actor) in `tenant`; a failed write is
// only logged.
void auditBulkDatabaseAction(ServerCore& core, const http::Request& r, std::optional<platform::id::UUID> actor,
                             std::string_view action, const authifadapter::BulkActionResult& result,
                             const platform::id::UUID& tenant);

}  // namespace pellomar::api
