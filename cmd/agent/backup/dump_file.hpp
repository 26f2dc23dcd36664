// The dump file of one backup: its name in the work directory, how it is
// created, and the checks every dump producer applies to what it wrote.
//
// A dump holds a database's data unencrypted, so it is created with mode
// 0600 (whatever the umask), inside the private work directory, and never
// through a symbolic link planted at its name. Its name is made from the
// database name so that an operator recognises it, but a database name
// never leads the file out of the work directory and two names never
// share a file.
//
// Pure functions apart from the file system; safe from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::agent::backup {

// The database-name part of a dump file name: the name with every byte
// other than an ASCII letter, digit, ".", "_" or "-" turned into "_", cut to
// 64 bytes, then "-" and the first 8 hex digits of the SHA-256 of the whole
// name ("a/b" and "a_b" differ in those).
std::string dumpFileNamePart(std::string_view databaseName);

// "pellomar-backup-<name part>-<unix seconds><ext>", with the instance's
// tag and "-" after "pellomar-backup-" when `instanceTag` is not empty.
std::string dumpFileName(std::string_view databaseName, int64_t unixSeconds, std::string_view ext,
                         std::string_view instanceTag = {});

// Opens `path` for reading and writing, created or emptied, with mode 0600
// and never through a final symbolic link; the caller owns the descriptor.
Result<int> createDumpFile(const std::string& path);

// The size of the finished dump at `path` (links followed) when it is
// above 0. A missing file: "<label> missing: <cause>". An empty one is
// removed and fails with "<label> empty".
Result<int64_t> requireNonEmptyFile(const std::string& path, std::string_view label);

// The trimmed text, or "unknown" when that leaves nothing.
std::string versionOrUnknown(std::string_view version);

}  // namespace pellomar::agent::backup
