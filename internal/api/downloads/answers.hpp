// The small answer the feature's agent handlers share; included by their
// sources only.
#pragma once

#include <string_view>

#include "internal/api/core/agent_guards.hpp"

namespace pellomar::api::downloads {

// {"error": message} in the agent API's JSON form.
inline void answerAgent(http::ResponseWriter& w, int status, std::string_view message) {
  writeAgentJSON(w, status, agentErrorBody(message));
}

}  // namespace pellomar::api::downloads
