/*
 * Keeps per-tenant counters in PostgreSQL, each under a label text already in exposition syntax.
 * An increment takes raw name and value pairs, replaces values outside the counter's fixed words,
 * then escapes and joins the pairs; the resulting string is part of the row's key. The pool path
 * and the transaction path share one template, so the same pairs reach the same row either way.
 */
#include "internal/authifadapter/metric_store.hpp"

#include <algorithm>
#include <initializer_list>

#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/metric_counter_tx.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::authifadapter {

namespace {

struct labelWords {
  std::string_view metric, key;
  std::initializer_list<std::string_view> words;
};
// A value is checked only where both metric and key match a row here; a label without one is
// stored with whatever the caller passes.
const labelWords kLabelWords[] = {
    {kBackupCompletedMetric, "engine", {"postgresql", "mysql", "mariadb"}},
    {kBackupCompletedMetric, "result", {"success", "failed"}},
    {kEnrollmentMetric, "result", {"success", "invalid", "expired", "used"}},
};

// Compares raw values, before escaping. An empty value is not among the words, so it becomes
// "other" too.
std::vector<std::string> heldToWords(std::string_view name, std::vector<std::string> pairs) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    for (const labelWords& w : kLabelWords) {
      if (w.metric != name || w.key != pairs[i]) continue;
      if (std::find(w.words.begin(), w.words.end(), pairs[i + 1]) == w.words.end()) pairs[i + 1] = "other";
    }
  }
  return pairs;
}

}  // namespace

std::string promEscapeLabel(std::string_view value) {
  if (value.find_first_of("\\\"\n") == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size() + 8);
  // One pass over the input, so a backslash added here is not escaped again: a backslash followed
  // by a quote becomes four characters.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string promLabels(const std::vector<std::string>& pairs) {
  if (pairs.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (i > 0) out += ',';
    out += promEscapeLabel(pairs[i]);
    out += "=\"";
    out += promEscapeLabel(pairs[i + 1]);
    out += '"';
  }
  return out + "}";
}

std::string metricLabels(const std::vector<std::string>& pairs) { return promLabels(pairs); }

namespace {

// On the pool or on a transaction's connection.
template <class Executor>
Status incrementCounter(Executor& on, const Context& ctx, const UUID& tenant, std::string_view name,
                        const std::vector<std::string>& labelPairs) {
  // A single upsert, so concurrent increments of one counter add up instead of overwriting each
  // other. ON CONFLICT needs a unique index on these three columns. The same labels passed in
  // another order make another text and so count in a separate row.
  auto n = on.exec_params(ctx,
                          "INSERT INTO metric_counters (tenant_id, name, labels, value, updated_at) "
                          "VALUES ($1, $2, $3, 1, now()) "
                          "ON CONFLICT (tenant_id, name, labels) "
                          "DO UPDATE SET value = metric_counters.value + 1, updated_at = now()",
                          tenant, name, metricLabels(heldToWords(name, labelPairs)));
  if (!n.ok()) return errorf("incr metric counter %s: %w", name, n.error());
  return Status();
}

}  // namespace

Status MetricStore::IncrMetricCounter(const Context& ctx, const UUID& tenant, std::string_view name,
                                      const std::vector<std::string>& labelPairs) const {
  return incrementCounter(pool_, ctx, tenant, name, labelPairs);
}

// Neither commits nor rolls back. In PostgreSQL a failed statement aborts its transaction, so
// after an error the caller cannot commit its own change either, unless it returns to a savepoint.
Status IncrMetricCounterIn(const Context& ctx, pg::Conn& tx, const UUID& tenant, std::string_view name,
                           const std::vector<std::string>& labelPairs) {
  return incrementCounter(tx, ctx, tenant, name, labelPairs);
}

Result<std::vector<MetricCounter>> MetricStore::ListMetricCounters(const Context& ctx, const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT name, labels, value FROM metric_counters WHERE tenant_id = $1 "
                          "ORDER BY name, labels",
                          tenant);
  if (!rows.ok()) return errorf("list metric counters: %w", rows.error());
  std::vector<MetricCounter> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    MetricCounter c;
    // One row that cannot be scanned fails the whole list; no partial result is returned.
    if (Status st = row.scan(c.Name, c.Labels, c.Value); !st.ok()) return errorf("scan metric counter: %w", st.error());
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace pellomar::authifadapter
