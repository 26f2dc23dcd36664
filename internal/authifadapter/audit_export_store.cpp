/*
 * Keeps the audit export targets, their deliveries and their watermarks in the database, and cuts
 * credentials out of URLs. Writes seal the webhook values under a context made of the column and
 * the tenant; reads rebuild that context from the row, so both sides must agree on it. All target
 * reads share one column list and one row reader, and differ in how they treat sealed values.
 * Forwarding reads the entries above a target's watermark and advances the watermark separately,
 * so the order of these calls is up to the caller.
 */
#include "internal/authifadapter/audit_export_store.hpp"

#include <cctype>

#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/value.hpp"

namespace pellomar::authifadapter {

namespace {

constexpr std::string_view kEllipsis = "…";

// The order must match the scan in readTarget, which goes by position. COALESCE turns the nullable
// columns into "" and 0, so the scan needs no optionals.
constexpr std::string_view kTargetColumns =
    "id, tenant_id, name, type, enabled, COALESCE(syslog_host, ''), COALESCE(syslog_port, 0), "
    "COALESCE(syslog_protocol, ''), COALESCE(webhook_url, ''), COALESCE(webhook_secret, ''), last_entry_id, "
    "created_at, updated_at";

// The sealing contexts: a value copied to another tenant's row does not open.
std::string urlContext(const UUID& tenant) { return "audit_export_targets.webhook_url:" + tenant.str(); }
// The column name is part of the context as well, so the URL and the secret of one tenant are
// sealed under different contexts. Changing either text would leave the values already stored
// unopenable.
std::string exportSecretContext(const UUID& tenant) { return "audit_export_targets.webhook_secret:" + tenant.str(); }

// The column values of a target that insert and update write alike: the
// sealed webhook values and the port, each NULL when empty or 0.
struct storedValues {
  // In an insert an absent value is stored as NULL. In an update an absent url or secret means
  // that the stored one is kept, while an absent port overwrites the column with NULL.
  std::optional<std::string> url, secret;
  std::optional<int32_t> port;
};

Result<storedValues> storedValuesOf(const auth::SecretBox& box, const auditExportTarget& t) {
  storedValues v;
  PLM_ASSIGN_OR_RETURN(v.url, sealIfSet(box, t.WebhookURL, urlContext(t.TenantID)));
  PLM_ASSIGN_OR_RETURN(v.secret, sealIfSet(box, t.WebhookSecret, exportSecretContext(t.TenantID)));
  v.port = nullIfZero(t.SyslogPort);
  return v;
}

// What a read does with sealed values. None hands out neither of them, though the URL is still
// opened to derive its display form; Lenient leaves a value that does not open empty; Strict turns
// it into an error.
enum class Opening { None, Lenient, Strict };

// Reads one row of kTargetColumns; the sealed values are opened as `open`
// says (Lenient: a value that does not open stays empty).
Result<auditExportTarget> readTarget(const pg::Row& row, const auth::SecretBox& box, Opening open) {
  auditExportTarget t;
  int32_t port = 0;
  std::string url, secret;
  PLM_TRY(row.scan(t.ID, t.TenantID, t.Name, t.Type, t.Enabled, t.SyslogHost, port, t.SyslogProtocol, url, secret,
                   t.LastEntryID, t.CreatedAt, t.UpdatedAt));
  t.SyslogPort = port;
  // Taken from the sealed text before anything is opened, so it holds even when the secret is not
  // opened or does not open.
  t.HasWebhookSecret = !secret.empty();
  if (url.empty()) return t;
  // Opened in every mode, because the display form needs the host. Under None the clear text is
  // dropped when the function returns.
  auto opened = box.Open(url, urlContext(t.TenantID));
  if (!opened.ok() && open == Opening::Strict) return errorf("webhook_url of target %d: %w", t.ID, opened.error());
  // A URL that does not open shows as a bare "…", which still tells it apart from a target without
  // a URL, whose display is empty.
  t.WebhookURLDisplay = opened.ok() ? urlDisplay(*opened) : std::string(kEllipsis);
  if (open == Opening::None) return t;
  if (opened.ok()) t.WebhookURL = std::move(*opened);
  if (!secret.empty()) {
    auto key = box.Open(secret, exportSecretContext(t.TenantID));
    if (!key.ok() && open == Opening::Strict) {
      return errorf("webhook_secret of target %d: %w", t.ID, key.error());
    }
    if (key.ok()) t.WebhookSecret = std::move(*key);
  }
  return t;
}

Result<std::vector<auditExportTarget>> readTargets(const pg::Rows& rows, const auth::SecretBox& box, Opening open) {
  std::vector<auditExportTarget> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    // One error ends the whole list. Under None and Lenient just a failed scan can cause it, as a
    // value that does not open is no error there.
    PLM_ASSIGN_OR_RETURN(auditExportTarget t, readTarget(row, box, open));
    out.push_back(std::move(t));
  }
  return out;
}

bool isSchemeChar(char c) {
  // The cast matters: std::isalnum is undefined for a negative char, which bytes outside ASCII can
  // be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Characters that end a URL inside a sentence.
bool endsURL(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Punctuation that closes the sentence around a URL rather than the URL.
bool trailingPunct(char c) { return c == ':' || c == ',' || c == ';' || c == '.' || c == ')' || c == ']'; }

}  // namespace

std::string redactURL(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t mark = text.find("://", pos);
    if (mark == std::string_view::npos) break;
    size_t start = mark;
    while (start > pos && isSchemeChar(text[start - 1])) --start;
    while (start < mark && std::isalpha(static_cast<unsigned char>(text[start])) == 0) ++start;
    // No scheme stands before the mark, so the text up to and including "://" is copied as it is
    // and the search goes on behind it.
    if (start == mark) {
      out.append(text.substr(pos, mark + 3 - pos));
      pos = mark + 3;
      continue;
    }
    size_t end = mark + 3;
    while (end < text.size() && !endsURL(text[end])) ++end;
    while (end > mark + 3 && trailingPunct(text[end - 1])) --end;
    std::string_view rest = text.substr(mark + 3, end - mark - 3);
    // Without a delimiter find_first_of returns npos, which std::min cuts to the length, so the
    // whole rest is the authority.
    const size_t authEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authEnd);
    out.append(text.substr(pos, mark + 3 - pos));
    // The last "@" counts, because a password may itself contain one: "a:b@c@h" must come out as
    // "…@h", not with "c" left in it.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(kEllipsis);
      out.push_back('@');
      authority.remove_prefix(at + 1);
    }
    out.append(authority);
    // Path, query and fragment together become a single "/…", so "h?token=1" reads "h/…". A bare
    // host gets nothing added.
    if (authEnd < rest.size()) {
      out.push_back('/');
      out.append(kEllipsis);
    }
    // `end` lies before the punctuation that was handed back, so the next round or the final
    // append copies it.
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string urlDisplay(std::string_view url) {
  const size_t mark = url.find("://");
  // A mark at position 0 means an empty scheme, which is treated like no URL.
  if (mark == std::string_view::npos || mark == 0) return std::string(kEllipsis);
  std::string_view rest = url.substr(mark + 3);
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(url.substr(0, mark + 3)) + std::string(authority) + "/" + std::string(kEllipsis);
}

Result<std::vector<auditExportTarget>> AuditExportStore::listAuditExportTargets(const Context& ctx,
                                                                                const auth::SecretBox& box,
                                                                                const UUID& tenant) const {
  // Built once, on the first call. The id settles the order of targets created at the same time.
  static const std::string sql =
      strf("SELECT %s FROM audit_export_targets WHERE tenant_id = $1 ORDER BY created_at ASC, id ASC", kTargetColumns);
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool_.query(ctx, sql, tenant.str()));
  return readTargets(rows, box, Opening::None);
}

Result<std::vector<auditExportTarget>> AuditExportStore::listEnabledAuditExportTargets(
    const Context& ctx, const auth::SecretBox& box) const {
  static const std::string sql =
      strf("SELECT %s FROM audit_export_targets WHERE enabled ORDER BY id ASC", kTargetColumns);
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool_.query(ctx, sql));
  return readTargets(rows, box, Opening::Lenient);
}

Result<auditExportTarget> AuditExportStore::getAuditExportTarget(const Context& ctx, const auth::SecretBox& box,
                                                                 int64_t id, const UUID& tenant) const {
  static const std::string sql =
      strf("SELECT %s FROM audit_export_targets WHERE id = $1 AND tenant_id = $2", kTargetColumns);
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool_.query(ctx, sql, id, tenant.str()));
  // A target of another tenant looks the same as a missing one, because the tenant is part of the
  // WHERE clause.
  if (rows.empty()) return Error(pg::ErrNoRows);
  return readTarget(rows[0], box, Opening::Strict);
}

Result<int64_t> AuditExportStore::insertAuditExportTarget(const Context& ctx, const auth::SecretBox& box,
                                                          const auditExportTarget& t) const {
  PLM_ASSIGN_OR_RETURN(storedValues v, storedValuesOf(box, t));
  return pool_.query_value<int64_t>(
      ctx,
      "INSERT INTO audit_export_targets (tenant_id, name, type, enabled, syslog_host, syslog_port, syslog_protocol, "
      "webhook_url, webhook_secret) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
      t.TenantID.str(), t.Name, t.Type, t.Enabled, nullIfEmpty(t.SyslogHost), v.port, nullIfEmpty(t.SyslogProtocol),
      v.url, v.secret);
}

Status AuditExportStore::updateAuditExportTarget(const Context& ctx, const auth::SecretBox& box,
                                                 const auditExportTarget& t, bool clearSecret) const {
  PLM_ASSIGN_OR_RETURN(storedValues v, storedValuesOf(box, t));
  // The CASE branches are tested in order. A type other than "webhook" clears both values first;
  // then $11 clears the secret even if a new one was passed; then NULL keeps what is stored. The
  // syslog columns have no such rule and are overwritten, with NULL when empty. The watermark is
  // not touched.
  PLM_TRY(pool_.exec_params(
      ctx,
      "UPDATE audit_export_targets SET name = $3, type = $4, enabled = $5, syslog_host = $6, syslog_port = $7, "
      "syslog_protocol = $8, "
      "webhook_url = CASE WHEN $4 <> 'webhook' THEN NULL WHEN $9::text IS NULL THEN webhook_url ELSE $9 END, "
      "webhook_secret = CASE WHEN $4 <> 'webhook' OR $11 THEN NULL WHEN $10::text IS NULL THEN webhook_secret "
      "ELSE $10 END, updated_at = now() WHERE id = $1 AND tenant_id = $2",
      t.ID, t.TenantID.str(), t.Name, t.Type, t.Enabled, nullIfEmpty(t.SyslogHost), v.port,
      nullIfEmpty(t.SyslogProtocol), v.url, v.secret, clearSecret));
  return Status();
}

Result<bool> AuditExportStore::deleteAuditExportTarget(const Context& ctx, int64_t id, const UUID& tenant) const {
  PLM_ASSIGN_OR_RETURN(int64_t n, pool_.exec_params(ctx,
                                                    "DELETE FROM audit_export_targets WHERE id = $1 AND "
                                                    "tenant_id = $2",
                                                    id, tenant.str()));
  return n > 0;
}

Status AuditExportStore::insertAuditExportDelivery(const Context& ctx, const UUID& tenant, int64_t target,
                                                   int64_t entry, std::string_view status, std::string_view error,
                                                   int attempts, std::optional<TimePoint> deliveredAt) const {
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO audit_export_deliveries (tenant_id, target_id, audit_entry_id, status, "
                            "error, attempts, delivered_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                            tenant.str(), target, entry, status, nullIfEmpty(error), static_cast<int32_t>(attempts),
                            deliveredAt));
  return Status();
}

Result<std::vector<auditExportDelivery>> AuditExportStore::listAuditExportDeliveries(const Context& ctx,
                                                                                     const UUID& tenant,
                                                                                     int64_t limit) const {
  if (limit <= 0) limit = 100;
  // The LEFT JOIN keeps deliveries whose target has no row and gives them the name "—". The id
  // breaks ties of created_at, so the order is fixed.
  PLM_ASSIGN_OR_RETURN(
      pg::Rows rows,
      pool_.query(ctx,
                  "SELECT d.id, d.target_id, COALESCE(t.name, '—'), COALESCE(d.audit_entry_id, 0), d.status, "
                  "COALESCE(d.error, ''), d.attempts, d.delivered_at, d.created_at FROM audit_export_deliveries d "
                  "LEFT JOIN audit_export_targets t ON t.id = d.target_id WHERE d.tenant_id = $1 "
                  "ORDER BY d.created_at DESC, d.id DESC LIMIT $2",
                  tenant.str(), limit));
  std::vector<auditExportDelivery> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    auditExportDelivery d;
    int32_t attempts = 0;
    PLM_TRY(row.scan(d.ID, d.TargetID, d.TargetName, d.AuditEntryID, d.Status, d.Error, attempts, d.DeliveredAt,
                     d.CreatedAt));
    d.Attempts = attempts;
    out.push_back(std::move(d));
  }
  return out;
}

Status AuditExportStore::advanceAuditExportWatermark(const Context& ctx, int64_t target, int64_t entry) const {
  // The comparison sits in the same statement as the write, so no other node can slip in between.
  // Calls with 5, 3 and 9 leave 9; an unknown target or an older entry changes no row and is no
  // error.
  PLM_TRY(pool_.exec_params(
      ctx, "UPDATE audit_export_targets SET last_entry_id = $2 WHERE id = $1 AND last_entry_id < $2", target, entry));
  return Status();
}

Status AuditExportStore::pruneAuditExportDeliveries(const Context& ctx, int64_t target, int64_t keep) const {
  // The inner query ranks rows just as the listing does, newest first. With `keep` 0 it returns
  // nothing, so all rows of the target go; PostgreSQL rejects a negative LIMIT.
  PLM_TRY(pool_.exec_params(ctx,
                            "DELETE FROM audit_export_deliveries WHERE target_id = $1 AND id NOT IN ("
                            "SELECT id FROM audit_export_deliveries WHERE target_id = $1 "
                            "ORDER BY created_at DESC, id DESC LIMIT $2)",
                            target, keep));
  return Status();
}

Result<std::vector<auditchain::auditLogEntry>> AuditExportStore::listAuditEntriesAfter(const Context& ctx,
                                                                                       const UUID& tenant,
                                                                                       int64_t after,
                                                                                       int64_t limit) const {
  auditchain::AuditQuery q;
  q.after_id = after;
  q.limit = limit;
  // Ascending order matters together with the limit: a batch holds the oldest entries above
  // `after`, so moving the watermark to the batch's last id skips none.
  q.ascending = true;
  return auditchain::listAuditEntriesWhere(ctx, pool_, tenant, q);
}

Result<int64_t> AuditExportStore::countAuditEntries(const Context& ctx, const UUID& tenant) const {
  return pool_.query_value<int64_t>(ctx, "SELECT count(*) FROM audit_log WHERE tenant_id = $1", tenant.str());
}

}  // namespace pellomar::authifadapter
