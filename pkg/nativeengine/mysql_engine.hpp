// The MySQL/MariaDB half of the native dump engine: one object per dump
// that owns a small connection pool. The table rows are read inside one
// consistent-snapshot transaction on one connection that is always rolled
// back; catalogue and SHOW statements run on other connections.
//
// Every engine connection runs its session with time_zone '+00:00' (what
// the dump's header declares, so TIMESTAMP values and defaults come out in
// UTC), an empty sql_mode and SQL_QUOTE_SHOW_CREATE=1, so that every
// SHOW CREATE text quotes with backticks whatever the server's modes.
//
// Thread safety: one engine serves one dump on one thread; the statement
// cache alone is guarded, as the pool is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/native/engine.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/mysql/mysql.hpp"

namespace pellomar::pkg::nativeengine {

struct MySQLNativeConfig {
  std::string Host;
  int Port = 3306;
  bool PortExplicit = false;
  std::string User;
  std::string Password;
  std::string Database;
  std::string Socket;
  std::string SSLMode;
  // The CA file for the verifying TLS modes; the system store when empty.
  std::string SSLCA;
  std::string Format = "sql";
  bool SingleTransaction = true;
  bool LockTables = false;  // carried, read by nothing
  bool Routines = true;
  bool Triggers = true;
  bool Events = true;
  bool SchemaOnly = false;
  bool DataOnly = false;
  bool AddDropTable = true;
  bool CreateOptions = true;  // carried, read by nothing
  bool DisableKeys = false;
  bool ExtendedInsert = true;
  bool HexBlob = true;
  bool QuickDump = false;  // carried, read by nothing
  int BatchSize = 5000;
};

struct BackupOptions;
MySQLNativeConfig mysqlConfigFor(const BackupOptions& o);

struct MySQLDatabaseObject {
  std::string Database;
  std::string Name;
  std::string Type;  // "table", "sequence" or "view"
  std::string Engine;
  std::string CreateSQL;
  // Views only: the views of the same database this one reads.
  std::vector<std::string> Dependencies;
};

// The object type the dump writes a catalogue table kind (table_type of
// information_schema.tables) as: "table" for base and system-versioned
// tables, "sequence" for sequences, "view" for views; empty for a kind the
// dump does not write.
std::string_view mysqlObjectTypeOf(std::string_view tableType);

// Whether a table of `engine` (as in information_schema.tables) keeps
// rows of its own; the engines below (in upper case) do not. A MERGE table
// shows the rows of the tables it unites, which are dumped with those
// tables: its own data written as well would be refused on replay, or
// stored twice in the table it inserts into. A FEDERATED table shows the
// rows of a table on another server, into which a replay of them would
// insert. The dump tools write no data for either.
inline constexpr std::string_view kMySQLEnginesWithoutOwnRows[] = {"MRG_MYISAM", "FEDERATED"};
bool mysqlTableHoldsOwnRows(std::string_view engine);

// The names a view definition, as information_schema.views renders it
// (every table it reads qualified by its database), reads from `db`: each
// quoted identifier that follows the quoted `db` and a dot, once, in order
// of first appearance. Quoted strings are skipped.
std::vector<std::string> mysqlViewReferences(std::string_view definition, std::string_view db);
// `text` with the qualifier `db`. taken off every name it qualifies, as
// mysqlViewReferences finds them: a CREATE TABLE text names the sequence of
// a default that way, and would tie the restored table to the source
// database.
std::string withoutDatabaseQualifier(std::string_view text, std::string_view db);

// The comment the dump writes after the rows of its last table: what
// follows (views, routines, triggers, events, the closing settings) reads
// no row and may run after every table's rows are in, whichever order
// they were loaded in. Readers that do not know it take it as a comment.
inline constexpr std::string_view kMySQLTableDataEnd = "-- End of table data";
// The session every engine connection starts with.
inline constexpr std::string_view kMySQLSessionSettings =
    "SET time_zone='+00:00', sql_mode='', SQL_QUOTE_SHOW_CREATE=1";

// The TLS mode for an SSLMode text (any letter case); an unknown text is
// refused instead of quietly connecting with less protection.
Result<platform::mysql::TLSMode> mysqlTLSMode(std::string_view sslMode);

// The local sockets looked for when a local server is named by address.
inline constexpr std::string_view kMySQLSocketProbeList[] = {"/var/run/mysqld/mysqld.sock", "/tmp/mysql.sock",
                                                             "/var/lib/mysql/mysql.sock"};
// The first probed path (each under `root`, "" for the real root) that is
// a socket itself (no link), owned by one of `owners`, in a directory that
// others cannot write to; empty when none is. The owners of a real probe
// are root and the mysql user.
std::string probeMySQLSocket(std::string_view root, std::span<const unsigned> owners);
std::vector<unsigned> mysqlSocketOwners();

// A quoted identifier: backticks around, each backtick inside doubled.
std::string quoteMySQLIdentifier(std::string_view name);

// ---- literals of the data section ----

// The literal of a value without regard to its column: NULL, integers,
// shortest float texts (NaN and infinities as NULL), temporal values as the
// server shows them, bytes as an escaped string.
std::string formatSingleValue(const platform::mysql::Value& v);
// The shortest text that reads back as `v`: plain for decimal exponents
// -4 to 5, else d[.ddd]e±XX.
std::string formatMySQLDouble(double v);
std::string formatMySQLFloat(float v);
std::string formatMySQLDateTime(const platform::mysql::DateTime& t);
void appendMySQLDateTime(std::string& out, const platform::mysql::DateTime& t);
// BIT bytes (big-endian) as b'…' with the binary digits, b'0' for zero.
std::string formatMySQLBit(std::string_view bytes);
// A DECIMAL text bare when it is one, else as an escaped literal.
std::string formatMySQLDecimal(std::string_view text);
bool isPrintableBinary(std::string_view bytes);
std::string escapeString(std::string_view s);
std::string escapeBinaryString(std::string_view s);

// One row by the columns it came from; when the column list does not fit
// the values, formatInsertValues.
std::string formatInsertValuesTyped(const std::vector<platform::mysql::Value>& values,
                                    const std::vector<platform::mysql::Column>& columns, bool hexBlob);
std::string formatInsertValues(const std::vector<platform::mysql::Value>& values, bool hexBlob);

// formatInsertValuesTyped with the rules of the columns worked out once,
// for the rows of one table.
class mysqlRowFormatter {
 public:
  mysqlRowFormatter(const std::vector<platform::mysql::Column>& columns, bool hexBlob);
  std::string format(const std::vector<platform::mysql::Value>& values) const;

  // How a byte string of a column is written.
  enum class bytesKind { Bit, Numeric, Binary, Text };

 private:
  std::vector<bytesKind> kinds_;
  bool hexBlob_;
};

// The INSERT statement(s) of one batch: one statement with every row
// (extended) or one per row.
std::string insertBatchText(std::string_view quotedTable, const std::vector<std::string>& quotedColumns,
                            const std::vector<std::string>& rows, bool extendedInsert);
// The same appended to `out`, whose buffer a caller reuses batch after
// batch.
void appendInsertBatch(std::string& out, std::string_view quotedTable, const std::vector<std::string>& quotedColumns,
                       const std::vector<std::string>& rows, bool extendedInsert);

// The byte bound of one INSERT: the smaller of 16 MiB and half the
// server's max_allowed_packet.
int64_t insertByteLimit(int64_t maxAllowedPacket);

// Collects row texts into batches of at most `batchRows` rows whose
// statement stays within `byteLimit` (a longer single row is a batch of its
// own); `flush` receives each full batch.
class insertBatcher {
 public:
  insertBatcher(int batchRows, int64_t byteLimit, size_t statementOverhead)
      : batchRows_(batchRows), byteLimit_(byteLimit), overhead_(statementOverhead) {}
  // True when the batch held before `row` must be written first.
  bool needsFlushBefore(size_t rowBytes) const;
  void add(std::string row);
  bool full() const { return static_cast<int>(rows_.size()) >= batchRows_; }
  bool empty() const { return rows_.empty(); }
  std::vector<std::string> take();

 private:
  int batchRows_;
  int64_t byteLimit_;
  size_t overhead_;
  int64_t bytes_ = 0;
  std::vector<std::string> rows_;
};

// The DELIMITER ;; block of one stored object's statements.
std::string delimitedMySQLObjectText(const std::vector<std::string>& statements);
Status writeDelimitedMySQLObject(platform::io::Writer& w, const std::vector<std::string>& statements);

// The CREATE text of a SHOW CREATE result: the first wanted column (names
// compared without case, left to right) that is not NULL.
Result<std::string> pickShowCreateColumn(const std::vector<platform::mysql::Column>& columns,
                                         const std::vector<platform::mysql::Value>& row,
                                         const std::vector<std::string>& wanted);

// The stand-in for a view before the real views exist: the same column
// names, constant values.
std::string viewStandInText(std::string_view view, const std::vector<std::string>& columns);

class MySQLNativeEngine final : public engine::native::Engine {
 public:
  MySQLNativeEngine(MySQLNativeConfig cfg, std::shared_ptr<logger::Logger> log);
  ~MySQLNativeEngine() override;

  Result<engine::native::BackupResult> Backup(const Context& ctx, platform::io::Writer& w) override;
  Status Close() override;
  Status Connect(const Context& ctx) override;
  std::string Name() const override { return "MySQL Native Engine"; }
  Status ValidateConfiguration() const override;

  platform::mysql::ConnConfig buildDSN() const;
  bool shouldAutoDetectSocket() const;
  Result<platform::mysql::Rows> queryPreparedMySQL(const Context& ctx, std::string_view name, std::string_view sql,
                                                   std::span<const platform::mysql::Value> params);

  // For tests: the root under which the socket probe looks.
  void setSocketProbeRoot(std::string root) { probeRoot_ = std::move(root); }

 private:
  Status writeSQLHeader(platform::io::Writer& w) const;
  std::vector<std::string> getDatabases() const;
  Status backupDatabase(const Context& ctx, platform::io::Writer& w, const std::string& db, platform::mysql::Tx* tx,
                        engine::native::BackupResult& result);
  Result<std::vector<MySQLDatabaseObject>> getDatabaseObjects(const Context& ctx, const std::string& db);
  Result<std::string> getDatabaseCreateSQL(const Context& ctx, const std::string& db);
  Status backupTableSchema(const Context& ctx, platform::io::Writer& w, const std::string& db,
                           const std::string& table);
  Status backupSequenceSchema(const Context& ctx, platform::io::Writer& w, const std::string& db,
                              const std::string& sequence);
  // The SETVAL that makes the restored sequence go on where the source
  // stands; its byte count.
  Result<int64_t> backupSequenceData(const Context& ctx, platform::io::Writer& w, const std::string& db,
                                     const std::string& sequence, platform::mysql::Tx* tx);
  // Fails by name on the first routine of a kind the dump does not write.
  Status checkRoutineCoverage(const Context& ctx, const std::string& db);
  Status backupViewStandIn(const Context& ctx, platform::io::Writer& w, const std::string& db, const std::string& view);
  Result<int64_t> backupTableData(const Context& ctx, platform::io::Writer& w, const std::string& db,
                                  const std::string& table, platform::mysql::Tx* tx);
  Result<std::vector<std::string>> getTableColumns(const Context& ctx, const std::string& db, const std::string& table,
                                                   bool skipGenerated);
  Status backupView(const Context& ctx, platform::io::Writer& w, const std::string& db, const std::string& view);
  Status backupRoutines(const Context& ctx, platform::io::Writer& w, const std::string& db);
  Status backupTriggers(const Context& ctx, platform::io::Writer& w, const std::string& db);
  Status backupEvents(const Context& ctx, platform::io::Writer& w, const std::string& db);
  // One routine, trigger or event: its comment, then its DROP and CREATE
  // in a DELIMITER block under the session it was created with.
  struct storedObject {
    std::string show;                 // the SHOW CREATE statement
    std::vector<std::string> wanted;  // its CREATE columns by preference
    std::string readWhat;             // "function f", for the read error
    std::string commentLabel;         // "Function `f`"
    std::string drop;
    bool withTimeZone = false;  // events run in their own time zone
  };
  Status backupStoredObject(const Context& ctx, platform::io::Writer& w, const storedObject& o);
  // The first row of a SHOW statement with its column names.
  Result<std::pair<std::vector<platform::mysql::Column>, std::vector<platform::mysql::Value>>> showRow(
      const Context& ctx, const std::string& sql);
  Result<std::string> showCreateSQL(const Context& ctx, const std::string& sql, const std::vector<std::string>& wanted);
  // Column 0 of a catalogue query on `db`; prepared under `name` when
  // one is given.
  Result<std::vector<std::string>> nameList(const Context& ctx, std::string_view name, std::string_view sql,
                                            const std::string& db);

  MySQLNativeConfig cfg_;
  std::shared_ptr<logger::Logger> log_;
  std::optional<platform::mysql::Pool> db_;
  std::mutex stmtMu_;
  std::map<std::string, std::string, std::less<>> preparedStmts_;
  std::string probeRoot_;
  int64_t maxAllowedPacket_ = 0;
};

}  // namespace pellomar::pkg::nativeengine
