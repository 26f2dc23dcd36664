// Dumps with the engines' own programs: pg_dump for PostgreSQL (its custom
// archive uncompressed, or plain SQL with deduplicated uploads), mysqldump
// for MySQL and mariadb-dump for MariaDB (plain SQL). The programs write
// uncompressed; the agent's pipeline (artifact_pipeline.hpp) compresses
// the custom archive and the MySQL family's text by the console's setting,
// on worker threads, as the program's output streams through one pass
// (dump_stream.hpp) that also takes the row counts and, when the
// destination takes the dump as it is made, encrypts it for the upload.
// The "tools" road of the engine choice: it writes one dump file and
// reports its size, path, the program's name and version and the dump's
// backup-time row counts, which the report and the restore check take
// from the result (taken from the program's output as it passes; for the
// plain dump of the deduplicated road, which pg_dump writes into its own
// file, from that file).
//
// No failure leaves a partial dump behind: a streamed dump is written to
// "<path>.tmp", renamed only once the program, the compression and the
// file all succeeded, and removed on every failure; pg_dump's plain file is
// removed when it fails or writes nothing. Dump files are mode 0600. The
// programs run with the agent's tool environment (passwords travel only
// there) and are killed when the context ends. A failing version query or
// row-count capture is only logged.
//
// Dumps of different databases may run at once, each into its own file;
// each call is used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/agent/backup/artifact_pipeline.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::dbclient {
struct ToolEnvironment;
}

namespace pellomar::platform::io {
class Writer;
}

namespace pellomar::agent::backup {

namespace io = platform::io;

// One finished dump, as the backup reports it.
struct backupExecutionResult {
  int64_t Size = 0;
  std::string Path;
  std::string EngineUsed;     // the program: pg_dump, mysqldump or mariadb-dump
  std::string EngineVersion;  // its version line, or "unknown"
  std::string EngineFallbackReason;
  // The dump's backup-time row counts, when they could be taken.
  std::optional<wire::backupRowCountManifest> RowCounts;
};

// What a dump function made: the file and the program's version line
// (known even when the dump failed, for the report).
struct dumpOutput {
  int64_t size = 0;
  std::string path;
  std::string version;
  std::optional<wire::backupRowCountManifest> rowCounts;
};

// The current time in whole seconds since the Unix epoch.
int64_t timeNowUnix();

// A new dump file's path in the agent's work directory: dumpFileName of
// the database name, timeNowUnix() and `ext`.
std::string newDumpFilePath(const link::AgentClient& a, std::string_view databaseName, std::string_view ext);

// Dumps `db` into `outputPath` (empty: a new dump file name in the work
// directory) with the program of its engine. `result` names the program
// and its version also on failure (size 0, empty path then).
//
// With `artifact`, the dump goes there as well as it is made: a sealed
// pipeline (the upload that streams it) takes the text stages and the
// compression into its own pass and encrypts what the file gets; a plain
// writer gets the file's bytes. A failure of either fails the dump. A
// sealed pipeline is ended with the file; its owner still decides once
// this call has said whether the dump is whole, and a plain writer is not
// closed. Every dump streams but
// pg_dump's plain file of the deduplicated road, which fails before
// anything runs when asked for a stream.
Status executeToolBackup(link::AgentClient& a, const Context& ctx, const link::DatabaseInfo& db,
                         const std::string& outputPath, backupExecutionResult& result, dumpArtifact artifact = nullptr);

// Whether the tools dump of `db` can stream into an artifact writer.
bool dumpStreams(const link::DatabaseInfo& db);

// executePostgresDump with "custom" and the plain environment off, or
// "plain" and on.
Status executePostgresCustomDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                                 const std::string& outputPath, dumpOutput& out, dumpArtifact artifact = nullptr);
Status executePostgresPlainDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                                const std::string& outputPath, dumpOutput& out);

// pg_dump of the server's major into `outputPath`: the plain format
// written by pg_dump itself (with `plainEnvironment` the program sees
// BACKUP_OUTPUT_FORMAT=plain once), the custom archive uncompressed on
// pg_dump's standard output through the agent's compression into the file
// (and into `artifact`, see executeToolBackup).
Status executePostgresDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                           const std::string& outputPath, const std::string& format, bool plainEnvironment,
                           dumpOutput& out, dumpArtifact artifact = nullptr);

// The major version of the local PostgreSQL server (server_version_num
// read through psql); "postgres client precheck: ..." is left to callers.
Result<int> postgresServerMajor(link::AgentClient& a, const Context& ctx);

// `program` (mysqldump or mariadb-dump) streamed through the agent's
// compression into `outputPath` (and into `artifact`, see
// executeToolBackup). The row counts are taken from the program's output
// as it passes, by a scanner on a task of its own.
Status executeMySQLDump(link::AgentClient& a, const Context& ctx, const std::string& databaseName,
                        const std::string& outputPath, const std::string& program, dumpOutput& out,
                        dumpArtifact artifact = nullptr);

// The first line of "<program> --version" (standard output and error
// together) within 2 s of `ctx`; empty when it cannot be had.
std::string backupToolVersion(const Context& ctx, const dbclient::ToolEnvironment& env, const std::string& program);

}  // namespace pellomar::agent::backup
