// One dump through the native engine into the backup's dump file.
//
// The engine writes "<path>.native.tmp" (mode 0600); a MySQL or MariaDB
// dump is then made independent of its database's name and checked for
// any statement left that creates or selects a database
// (single_db_scope.hpp); only then does the file take the dump's name. No
// failure leaves the temporary or the final file behind. The dump's
// backup-time row counts are read from the finished file into
// backupRowCountManifests(); a failure there is only logged.
//
// Only an engine failure passes through the redaction (redact.hpp); the
// file steps' errors name a path of the agent's own and are returned as
// built. Dumps of different databases may run at once.
#pragma once

#include "cmd/agent/backup/tool_dump.hpp"
#include "cmd/agent/native/bridge.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::native {

// The native dump of `opts` into `opts.OutputPath`. `result` names the
// engine ("native-library") and its version (or "unknown") also on
// failure, and the file and its size on success. With `artifact`, the
// finished file's bytes are written there too (not closed), as the tools
// road does for a dump that streams; its failure fails the dump, the
// file then still named in `result` for its owner to remove.
Status executeNativeLibraryBackup(const Context& ctx, const nativeBackupEngine& engine, const nativeBackupOptions& opts,
                                  backup::backupExecutionResult& result, Writer* artifact = nullptr);

}  // namespace pellomar::agent::native
