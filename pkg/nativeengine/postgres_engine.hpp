// The PostgreSQL half of the native dump engine: one object per dump that
// owns its connections (a metadata connection for the catalogue reads and a
// pool for the table copies), all bound to one exported snapshot while the
// dump runs.
//
// Thread safety: Backup runs on the caller's thread and starts its own table
// workers, which end before it returns. The catalogue members run on the
// caller's thread only, one statement at a time on `conn`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/native/engine.hpp"
#include "internal/logger/logger.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/value.hpp"

namespace pellomar::pkg::nativeengine {

// Defined by the catalogue side (dump_object.hpp and its table headers).
struct DatabaseObject;
struct pgTableInfo;
struct pgColumnInfo;
struct ObjectDependency;
class pgSchemaCatalogue;

struct PostgreSQLNativeConfig {
  std::string Host;
  int Port = 5432;
  std::string User;
  std::string Password;
  std::string Database;
  // Handed to libpq as it stands; empty leaves libpq its own default.
  std::string SSLMode;
  std::string Format = "sql";
  int Parallel = 4;
  std::string TempDir;
  bool SchemaOnly = false;
  bool DataOnly = false;
  bool NoOwner = false;
  // Carried, read by nothing.
  std::vector<std::string> IncludeSchema;
  std::vector<std::string> ExcludeSchema;
  std::vector<std::string> IncludeTable;
  std::vector<std::string> ExcludeTable;
  bool NoPrivileges = false;
  bool NoComments = false;
  bool Blobs = true;
};

struct BackupOptions;
// The engine's settings from the entry's options: defaults for a port and
// parallelism of 0, the rest as given.
PostgreSQLNativeConfig postgresConfigFor(const BackupOptions& o);

// The huge-page facts of the host, from /proc/meminfo.
struct SystemProfile {
  int64_t HugePagesTotal = 0;
  int64_t HugePagesFree = 0;
  uint64_t HugePageSize = 0;  // bytes
  bool HugePagesAvailable = false;
};

// The copy pool's bounds for `parallel` workers against the server's
// max_connections (0: unknown, no cap).
struct PoolSize {
  int maxConns = 0;
  int minConns = 0;
  bool capped = false;
};
PoolSize poolSizeFor(int parallel, int maxConnections);

// The session of every engine connection: UTF-8 (what the dump's header
// declares), an empty search_path so that every name the server renders
// (types, defaults, bounds, constraints) comes out schema-qualified, no
// row security (a policy that would hide rows fails the copy instead of
// thinning it) and no statement timeout.
inline constexpr std::string_view kEngineSessionOptions =
    "-c client_encoding=UTF8 -c search_path= -c row_security=off -c statement_timeout=0";

// The connect bound of every engine connection, the connection string's
// connect_timeout.
platform::pg::ConnOptions engineConnOptions();

// A libpq keyword/value value: quoted (each quote and backslash escaped) when empty or
// holding white space, a quote or a backslash; bare otherwise.
std::string conninfoValue(std::string_view v);

// The exporting side of the dump's snapshot: the connection whose open
// transaction keeps the snapshot importable, and its identifier.
struct backupSnapshot {
  std::optional<platform::pg::Conn> conn;
  std::string id;
  // Ends the exporting transaction and closes the connection; a second
  // call does nothing.
  void release(const Context& ctx);
};

// The snapshot identifier as the server forms it (hex-hex-decimal); only
// such a text is ever placed into SQL.
Status validatePGSnapshotID(std::string_view id);
// Turns off the server's idle-in-transaction and transaction timeouts for
// the session; a setting the server does not know is no error.
Status hardenSnapshotSession(const Context& ctx, platform::pg::Conn& c);
Status prepareSnapshotExportTx(const Context& ctx, platform::pg::Conn& c,
                               const std::function<void(const Error&)>& onHardeningFailure);
Status enterSnapshot(const Context& ctx, platform::pg::Conn& c, std::string_view id);
Status leaveSnapshot(const Context& ctx, platform::pg::Conn& c);

// A writer that refuses every write once its context is done, so that a
// cancelled copy stops at the next chunk.
class ctxCopyWriter final : public platform::io::Writer {
 public:
  ctxCopyWriter(const Context& ctx, platform::io::Writer& w) : ctx(ctx), w(w) {}
  Status write(std::string_view data) override;

 private:
  const Context& ctx;
  platform::io::Writer& w;
};

// The comment line ahead of a table's rows.
std::string tableDataComment(const std::string& schema, const std::string& table);

// The CREATE text of one table and the column defaults that must wait for
// the objects they depend on.
struct TableCreateText {
  std::string sql;
  std::vector<std::string> deferredDefaults;
};

// The column part of a relation's CREATE text.
struct ColumnDefinitions {
  std::vector<std::string> lines;
  std::vector<std::string> deferredDefaults;
};

class PostgreSQLNativeEngine final : public engine::native::Engine {
 public:
  PostgreSQLNativeEngine(PostgreSQLNativeConfig cfg, std::shared_ptr<logger::Logger> log);
  ~PostgreSQLNativeEngine() override;

  Result<engine::native::BackupResult> Backup(const Context& ctx, platform::io::Writer& w) override;
  Status Close() override;
  Status Connect(const Context& ctx) override;
  std::string Name() const override { return "PostgreSQL Native Engine"; }
  Status ValidateConfiguration() const override;

  const PostgreSQLNativeConfig& config() const { return cfg; }

  // ---- the dump

  Result<engine::native::BackupResult> backupPlainFormat(const Context& ctx, platform::io::Writer& w,
                                                         engine::native::BackupResult result);
  Status writeSQLHeader(platform::io::Writer& w);
  // The private directory for the copy's spool files.
  Result<std::string> prepareBackupTempDir();
  // One table's rows as a COPY block onto `w`: the bytes written.
  Result<int64_t> copyTableData(const Context& ctx, platform::io::Writer& w, const std::string& schema,
                                const std::string& table);
  Result<backupSnapshot> exportBackupSnapshot(const Context& ctx);

  // Only for the benchmark: copy without the COUNT pass and its check.
  bool skipRowCount = false;
  // Bytes the parallel copies spooled to disk rather than memory.
  int64_t spooledBytes = 0;

  // ---- connection side

  void warnHugePagesIfAvailable();
  static void parseHugePagesFromContent(SystemProfile& profile, std::string_view text);
  static void detectHugePages(SystemProfile& profile);
  static std::string formatBytesHuman(uint64_t bytes);

  std::string buildConnectionString() const;
  // The server's max_connections, 0 when it cannot be learnt within 5 s.
  int queryMaxConnections(const Context& ctx, const std::string& connStr);

  // A catalogue statement under a fixed name (such as "ps_get_schemas"),
  // prepared on `c` the first time and run by name after; each name always
  // stands for the same text. When preparing fails the text runs unprepared.
  Result<platform::pg::Rows> queryPrepared(const Context& ctx, platform::pg::Conn& c, std::string_view name,
                                           std::string_view sql, std::span<const platform::pg::Param> args);
  // As queryPrepared; the answer holds exactly one row (ErrNoRows when the
  // statement returned none), read with rows[0].
  Result<platform::pg::Rows> queryRowPrepared(const Context& ctx, platform::pg::Conn& c, std::string_view name,
                                              std::string_view sql, std::span<const platform::pg::Param> args);

  template <class... A>
  Result<platform::pg::Rows> queryPrepared(const Context& ctx, platform::pg::Conn& c, std::string_view name,
                                           std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return queryPrepared(ctx, c, name, sql, std::span<const platform::pg::Param>());
    } else {
      const platform::pg::Param params[] = {platform::pg::to_param(args)...};
      return queryPrepared(ctx, c, name, sql, std::span<const platform::pg::Param>(params));
    }
  }
  template <class... A>
  Result<platform::pg::Rows> queryRowPrepared(const Context& ctx, platform::pg::Conn& c, std::string_view name,
                                              std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return queryRowPrepared(ctx, c, name, sql, std::span<const platform::pg::Param>());
    } else {
      const platform::pg::Param params[] = {platform::pg::to_param(args)...};
      return queryRowPrepared(ctx, c, name, sql, std::span<const platform::pg::Param>(params));
    }
  }

  // ---- catalogue side (implemented in the catalogue sources)

  static std::string quoteIdentifier(std::string_view name);

  Result<std::vector<DatabaseObject>> getDatabaseObjects(const Context& ctx);
  Result<std::vector<std::string>> getSchemas(const Context& ctx);
  Result<std::vector<DatabaseObject>> getTables(const Context& ctx, const std::string& schema);

  using CreateTextFunc =
      std::function<Result<TableCreateText>(const Context& ctx, const std::string& schema, const std::string& table)>;
  Result<std::vector<DatabaseObject>> buildTableObjectsWithDataFilter(const Context& ctx, const std::string& schema,
                                                                      const std::vector<std::string>& tables,
                                                                      const std::map<std::string, bool>& dataFilter,
                                                                      const CreateTextFunc& createText);
  Result<TableCreateText> getTableCreateSQL(const Context& ctx, const std::string& schema, const std::string& table);
  Result<pgTableInfo> getTablePartitionInfo(const Context& ctx, const std::string& schema, const std::string& relation);
  std::string buildPartitionLeafCreateSQL(const pgTableInfo& info) const;
  Result<ColumnDefinitions> getRelationColumnDefinitions(const Context& ctx, const std::string& schema,
                                                         const std::string& relation);
  std::string buildColumnDefinition(const pgColumnInfo& col) const;
  std::string formatDataType(const pgColumnInfo& col) const;
  Result<std::string> getRelationOwner(const Context& ctx, const std::string& schema, const std::string& relation,
                                       const std::vector<std::string>& allowedRelkinds);
  static std::string buildTableOwnerSQL(const std::string& schema, const std::string& table, const std::string& owner);
  // Read through `queryer`: the copy asks on its own snapshot connection.
  Result<std::vector<std::string>> getCopyColumnNames(const Context& ctx, platform::pg::Conn& queryer,
                                                      const std::string& schema, const std::string& table);
  static std::string formatColumnList(const std::vector<std::string>& columns);
  // ---- sequences

  // The schema's sequences that are not identity columns' own, each with
  // its ownership, its value and its privileges as post-data records; the
  // identity sequences of the schema get their value and privileges only.
  Result<std::vector<DatabaseObject>> getSequences(const Context& ctx, const std::string& schema);
  Result<std::string> getSequenceCreateSQL(const Context& ctx, const std::string& schema, const std::string& name);

  // ---- extensions and foreign data

  // Every extension but plpgsql, created in its own schema.
  Result<std::vector<DatabaseObject>> getExtensions(const Context& ctx);
  // Servers with their options, then their owners and grants as post-data.
  Result<std::vector<DatabaseObject>> getForeignServers(const Context& ctx);
  // The schema's foreign tables; their column options, owner, grants and,
  // for a partition, its attachment follow as post-data.
  Result<std::vector<DatabaseObject>> getForeignTables(const Context& ctx, const std::string& schema);
  Result<TableCreateText> getForeignTableCreateSQL(const Context& ctx, const std::string& schema,
                                                   const std::string& name, const std::string& server,
                                                   const std::vector<std::string>& options);
  static std::string buildForeignTableOwnerSQL(const std::string& schema, const std::string& table,
                                               const std::string& owner);

  // ---- user-defined types

  // The schema's enum, range, domain and free-standing composite types
  // that no extension made, each a "type" record followed by its owner and
  // grants as post-data; a domain's default or check that calls a function
  // of the dump follows as post-data too.
  Result<std::vector<DatabaseObject>> getEnumTypes(const Context& ctx, const std::string& schema);
  Result<std::vector<DatabaseObject>> getRangeTypes(const Context& ctx, const std::string& schema);
  Result<std::vector<DatabaseObject>> getDomainTypes(const Context& ctx, const std::string& schema);
  Result<std::vector<DatabaseObject>> getCompositeTypes(const Context& ctx, const std::string& schema);

  // ---- views, materialized views and routines

  // The schema's views, each with its options, owner, grants, and the
  // indexes and triggers on it as post-data.
  Result<std::vector<DatabaseObject>> getViews(const Context& ctx, const std::string& schema);
  // As getViews; a populated one is refreshed once the rows are in, after
  // its indexes, unless the dump is schema-only.
  Result<std::vector<DatabaseObject>> getMaterializedViews(const Context& ctx, const std::string& schema);
  static std::string buildMaterializedViewCreateSQL(const std::string& schema, const std::string& name,
                                                    const std::string& definition);
  // The post-data statement that fills a materialized view that held rows.
  static std::string buildMaterializedViewRefreshSQL(const std::string& schema, const std::string& name);
  // The schema's functions and procedures that no extension made, each
  // overload with its own definition.
  Result<std::vector<DatabaseObject>> getFunctions(const Context& ctx, const std::string& schema);
  // The definition of the routine `oid`; `schema`, `name` and `arguments`
  // name it in the failure.
  Result<std::string> getFunctionCreateSQL(const Context& ctx, int64_t oid, const std::string& schema,
                                           const std::string& name, const std::string& arguments);

  // ---- table post-data

  // One kind of post-data statement for one table.
  using DefinitionGetter = std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& schema,
                                                                          const std::string& table)>;
  // `tables` in the order of getTables.
  Result<std::vector<DatabaseObject>> getTablePostDataObjects(const Context& ctx, const std::string& schema,
                                                              const std::vector<std::string>& tables);
  Result<std::vector<DatabaseObject>> buildTablePostDataObjects(const Context& ctx, const std::string& schema,
                                                                const std::vector<std::string>& tables,
                                                                const DefinitionGetter& indexGetter,
                                                                const DefinitionGetter& constraintGetter,
                                                                const std::vector<DefinitionGetter>& furtherGetters);
  Result<std::vector<std::string>> getIndexDefinitions(const Context& ctx, const std::string& schema,
                                                       const std::string& table);
  Result<std::vector<std::string>> getConstraintDefinitions(const Context& ctx, const std::string& schema,
                                                            const std::string& table);
  Result<std::vector<std::string>> getTriggerDefinitions(const Context& ctx, const std::string& schema,
                                                         const std::string& table);
  Result<std::vector<std::string>> getRLSDefinitions(const Context& ctx, const std::string& schema,
                                                     const std::string& table);
  Result<std::vector<std::string>> getGrantDefinitions(const Context& ctx, const std::string& schema,
                                                       const std::string& table);
  // What the relation keeps beside its definition, set once its indexes
  // and triggers exist: a replica identity other than the default, the
  // index it is clustered on, and the triggers that are disabled or fire
  // only or also as a replica.
  Result<std::vector<std::string>> getTableSettingDefinitions(const Context& ctx, const std::string& schema,
                                                              const std::string& table);
  // The everyone entry ("public", as the catalogue lists it) becomes the
  // bare keyword PUBLIC; every role name, "PUBLIC" and "Public" too, is
  // quoted.
  static std::string quoteRoleName(std::string_view role);
  static std::string formatRoleList(const std::vector<std::string>& roles);

  // The dump's order: the kinds in nine fixed groups, each group keeping
  // its collection order, views after the views they read; the refreshes
  // of materialized views in the order of the views, as one run where the
  // last of them was collected.
  std::vector<DatabaseObject> sortByType(std::vector<DatabaseObject> objects) const;
  // As above, then the pre-data records moved as little as needed so that
  // each comes after what it depends on (the group order breaks ties);
  // fails on a cycle.
  Result<std::vector<DatabaseObject>> sortByType(std::vector<DatabaseObject> objects,
                                                 const std::vector<ObjectDependency>& dependencies) const;

  // The metadata connection; the catalogue members read through it.
  std::optional<platform::pg::Conn> conn;
  // While the inventory collects one schema: that schema's tables and
  // what the table getters have read of them for the whole schema.
  std::shared_ptr<pgSchemaCatalogue> schemaCatalogue;

 private:
  platform::pg::Pool pool;
  PostgreSQLNativeConfig cfg;
  std::shared_ptr<logger::Logger> log;
  // The data section: sequential or by the parallel workers.
  struct TableCopyTotals {
    int64_t bytes = 0;
    int64_t tables = 0;
    std::vector<std::string> errors;
  };
  Status copySequential(const Context& ctx, platform::io::Writer& w, const std::vector<const DatabaseObject*>& tables,
                        TableCopyTotals& totals);
  Status copyParallel(const Context& ctx, platform::io::Writer& w, const std::vector<const DatabaseObject*>& tables,
                      TableCopyTotals& totals);
  Status appendTypeRecords(const Context& ctx, const std::string& schema, int64_t oid, const std::string& name,
                           const std::string& owner, std::string_view keyword, std::string createSQL,
                           std::vector<DatabaseObject>& out);
  Status lockTables(const Context& ctx, platform::pg::Conn& c, const std::vector<const DatabaseObject*>& tables);

  std::mutex preparedMu;
  std::set<std::string, std::less<>> preparedStmts;
  // The exported snapshot while a dump runs; empty otherwise.
  std::string snapshotID;
};

}  // namespace pellomar::pkg::nativeengine
