// The last step of every retried console request: send it, keep the whole
// answer in memory, and only then release the request's own deadline, so
// that the answer outlives the limit it was fetched under.
#pragma once

#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/http/client.hpp"

namespace pellomar::agent::link {

// Sends `req` under `ctx` with the agent's HTTP client (no cap on the
// body), then calls `cancel` (the canceler of `ctx`) on every way out. A
// transport failure is returned as the client reports it.
Result<platform::http::ClientResponse> doBufferedCancel(AgentClient& a, const Context& ctx,
                                                        const platform::http::ClientRequest& req,
                                                        const Canceler& cancel);

}  // namespace pellomar::agent::link
