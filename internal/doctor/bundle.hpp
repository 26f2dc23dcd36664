// The support bundle: one ZIP with the console's health, its schema
// version, its configuration file and its log files, every secret blacked
// out before it is written (redact.hpp).
//
// Entries, in this order: "health.txt", "migrations.txt", "config.env",
// then "logs/<name>" for each log file of the directory (names ending in
// ".log" or ".log.1", or "current"; sorted), or "logs/README.txt" when the
// directory cannot be listed. Everything is streamed: a log file passes
// line by line through the redactor into its entry, and of a file larger
// than kLogTailBytes only its last part is taken, from the first line that
// starts in it, after the line "[N earlier bytes omitted]".
//
// Nothing is shared between calls; any number may run at once.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::doctor {

inline constexpr uint64_t kLogTailBytes = uint64_t(32) << 20;
inline constexpr const char* kDefaultConfigPath = "/etc/pellomar-console/console.env";
inline constexpr const char* kDefaultLogDir = "/var/log/pellomar-console";

class zipWriter;

// Writes the whole bundle to `out` and ends the archive; `out` stays open.
// An empty configuration path or log directory means the default. A
// database or a file that cannot be reached is reported inside the bundle;
// only a failure to write the archive is an error ("health: ...",
// "migrations: ...", "config: ...", "logs: ...", "close: ...").
Status RunDoctor(const Context& ctx, platform::io::Writer& out, const std::string& databaseURL,
                 const std::string& configPath, const std::string& logDir, const std::string& version,
                 const std::string& commit, const std::string& buildTime);

// The entry groups, in bundle order.
Status writeHealth(const Context& ctx, zipWriter& zip, const std::string& databaseURL, const std::string& version,
                   const std::string& commit, const std::string& buildTime, TimePoint now);
Status writeMigrations(zipWriter& zip, const std::string& databaseURL);
Status writeConfig(const Context& ctx, zipWriter& zip, const std::string& configPath);
Status writeLogs(const Context& ctx, zipWriter& zip, const std::string& logDir);

// The host name, or "unknown".
std::string safeHostname();

// "support-bundle-YYYYMMDD-HHMMSS.zip" in UTC.
std::string bundleFileName(TimePoint t);

}  // namespace pellomar::doctor
