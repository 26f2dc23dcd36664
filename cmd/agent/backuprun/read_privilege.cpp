/*
 * Asks psql up to three questions in turn and stops at the first answer that settles the matter:
 * is the role exempt from the check, are there any relations at all, and which of them can it not
 * select from. Each answer is plain text, parsed here by hand. An answer that fails or makes no
 * sense ends in a log line and an OK status, so the error return is reached only with an
 * unreadable relation in hand.
 */
#include "cmd/agent/backuprun/read_privilege.hpp"

#include <charconv>

#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::road {

namespace text = platform::text;

namespace {

// One row of two booleans, such as "f|t". pg_has_role raises an error for a role that does not
// exist, which is what sends the caller to the second form.
constexpr std::string_view kRoleQuery =
    "SELECT rolsuper, pg_has_role(current_user, 'pg_read_all_data', 'MEMBER') FROM pg_roles WHERE rolname = "
    "current_user";
// Servers before the read-all role have no such role to ask about.
constexpr std::string_view kRoleQueryWithoutReadAll =
    "SELECT rolsuper, false FROM pg_roles WHERE rolname = current_user";
// The relkind and schema filters must stay the same as in kMissingQuery, or the total and the
// example would speak of different sets.
constexpr std::string_view kCountQuery =
    "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN "
    "('r','v','m','f','p') AND n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname NOT LIKE "
    "'pg_toast%' AND n.nspname NOT LIKE 'pg_temp_%'";
constexpr int kMissingListed = 5;
// Ends in LIMIT, so the caller must append a number. The ordering makes the example stable:
// public.alpha comes before public.zeta and sales.orders.
constexpr std::string_view kMissingQuery =
    "SELECT n.nspname || '.' || c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "c.relkind IN ('r','v','m','f','p') AND n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname NOT "
    "LIKE 'pg_toast%' AND n.nspname NOT LIKE 'pg_temp_%' AND NOT has_table_privilege(current_user, c.oid, 'SELECT') "
    "ORDER BY n.nspname, c.relname LIMIT ";

bool isTrue(std::string_view field) { return field == "t" || field == "true"; }

}  // namespace

std::vector<std::string> parseReadPrivilegeMissing(std::string_view output) {
  std::vector<std::string> out;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Without a final newline the rest was the last line, and emptying the view ends the loop.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    line = text::trim_space(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

Status pgReadPrivilegePreflight(link::AgentClient& a, const Context& ctx, const std::string& databaseName) {
  const dbclient::ToolEnvironment& env = dbclient::toolEnvironment(a);
  auto query = [&](std::string_view sql) { return dbclient::psqlQueryWithMajor(ctx, env, databaseName, sql, 0); };

  auto role = query(kRoleQuery);
  // Any failure leads here, not just the missing role, and only the second error is logged.
  if (!role.ok()) role = query(kRoleQueryWithoutReadAll);
  if (!role.ok()) {
    log::printf("read-privilege preflight: role query failed for %s, skipping: %v", databaseName, role.error());
    return Status();
  }
  // A view into the result's string, so `role` must outlive it.
  const std::string_view answer = text::trim_space(*role);
  const size_t bar = answer.find('|');
  if (bar == std::string_view::npos) {
    log::printf("read-privilege preflight: unexpected role output for %s (%q), skipping", databaseName, *role);
    return Status();
  }
  const std::string_view super = answer.substr(0, bar);
  std::string_view readAll = answer.substr(bar + 1);
  readAll = readAll.substr(0, readAll.find('|'));
  if (isTrue(super) || isTrue(readAll)) return Status();

  auto count = query(kCountQuery);
  if (!count.ok()) {
    log::printf("read-privilege preflight: count query failed for %s, skipping: %v", databaseName, count.error());
    return Status();
  }
  const std::string_view countText = text::trim_space(*count);
  int64_t relations = 0;
  const auto parsed = std::from_chars(countText.data(), countText.data() + countText.size(), relations);
  // Only leading digits are needed; text after them is ignored.
  if (parsed.ec != std::errc() || parsed.ptr == countText.data()) {
    log::printf("read-privilege preflight: cannot parse count for %s (%q), skipping", databaseName, countText);
    return Status();
  }
  if (relations == 0) return Status();

  auto missing = query(std::string(kMissingQuery) + std::to_string(kMissingListed));
  if (!missing.ok()) {
    log::printf("read-privilege preflight: missing-relations query failed for %s, skipping: %v", databaseName,
                missing.error());
    return Status();
  }
  const std::vector<std::string> names = parseReadPrivilegeMissing(*missing);
  if (names.empty()) return Status();
  std::string user = env.lookup()("PGUSER").value_or("");
  if (user.empty()) user = "(PGUSER not set)";
  // The number is the total from kCountQuery, readable relations included: three unreadable tables
  // and one readable view give 4.
  return errorf("PGUSER %s lacks read privilege on %s (%d tables, e.g. %s); fix: GRANT pg_read_all_data TO %s", user,
                databaseName, relations, names.front(), user);
}

}  // namespace pellomar::agent::road
