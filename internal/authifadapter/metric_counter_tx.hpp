// MetricStore's increment on the connection of a transaction the caller
// holds open, so that a count stands or falls with the change it counts.
// The label values are held to their fixed words as by
// MetricStore::IncrMetricCounter. "incr metric counter %s: %w".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"
#include "internal/platform/pg/conn.hpp"

namespace pellomar::authifadapter {

Status IncrMetricCounterIn(const Context& ctx, pg::Conn& tx, const UUID& tenant, std::string_view name,
                           const std::vector<std::string>& labelPairs);

}  // namespace pellomar::authifadapter
