// Test helpers for the agent's database lists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/discovery/discovery.hpp"

namespace pellomar::agent::discovery::testing {

// Argument order follows DatabaseInfo; leaving out hour gives an entry without a backup hour.
inline DatabaseInfo db(std::string name, std::string engine, std::optional<int> hour = std::nullopt) {
  return DatabaseInfo{std::move(name), std::move(engine), hour};
}

// Keeps list order and repeated names, so tests can check both.
inline std::vector<std::string> names(const DatabaseList& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.Name);
  return out;
}

}  // namespace pellomar::agent::discovery::testing
