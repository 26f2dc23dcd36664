// The command-line mode of the setup tool: migrations, first administrator,
// storage, configuration file, in that order, with progress lines on the
// process's logger.
//
// Idempotent through setup_state: a repeated run applies no migration twice,
// skips the administrator and storage steps whose marks are set, writes
// console.env again with a fresh secret and sets the completion mark again.
// A configuration file that cannot be written fails the run; the
// installation is then not marked complete and the next run tries again.
//
// The context is the program's signal context: once it ends, the database
// calls that take it fail and end the run. The migrations run on a context
// of their own and are not interrupted. Not meant to run twice at once
// against one database.
#pragma once

#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::setup {

Status RunCLI(const Context& ctx, const std::string& databaseURL, const std::string& adminEmail,
              const std::string& adminPassword, const std::string& adminName, const std::string& storagePath,
              const std::string& configPath);

}  // namespace pellomar::setup
