// One dump through the native engine into the backup's dump file.
//
// The engine's text makes one pass (backup/dump_stream.hpp) into
// "<path>.native.tmp" (mode 0600): a MySQL or MariaDB dump is made
// independent of its database's name on the way and checked for any
// statement left that creates or selects a database (single_db_scope.hpp);
// the backup-time row counts are read from the same text into the
// result (a failure there is only logged); then the agent's compression,
// the file, which takes the dump's name only once all of that succeeded,
// and the upload that streams the stored bytes. No failure leaves the
// temporary or the final file behind.
//
// Only an engine failure passes through the redaction (redact.hpp); the
// file steps' errors name a path of the agent's own and are returned as
// built. Dumps of different databases may run at once.
#pragma once

#include <memory>

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/native/bridge.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::native {

// The native dump of `opts` into `opts.OutputPath`, through `compression`
// when given. `result` names the engine ("native-library") and its version
// (or "unknown") also on failure, and the file and its size on success.
// With `artifact`, the stored bytes are written there too as they are made
// (not closed); its failure fails the dump with the artifact's own error.
Status executeNativeLibraryBackup(const Context& ctx, const nativeBackupEngine& engine, const nativeBackupOptions& opts,
                                  backup::backupExecutionResult& result, backup::dumpArtifact artifact = nullptr,
                                  std::unique_ptr<platform::io::Filter> compression = nullptr);

}  // namespace pellomar::agent::native
