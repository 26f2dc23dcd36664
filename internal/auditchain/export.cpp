/*
 * Turns audit entries into CSV records or into one indented JSON array, an entry per add call. CSV
 * output goes through the writer's own buffer, while the JSON side collects text in buf_ and hands
 * it to the sink in larger pieces. The caller adds entries in the order wanted, after header for
 * CSV, and ends with finish, without which the buffered rest never reaches the sink.
 */
#include "internal/auditchain/export.hpp"

#include "internal/auditchain/chain.hpp"
#include "internal/auditchain/page.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/indent.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::auditchain {

namespace {

platform::text::CsvOptions csv_options() {
  platform::text::CsvOptions o;
  o.guard_formulas = true;
  o.flush_at = AuditCSVExport::kBufferSize;
  return o;
}

}  // namespace

// Copies just the two time bounds, so other filters in the query do not narrow the download.
AuditQuery parseAuditExportRange(const http::Values& query) {
  const AuditFilter f = parseAuditFilter(query);
  AuditQuery q;
  q.from = f.from;
  q.before = f.before;
  return q;
}

std::string actorDisplay(const std::optional<UUID>& actor) { return actor ? actor->str() : std::string(); }

AuditCSVExport::AuditCSVExport(io::Writer& sink) : csv_(sink, csv_options()) {}

Status AuditCSVExport::header() {
  return csv_.write(
      {"id", "created_at", "action", "actor", "actor_email", "ip_address", "details", "prev_hash", "entry_hash"});
}

Status AuditCSVExport::add(const auditLogEntry& e) {
  id_ = std::to_string(e.ID);
  // The time as the chain hashed it, to the microsecond: a reader who
  // recomputes an entry's hash from its record needs that text exactly.
  const std::string created = canonicalTime(e.CreatedAt);
  const std::string actor = actorDisplay(e.Actor);
  return csv_.write({id_, created, e.Action, actor, e.ActorEmail, e.IPAddress, e.Details, e.PrevHash, e.EntryHash});
}

Status AuditCSVExport::finish() { return csv_.flush(); }

Status AuditJSONExport::add(const auditLogEntry& e) {
  if (!status_.ok()) return status_;
  platform::json::Writer w;
  w.begin_object();
  w.field("id", e.ID);
  w.field("created_at", platform::text::format_rfc3339_nano_local(e.CreatedAt));
  w.field("action", e.Action);
  if (e.Actor) w.field("actor", e.Actor->str());
  if (!e.ActorEmail.empty()) w.field("actor_email", e.ActorEmail);
  if (!e.IPAddress.empty()) w.field("ip_address", e.IPAddress);
  w.key("details");
  // The column is never NULL; an empty text would break the document.
  w.raw(e.Details.empty() ? std::string_view("{}") : std::string_view(e.Details));
  if (!e.PrevHash.empty()) w.field("prev_hash", e.PrevHash);
  if (!e.EntryHash.empty()) w.field("entry_hash", e.EntryHash);
  w.end_object();
  auto compact = w.finish();
  if (!compact.ok()) return status_ = compact.error();

  // The separator goes before an entry, so no trailing comma has to be removed at the end.
  buf_.append(first_ ? "[\n  " : ",\n  ");
  first_ = false;
  // A failure may leave part of an entry in buf_; the kept status stops later calls from writing
  // it.
  if (Status st = platform::json::append_indented(buf_, *compact, "  ", "  "); !st.ok()) {
    return status_ = errorf("audit entry %d: %w", e.ID, st.error());
  }
  return flushIfFull();
}

Status AuditJSONExport::finish() {
  if (!status_.ok()) return status_;
  // An untouched first_ means no entry came, which gives "[]". Call this once, since each
  // successful call appends a closing bracket.
  buf_.append(first_ ? "[]\n" : "\n]\n");
  status_ = sink_.write(buf_);
  buf_.clear();
  return status_;
}

Status AuditJSONExport::flushIfFull() {
  // Tested after a whole entry, so the buffer can pass 32,768 bytes by up to one entry.
  if (buf_.size() < kFlushAt) return status_;
  status_ = sink_.write(buf_);
  buf_.clear();
  return status_;
}

}  // namespace pellomar::auditchain
