// The dump's one exported snapshot: exported on its own connection, whose
// open transaction keeps it importable, and imported by the metadata
// connection and every table copy.
#include <regex>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"

namespace pellomar::pkg::nativeengine {

namespace pg = platform::pg;

namespace {

// Repeatable read is needed on both sides: it keeps one snapshot for the whole transaction, and
// PostgreSQL refuses to import a snapshot at a lower isolation level.
constexpr std::string_view kBeginSnapshotTx = "BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr std::string_view kHardening[] = {
    "SET idle_in_transaction_session_timeout = 0",
    "SET transaction_timeout = 0",
};

}  // namespace

Status validatePGSnapshotID(std::string_view id) {
  // An id such as 0000000A-00000012-1 passes, while a quote or a space does not. enterSnapshot
  // relies on this when it puts the id into SQL text.
  static const std::regex kPattern("^[0-9A-Fa-f]+-[0-9A-Fa-f]+-[0-9]+$");
  if (!std::regex_match(id.begin(), id.end(), kPattern)) {
    return errorf("invalid PostgreSQL snapshot id %q", std::string(id));
  }
  return Status();
}

Status hardenSnapshotSession(const Context& ctx, pg::Conn& c) {
  std::string failures;
  // A failed setting does not stop the others; the messages are gathered one per line.
  for (std::string_view stmt : kHardening) {
    auto r = c.exec(ctx, stmt);
    // Servers before 17 do not know transaction_timeout.
    if (r.ok() || pg::sqlstate(r.error()) == "42704") continue;
    if (!failures.empty()) failures += '\n';
    failures += platform::base::strf("%s: %v", stmt, r.error().message());
  }
  if (failures.empty()) return Status();
  return Error(failures);
}

Status prepareSnapshotExportTx(const Context& ctx, pg::Conn& c,
                               const std::function<void(const Error&)>& onHardeningFailure) {
  // The settings go before BEGIN because a statement that fails inside a transaction aborts it.
  // Their failure is only reported, and the export goes on.
  if (Status st = hardenSnapshotSession(ctx, c); !st.ok() && onHardeningFailure) onHardeningFailure(st.error());
  if (auto r = c.exec(ctx, kBeginSnapshotTx); !r.ok()) return errorf("begin snapshot transaction: %w", r.error());
  return Status();
}

Status enterSnapshot(const Context& ctx, pg::Conn& c, std::string_view id) {
  PLM_TRY(validatePGSnapshotID(id));
  (void)hardenSnapshotSession(ctx, c);
  // No query may come between this BEGIN and the import: PostgreSQL takes SET TRANSACTION SNAPSHOT
  // only before the first query of a transaction.
  if (auto r = c.exec(ctx, kBeginSnapshotTx); !r.ok()) return errorf("begin snapshot transaction: %w", r.error());
  // The identifier passed the pattern: digits, hex digits and hyphens only.
  if (auto r = c.exec(ctx, "SET TRANSACTION SNAPSHOT '" + std::string(id) + "'"); !r.ok()) {
    (void)c.exec(Context::background(), "ROLLBACK");
    // The rollback uses the background context, so a cancelled ctx does not keep it from being
    // sent.
    return errorf("set transaction snapshot: %w", r.error());
  }
  return Status();
}

Status leaveSnapshot(const Context& ctx, pg::Conn& c) {
  if (auto r = c.exec(ctx, "COMMIT"); !r.ok()) return errorf("commit snapshot transaction: %w", r.error());
  return Status();
}

void backupSnapshot::release(const Context& ctx) {
  // A second release does nothing, since the first one resets conn. Importers must have entered
  // the snapshot before the release, because its id cannot be imported once the exporting
  // transaction ends.
  if (!conn) return;
  (void)conn->exec(ctx, "ROLLBACK");
  conn->close();
  conn.reset();
}

Result<backupSnapshot> PostgreSQLNativeEngine::exportBackupSnapshot(const Context& ctx) {
  auto c = pg::Conn::connect(ctx, buildConnectionString(), engineConnOptions());
  if (!c.ok()) return errorf("open snapshot connection: %w", c.error());
  auto warn = [this](const Error& e) {
    log->Warn(
        "Could not fully disable snapshot session timeouts — a target-side idle_in_transaction_session_timeout or "
        "transaction_timeout shorter than the backup can still abort it",
        {"error", e.message()});
  };
  if (Status st = prepareSnapshotExportTx(ctx, *c, warn); !st.ok()) {
    c->close();
    return st.error();
  }
  auto id = c->query_value<std::string>(ctx, "SELECT pg_export_snapshot()");
  if (!id.ok()) {
    c->close();
    return errorf("export snapshot: %w", id.error());
  }
  if (Status st = validatePGSnapshotID(*id); !st.ok()) {
    c->close();
    return st.error();
  }
  backupSnapshot snap;
  // The connection moves into the result with its transaction still open, so the caller must keep
  // the result until the last import. The failure paths above close it themselves.
  snap.conn.emplace(std::move(*c));
  snap.id = std::move(*id);
  return snap;
}

}  // namespace pellomar::pkg::nativeengine
