// The audit log as downloadable files: the period of a download, and the
// CSV and JSON forms of its entries, written as the entries arrive so that
// a download of any length needs memory for one entry.
//
// AuditCSVExport writes the header record first and one record per entry:
// created_at in UTC with six fraction digits, the text the chain hashes
// (2026-03-01T10:00:00.250000Z), so that every record recomputes to its
// entry_hash; comma-separated, records ending in a line feed, quoted where the text
// asks for it, through a buffer of 4,096 bytes; a cell that a spreadsheet
// would run as a formula gets a leading "'" (only e-mail addresses can
// begin so; the cells the chain hashes never do).
//
// AuditJSONExport writes one array of entry objects, two blanks per level,
// "<", ">" and "&" escaped in every string (the details included), and a
// closing line feed; no entry gives "[]".
//
// Both hand their output to the sink in pieces and keep the first failure:
// after it nothing more is written and every call returns it. Neither is
// safe for concurrent use; the functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/auditchain/record.hpp"
#include "internal/platform/http/url.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/text/csv.hpp"

namespace pellomar::auditchain {

namespace http = platform::http;
namespace io = platform::io;

// "from" and "to" (first values) as days YYYY-MM-DD: from 00:00:00 UTC of
// "from", inclusive, to 00:00:00 UTC of the day after "to", exclusive, so
// the whole last day belongs to the period. A value that is no such day
// sets no bound; the period is never limited in length.
AuditQuery parseAuditExportRange(const http::Values& query);

// The actor as its canonical UUID text; empty for an entry of the system.
std::string actorDisplay(const std::optional<UUID>& actor);

class AuditCSVExport {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit AuditCSVExport(io::Writer& sink);
  Status header();
  Status add(const auditLogEntry& e);
  // Hands on what is buffered.
  Status finish();

 private:
  platform::text::CsvWriter csv_;
  std::string id_;
};

class AuditJSONExport {
 public:
  explicit AuditJSONExport(io::Writer& sink) : sink_(sink) {}
  Status add(const auditLogEntry& e);
  // Closes the array and hands on what is buffered.
  Status finish();

 private:
  static constexpr size_t kFlushAt = 32 * 1024;
  Status flushIfFull();

  io::Writer& sink_;
  std::string buf_;
  std::string compact_;
  bool first_ = true;
  Status status_;
};

}  // namespace pellomar::auditchain
