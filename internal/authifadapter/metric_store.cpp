#include "internal/authifadapter/metric_store.hpp"

#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

std::string renderMetricLabels(const std::vector<std::string>& pairs) {
  if (pairs.size() < 2) return "";
  std::string out = "{";
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (i > 0) out += ',';
    out += pairs[i] + "=\"" + pairs[i + 1] + "\"";
  }
  return out + "}";
}

Status MetricStore::IncrMetricCounter(const Context& ctx, const UUID& tenant, std::string_view name,
                                      const std::vector<std::string>& labelPairs) const {
  auto n = pool_.exec_params(ctx,
                             "INSERT INTO metric_counters (tenant_id, name, labels, value, updated_at) "
                             "VALUES ($1, $2, $3, 1, now()) "
                             "ON CONFLICT (tenant_id, name, labels) "
                             "DO UPDATE SET value = metric_counters.value + 1, updated_at = now()",
                             tenant, name, renderMetricLabels(labelPairs));
  if (!n.ok()) return errorf("incr metric counter %s: %w", name, n.error());
  return Status();
}

}  // namespace pellomar::authifadapter
