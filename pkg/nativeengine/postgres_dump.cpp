// The plain dump of one PostgreSQL database: header, pre-data, the rows of
// every table (one after the other, or by a bounded set of workers whose
// output joins in table order), post-data and footer, all from one exported
// snapshot.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/checks/disk_space.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/private_dir.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "pkg/nativeengine/dump_object.hpp"
#include "pkg/nativeengine/postgres_coverage.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"
#include "pkg/nativeengine/postgres_post_data.hpp"
#include "pkg/nativeengine/table_spool.hpp"

namespace pellomar::pkg::nativeengine {

namespace pg = platform::pg;
using EngineResult = engine::native::BackupResult;

namespace {

// Backup hands over to backupPlainFormat, which exports a snapshot, keeps its id in snapshotID and
// writes the sections in order. The metadata connection reads the inventory under that id, the
// snapshot's own connection locks the tables, and copyTableData binds a pooled connection to the
// same id for each table, so the id must stay set until the last copy ends. Rows go straight to
// the output, or through one spool per table when workers run. A table's failure is collected in
// the totals and fails the dump after the other tables were tried; a cancel or a failed write seen
// by the copy loops ends it at once.
constexpr std::string_view kFooter = "\n--\n-- PostgreSQL database dump complete\n--\n";

// Counts what passes through to the wrapped writer.
class countingWriter final : public platform::io::Writer {
 public:
  explicit countingWriter(platform::io::Writer& w) : w_(w) {}
  Status write(std::string_view data) override {
    PLM_TRY(w_.write(data));
    // Added only after the wrapped writer took the data, so a failed write does not count.
    n_ += static_cast<int64_t>(data.size());
    return Status();
  }
  int64_t count() const { return n_; }

 private:
  platform::io::Writer& w_;
  int64_t n_ = 0;
};

std::string tableError(const DatabaseObject& t, const Error& e) {
  return platform::base::strf("%s: %v", t.Name, e.message());
}

}  // namespace

// Bounds a connection attempt at 30 seconds, so that an unreachable server fails the dump instead
// of holding it up; the other options keep their defaults.
pg::ConnOptions engineConnOptions() {
  pg::ConnOptions o;
  o.connect_timeout = platform::base::seconds(30);
  return o;
}

// Asks the context before each chunk, so a cancel ends a running COPY at the next chunk with the
// context's own error.
Status ctxCopyWriter::write(std::string_view data) {
  PLM_TRY(ctx.err());
  return w.write(data);
}

// Quoting alone is not enough here: a quoted name may still contain a line break, which would end
// the "--" comment and leave the rest of the name to be read as SQL. Hence the second pass through
// commentSafeName.
std::string tableDataComment(const std::string& schema, const std::string& table) {
  return "\n--\n-- Data for table " + commentSafeName(quotePGIdentifier(schema)) + "." +
         commentSafeName(quotePGIdentifier(table)) + "\n--\n\n";
}

// These settings are for the session that replays the dump. With check_function_bodies off, for
// instance, a function can be created before the objects its body names, and with
// standard_conforming_strings on, a backslash in a plain literal stands for itself. The time is
// cut to whole seconds.
Status PostgreSQLNativeEngine::writeSQLHeader(platform::io::Writer& w) {
  return w.write(platform::base::strf(
      "--\n-- PostgreSQL database dump (pellomar native engine)\n-- Generated on: %s\n--\n\n"
      "SET statement_timeout = 0;\nSET lock_timeout = 0;\nSET idle_in_transaction_session_timeout = 0;\n"
      "SET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\nSET check_function_bodies = false;\n"
      "SET xmloption = content;\nSET client_min_messages = warning;\nSET row_security = off;\n\n",
      platform::text::format_rfc3339_nano_local(
          std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))));
}

// Picks the directory, creates it, checks that it is private and then that the disk has room, so a
// bad place is refused before any worker starts. A blank cfg.TempDir counts as unset, and so does
// an empty TMPDIR: with neither set, effective user id 1000 gets /tmp/pellomar-agent-1000.
Result<std::string> PostgreSQLNativeEngine::prepareBackupTempDir() {
  std::string dir;
  if (!platform::text::trim_space(cfg.TempDir).empty()) {
    dir = cfg.TempDir;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    dir += "/pellomar-agent-" + std::to_string(::geteuid());
  }
  if (Status st = platform::fs::make_dirs(dir, 0700); !st.ok()) {
    return errorf("prepare native PostgreSQL backup temp dir %s: %w", dir, st.error());
  }
  // Spooled rows are customer data in clear: only a directory of the
  // agent's own will hold them.
  if (Status st = platform::fs::ensure_private_dir(dir); !st.ok()) {
    return errorf("native PostgreSQL backup temp dir %s is not private", dir);
  }
  const checks::DiskSpaceCheck disk = checks::CheckDiskSpace(dir);
  if (disk.Critical) {
    return errorf("native PostgreSQL backup temp dir %s is %.1f%% full", dir, disk.UsedPercent);
  }
  log->Debug("Using native PostgreSQL backup temp directory", {"temp_dir", dir});
  return dir;
}

// Copies one table as a COPY block and returns the bytes of its rows plus the end marker, without
// the COPY line; an empty table writes nothing and returns 0. Workers call this at the same time,
// so each call takes a connection of its own and binds it to snapshotID.
Result<int64_t> PostgreSQLNativeEngine::copyTableData(const Context& ctx, platform::io::Writer& w,
                                                      const std::string& schema, const std::string& table) {
  PLM_TRY(ctx.err());
  auto pc = pool.acquire(ctx);
  if (!pc.ok()) return errorf("failed to acquire connection: %w", pc.error());
  pg::Conn& c = **pc;
  // These only tune the session, so a refused setting is ignored. They run before the snapshot
  // transaction starts, since a failed statement inside it would abort it.
  for (std::string_view set :
       {"SET work_mem = '256MB'", "SET maintenance_work_mem = '512MB'", "SET temp_buffers = '64MB'"}) {
    (void)c.exec(ctx, set);
  }
  // Must come before the count and the copy: PostgreSQL accepts an imported snapshot only before
  // the first query of a transaction.
  if (Status st = enterSnapshot(ctx, c, snapshotID); !st.ok()) {
    return errorf("bind %s.%s to backup snapshot: %w", schema, table, st.error());
  }
  const std::string name = schema + "." + table;
  bool succeeded = false;
  // Ends the transaction on every way out of the method. It is declared after the pooled
  // connection and so runs before that is given back. The background context lets the cleanup run
  // even when ctx was cancelled. A failed commit is only a warning, because the rows have been
  // read by then.
  struct Finish {
    PostgreSQLNativeEngine& eng;
    pg::Conn& c;
    const std::string& name;
    bool& succeeded;
    ~Finish() {
      if (!succeeded) {
        (void)c.exec(Context::background(), "ROLLBACK");
      } else if (Status st = leaveSnapshot(Context::background(), c); !st.ok()) {
        eng.log->Warn("Failed to commit snapshot transaction", {"table", name, "error", st.error().message()});
      }
    }
  } finish{*this, c, name, succeeded};

  const std::string qualified = quotePGQualifiedName(schema, table);
  // Stays at -1 when the count is skipped, which selects the streaming branch below. Skipping
  // saves a scan of the table but gives up the comparison of counted and exported rows.
  int64_t rowCount = -1;
  if (!skipRowCount) {
    // ONLY: COPY TO exports the table's own rows, not its children's.
    auto n = c.query_value<int64_t>(ctx, "SELECT COUNT(*) FROM ONLY " + qualified);
    if (!n.ok()) return errorf("failed to count rows: %w", n.error());
    rowCount = *n;
    if (rowCount == 0) {
      log->Debug("Skipping empty table", {"table", name});
      succeeded = true;
      return int64_t{0};
    }
  }
  log->Debug("Starting COPY operation", {"table", name, "rowCount", std::to_string(rowCount)});
  // The same column list goes into the COPY FROM line of the dump and the COPY TO sent to the
  // server, so values and columns keep the same order on replay.
  PLM_ASSIGN_OR_RETURN(std::vector<std::string> columns, getCopyColumnNames(ctx, c, schema, table));
  // A table whose rows have no column to copy (none at all, or only
  // generated ones) still has its rows: empty lines, copied without a list.
  const std::string target = columns.empty() ? qualified : qualified + " (" + formatColumnList(columns) + ")";
  if (rowCount < 0) {
    // Without the count the table's emptiness shows only in the stream;
    // the block is held back until the first row arrives.
    class firstRowWriter final : public platform::io::Writer {
     public:
      firstRowWriter(platform::io::Writer& w, std::string head) : w_(w), head_(std::move(head)) {}
      Status write(std::string_view data) override {
        // The flag is set only once the COPY line is out, so it also tells the code below whether
        // there is a block to close.
        if (!started_) {
          PLM_TRY(w_.write(head_));
          started_ = true;
        }
        return w_.write(data);
      }
      bool started_ = false;

     private:
      platform::io::Writer& w_;
      std::string head_;
    } first(w, "COPY " + target + " FROM stdin;\n");
    // Data passes from counted to guarded to first and then to w. The COPY line is added below the
    // counter and is therefore not part of the byte count.
    ctxCopyWriter guarded(ctx, first);
    countingWriter counted(guarded);
    auto rows = c.copy_to(ctx, "COPY " + target + " TO STDOUT", counted);
    if (!rows.ok()) return errorf("COPY operation failed: %w", rows.error());
    // COPY text ends every row with a newline, even a row without columns, so no write at all
    // means no rows.
    if (!first.started_) {
      succeeded = true;
      return int64_t{0};
    }
    PLM_TRY(w.write("\\.\n\n"));
    succeeded = true;
    // The end marker bypasses the counter; its backslash, dot and two newlines are the 4 bytes
    // added. Ten bytes of rows give 14.
    return counted.count() + 4;
  }
  PLM_TRY(w.write("COPY " + target + " FROM stdin;\n"));
  ctxCopyWriter guarded(ctx, w);
  countingWriter counted(guarded);
  auto rows = c.copy_to(ctx, "COPY " + target + " TO STDOUT", counted);
  if (!rows.ok()) return errorf("COPY operation failed: %w", rows.error());
  // Both numbers come from one snapshot and have to agree: 3 rows counted and 2 exported fails the
  // table instead of passing as a short copy.
  if (*rows != rowCount) {
    return errorf("snapshot inconsistency for %s.%s: counted %d row(s) but COPY exported %d", schema, table, rowCount,
                  *rows);
  }
  PLM_TRY(w.write("\\.\n\n"));
  log->Debug("Completed COPY operation",
             {"table", name, "rows", std::to_string(*rows), "bytes", std::to_string(counted.count() + 4)});
  succeeded = true;
  return counted.count() + 4;
}

// Takes the locks on the connection it is given, where they last until that transaction ends. The
// first table that cannot be locked ends the dump, also when it was dropped since the inventory
// was read.
Status PostgreSQLNativeEngine::lockTables(const Context& ctx, pg::Conn& c,
                                          const std::vector<const DatabaseObject*>& tables) {
  if (tables.empty()) return Status();
  // A TRUNCATE or rewrite after the snapshot would otherwise leave the
  // copy an empty table without any error; waiting for a lock is bounded
  // so that a long-held conflicting lock fails the dump instead of
  // stalling it.
  if (auto r = c.exec(ctx, "SET LOCAL lock_timeout = '5min'"); !r.ok()) {
    return errorf("set lock timeout: %w", r.error());
  }
  for (const DatabaseObject* t : tables) {
    // ACCESS SHARE conflicts only with ACCESS EXCLUSIVE: ordinary reads and writes go on, while
    // TRUNCATE and DROP have to wait. ONLY leaves the children of the table out of this lock.
    auto r = c.exec(ctx, "LOCK TABLE ONLY " + quotePGQualifiedName(t->Schema, t->Name) + " IN ACCESS SHARE MODE");
    if (!r.ok()) return errorf("lock %s.%s: %w", t->Schema, t->Name, r.error());
  }
  return Status();
}

// Returns success even when tables failed; the caller has to look at totals.errors. Only a cancel
// or a failed write of a table's comment stops the loop early.
Status PostgreSQLNativeEngine::copySequential(const Context& ctx, platform::io::Writer& w,
                                              const std::vector<const DatabaseObject*>& tables,
                                              TableCopyTotals& totals) {
  for (const DatabaseObject* t : tables) {
    // Checked before each table, so that a cancel is reported as one and the tables still to come
    // are not each logged as failed.
    if (Status st = ctx.err(); !st.ok()) return errorf("backup canceled: %w", st.error());
    log->Debug("Copying table data", {"schema", t->Schema, "table", t->Name});
    PLM_TRY(w.write(tableDataComment(t->Schema, t->Name)));
    auto n = copyTableData(ctx, w, t->Schema, t->Name);
    if (!n.ok()) {
      log->Warn("Failed to copy table data", {"table", t->Name, "error", n.error().message()});
      totals.errors.push_back(tableError(*t, n.error()));
      continue;
    }
    totals.bytes += *n;
    ++totals.tables;
  }
  return Status();
}

// Workers copy tables into spools in whatever order they finish, while the calling thread drains
// the spools by index, so the output has the same table order as copySequential. The caller makes
// sure that cfg.Parallel is at least 2; a negative value would turn into a huge one in the cast
// below.
Status PostgreSQLNativeEngine::copyParallel(const Context& ctx, platform::io::Writer& w,
                                            const std::vector<const DatabaseObject*>& tables, TableCopyTotals& totals) {
  PLM_ASSIGN_OR_RETURN(std::string dir, prepareBackupTempDir());
  const size_t n = tables.size();
  // Parallel 8 with 3 tables starts 3 workers, as more would find nothing to do.
  const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(cfg.Parallel), n));
  log->Info("Starting parallel backup", {"tables", std::to_string(n), "workers", std::to_string(workers)});
  // One budget is shared by all spools and grows with the workers, not the tables: 4 workers on
  // 100 tables get 4 times kMemoryLimit.
  SpoolBudget budget(static_cast<int64_t>(workers) * static_cast<int64_t>(TableSpool::kMemoryLimit));
  std::vector<std::unique_ptr<TableSpool>> slots;
  slots.reserve(n);
  // All slots exist before the first thread starts and the vector does not change afterwards, so
  // the threads can index it without a lock.
  for (size_t i = 0; i < n; ++i) slots.push_back(std::make_unique<TableSpool>(dir, budget));

  // A scope of its own lets a failed output stop the workers without cancelling the caller's
  // context.
  auto workerScope = ctx.with_cancel();
  const Context wctx = workerScope.first;
  // A cancel must reach the main thread's wait on the head table too.
  auto wakeAll = wctx.on_cancel([&slots] {
    for (auto& s : slots) s->wake();
  });
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  Status outcome;
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(workers));
    for (int k = 0; k < workers; ++k) {
      threads.emplace_back([&] {
        for (;;) {
          // fetch_add gives each index to exactly one worker; an index of n or more means that no
          // table is left.
          const size_t i = next.fetch_add(1);
          if (i >= n) return;
          TableSpool& slot = *slots[i];
          const DatabaseObject& t = *tables[i];
          // After a cancel the worker still goes through the remaining indexes and finishes each
          // slot with the context's error, so none is left open.
          if (Status st = wctx.err(); !st.ok()) {
            slot.finish(st, 0);
            continue;
          }
          Result<int64_t> r = int64_t{0};
          if (Status st = slot.write(tableDataComment(t.Schema, t.Name)); !st.ok()) {
            r = st.error();
          } else {
            r = copyTableData(wctx, slot, t.Schema, t.Name);
          }
          slot.finish(r.ok() ? Status() : Status(r.error()), r.ok() ? *r : 0);
          log->Debug("Table backup complete", {"table", t.Schema + "." + t.Name, "progress",
                                               std::to_string(done.fetch_add(1) + 1) + "/" + std::to_string(n)});
        }
      });
    }
    for (size_t i = 0; i < n; ++i) {
      bool writerError = false;
      // writerError separates a failure of the output, which ends the dump, from a failure of the
      // table, which is recorded while the loop goes on.
      Status st = slots[i]->drainTo(wctx, w, writerError);
      if (writerError) {
        outcome = st;
        break;
      }
      // Comes before the table's own status, because a cancel makes the current table fail too and
      // would otherwise be recorded as that table's error.
      if (Status cs = ctx.err(); !cs.ok()) {
        outcome = errorf("backup canceled: %w", cs.error());
        break;
      }
      if (!st.ok()) {
        log->Warn("Failed to copy table data", {"table", tables[i]->Name, "error", st.error().message()});
        totals.errors.push_back(tableError(*tables[i], st.error()));
        continue;
      }
      totals.bytes += slots[i]->bytes();
      ++totals.tables;
    }
    // Has to happen inside this block: the threads are joined at its end, and without the cancel
    // that would wait until every remaining table was copied.
    if (!outcome.ok()) workerScope.second.cancel();
  }  // the workers end here, before their slots go
  // Read after the workers are joined, when the sum is final, and also added when the copy failed.
  spooledBytes += budget.spooledBytes.load();
  if (!outcome.ok()) return outcome;
  log->Info("Parallel backup complete", {"tables", std::to_string(n), "bytes", std::to_string(totals.bytes)});
  return Status();
}

Result<EngineResult> PostgreSQLNativeEngine::Backup(const Context& ctx, platform::io::Writer& w) {
  EngineResult result;
  result.Format = "sql";
  return backupPlainFormat(ctx, w, std::move(result));
}

Result<EngineResult> PostgreSQLNativeEngine::backupPlainFormat(const Context& ctx, platform::io::Writer& w,
                                                               EngineResult result) {
  const auto start = std::chrono::steady_clock::now();
  log->Info("Starting native PostgreSQL backup", {"database", cfg.Database, "format", cfg.Format});
  if (!conn) return Error("not connected");
  auto snap = exportBackupSnapshot(ctx);
  if (!snap.ok()) return errorf("native PostgreSQL backup requires a consistent snapshot: %w", snap.error());
  snapshotID = snap->id;
  log->Info("Exported PostgreSQL backup snapshot", {"snapshot_id", snapshotID});
  // Runs on every return after this point. By then copyParallel has joined its workers, so no copy
  // still needs the id when it is cleared and the snapshot is released.
  struct Release {
    PostgreSQLNativeEngine& eng;
    backupSnapshot& snap;
    ~Release() {
      eng.snapshotID.clear();
      snap.release(Context::background());
    }
  } release{*this, *snap};

  PLM_TRY(writeSQLHeader(w));
  // Puts the inventory on the same snapshot as the rows, so a table created since then is not
  // listed without its data being visible.
  if (Status st = enterSnapshot(ctx, *conn, snapshotID); !st.ok()) {
    return errorf("bind metadata connection to backup snapshot: %w", st.error());
  }
  if (auto v = conn->query_value<std::string>(ctx, "SELECT version()"); v.ok()) result.DatabaseVersion = *v;
  // The coverage check runs first inside this call; an uncovered object stops the dump here, when
  // only the header has been written.
  auto objects = getCoveredDatabaseObjects(*this, ctx);
  if (!objects.ok()) {
    (void)conn->exec(Context::background(), "ROLLBACK");
    return errorf("failed to get database objects: %w", objects.error());
  }
  if (Status st = leaveSnapshot(ctx, *conn); !st.ok()) {
    return errorf("finish metadata snapshot read: %w", st.error());
  }

  std::vector<const DatabaseObject*> data;
  if (!cfg.SchemaOnly) {
    for (const DatabaseObject& o : *objects) {
      // The pointers refer into the inventory, which must not be changed or moved while the tables
      // are copied.
      if (o.Type == kObjectTableData) data.push_back(&o);
    }
  }
  // Uses the snapshot's connection, whose transaction stays open during the copy, and not the
  // metadata connection, which has just left its own.
  PLM_TRY(lockTables(ctx, *snap->conn, data));

  int64_t objectsDone = 0;
  if (!cfg.DataOnly) {
    for (const DatabaseObject& o : *objects) {
      if (dumpSectionOf(o.Type) != DumpSection::PreData) continue;
      const bool routine = o.Type == kObjectFunction || o.Type == kObjectProcedure;
      PLM_TRY(w.write((routine ? ensureTrailingSQLTerminator(o.CreateSQL) : o.CreateSQL) + "\n"));
      ++objectsDone;
    }
  }

  TableCopyTotals totals;
  if (!data.empty()) {
    // With a single worker or a single table nothing can overlap, so the rows skip the spools.
    if (cfg.Parallel < 2 || data.size() < 2) {
      PLM_TRY(copySequential(ctx, w, data, totals));
    } else {
      PLM_TRY(copyParallel(ctx, w, data, totals));
    }
  }
  // Reached after all tables were tried. Returning here leaves out post-data and footer, so a dump
  // with a failed table does not carry the completion line.
  if (!totals.errors.empty()) {
    return errorf("backup completed with %d table error(s); first: %s", static_cast<int64_t>(totals.errors.size()),
                  totals.errors.front());
  }
  result.BytesProcessed = totals.bytes;
  // Counts statements and copied tables together: 5 pre-data objects, 3 tables and 2 post-data
  // objects give 10. Empty tables count as copied.
  objectsDone += totals.tables;

  for (const DatabaseObject& o : *objects) {
    if (dumpSectionOf(o.Type) != DumpSection::PostData) continue;
    PLM_TRY(w.write(o.CreateSQL + "\n"));
    ++objectsDone;
  }
  PLM_TRY(w.write(kFooter));
  result.ObjectsProcessed = objectsDone;
  result.Duration = std::chrono::duration_cast<platform::base::Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace pellomar::pkg::nativeengine
