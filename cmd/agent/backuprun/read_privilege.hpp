// The check before every PostgreSQL dump that the role the agent connects
// as can read every relation a logical dump reads. Only a positive finding
// stops the backup, with one message that names the role, the database, an
// example relation and the grant that mends it; every failure of the check
// itself (no psql, odd output) is logged and the backup goes on, since a
// check that cannot run must not stop backups that would succeed.
//
// At most four psql runs, one when the role is a superuser or may read all
// data. Calls for different databases share nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::road {

// The lines of `output`, each trimmed, empty ones dropped, order kept.
std::vector<std::string> parseReadPrivilegeMissing(std::string_view output);

// No error: proceed. The one error is "PGUSER %s lacks read privilege on
// %s (%d tables, e.g. %s); fix: GRANT pg_read_all_data TO %s".
Status pgReadPrivilegePreflight(link::AgentClient& a, const Context& ctx, const std::string& databaseName);

}  // namespace pellomar::agent::road
