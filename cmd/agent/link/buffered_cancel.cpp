/*
 * Sends one request with no limit on the body and cancels its context only after send() has
 * returned, whether with an answer or an error.
 */
#include "cmd/agent/link/buffered_cancel.hpp"

#include <limits>

namespace pellomar::agent::link {

Result<platform::http::ClientResponse> doBufferedCancel(AgentClient& a, const Context& ctx,
                                                        const platform::http::ClientRequest& req,
                                                        const Canceler& cancel) {
  auto resp = a.client->send(ctx, req, std::numeric_limits<size_t>::max());
  cancel();
  return resp;
}

}  // namespace pellomar::agent::link
