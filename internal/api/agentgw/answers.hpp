// The small answers the gateway's agent handlers share; included by their
// sources only.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/core/agent_guards.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api::agentgw {

// The JSON text of one record that has a writeJSON.
template <class T>
std::string encode(const T& v) {
  platform::json::Writer j;
  writeJSON(j, v);
  return j.take();
}

}  // namespace pellomar::api::agentgw
