/*
 * Turns the id from a path into the database row that the request's tenant and scope permit, and
 * writes the one-field JSON body for a failure.
 */
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

Result<authifadapter::DatabaseRow> loadTenantDatabase(const ServerCore& core, const http::Request& r,
                                                      std::string_view pathValue, const platform::id::UUID& tenant) {
  auto id = platform::id::UUID::parse_any_form(pathValue);
  // The parser's own error is dropped, so every malformed id yields the same error, whose text and
  // status the handlers pass on.
  if (!id.ok()) return Error(ErrInvalidDatabaseID);
  return core.scopedDatabase(r, tenant, *id, "pitr");
}

void pitrJSONError(http::ResponseWriter& w, std::string_view message, int status) {
  platform::json::Writer j;
  j.begin_object();
  j.field("error", message);
  j.end_object();
  w.set("Content-Type", "application/json; charset=utf-8");
  w.write_header(status);
  (void)w.write(j.take() + "\n");
}

}  // namespace pellomar::api
