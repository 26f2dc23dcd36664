#include "cmd/agent/link/backup_request_poll.hpp"

namespace pellomar::agent::link {

void pollBackupRequestsDuringCycle(AgentClient&, const Context&) {}

}  // namespace pellomar::agent::link
