// The agent's options: the record Config, filled once at start from the
// built-in defaults, the environment and the command line (in that order of
// precedence, lowest first), validated, and read-only afterwards.
//
// loadConfig() is the whole of that: it defines the option table on a flag
// set, reads each option's default from its environment variable, parses
// the command line and applies the validation steps in their fixed order.
// It never ends the process itself; it returns what main() must do (run,
// print and exit 0, or print and exit 1 or 2), so every case can be tested
// with a table of environments and argument lists.
//
// The environment readers (envDuration, envInt, envBool) and the other
// helpers are pure functions over an EnvLookup, usable by the doctor
// command as well. Everything here is safe to call from any thread; a
// Config is a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/env.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/flag/flag.hpp"

namespace pellomar::agent::link {

using platform::base::EnvLookup;

// The console the agent talks to when no `server` option is given: the
// console's own default listen address.
inline constexpr std::string_view kDefaultServerURL = "http://127.0.0.1:8080";

// The agent's options. Member initialisers are the built-in defaults of the
// option table; the fields are in the order of the option table's data
// model.
struct Config {
  std::string APIKey;
  std::string ServerURL{kDefaultServerURL};
  std::string DatabaseID;
  std::string MachineID;  // as the option gave it, untrimmed
  Duration HeartbeatInterval = base::seconds(60);
  Duration BackupInterval = base::kHour;  // 0: no backup loop
  Duration BackupSplay = base::kMinute * 5;
  Duration RestorePollInterval = base::seconds(30);
  Duration BackupTimeout = base::kHour * 4;
  Duration APIRequestTimeout = base::seconds(30);
  Duration UploadTimeout = base::kHour * 4;
  Duration DownloadTimeout = base::kHour * 4;
  // Every console and storage call ends once no byte moved either way for
  // this long, well before its own timeout: a black-holed link is found in
  // a minute instead of at an upload's deadline.
  Duration StallTimeout = base::seconds(60);
  int64_t BackupWorkers = 1;
  std::string BackupEngine = "tools";
  std::string NativeEngineMode = "off";  // "off", "prefer" or "require" after validation
  std::string EncryptionKey;             // hex, 64 digits
  std::string LockFile;
  bool Upload = true;
  int64_t MultipartThreshold = 100LL << 20;
  int64_t PartSize = 16LL << 20;
  bool IncludeSystemDBs = false;
  std::vector<std::string> DiscoveryInclude;
  bool Dedup = false;
  int64_t DedupChunkMinSize = 65536;
  int64_t DedupChunkAvgSize = 262144;
  int64_t DedupChunkMaxSize = 1048576;
  int64_t DedupUploadWorkers = 4;
  bool WALArchive = false;
  std::string WALSpoolDir;
  std::string WALSlot = "pellomar_pitr";
  std::string WALKeepSize;
  int64_t WALRetentionDays = 0;
  bool WALCleanup = false;
  bool PITRRestore = false;
  std::string PITRRestoreDir;
  std::string PITRRestoreSuperuser = "postgres";
  std::string PITRRestoreOSUser = "postgres";
  std::string PITRRestoreMySQLUser = "mysql";
  bool PITRRestoreKeep = false;
  std::string PGBindir;
  // Threads of the zstd writer, from PELLOMAR_COMPRESSION_THREADS (no
  // command-line option); 0: compressionThreads() decides.
  int64_t CompressionThreads = 0;

  // DedupUploadWorkers, or 4 when it is 0 or below.
  int64_t dedupUploadWorkers() const;
  // The trimmed field, or "postgres" when it is blank.
  std::string pitrRestoreSuperuser() const;
  std::string pitrRestoreOSUser() const;
  std::string pitrRestoreMySQLUser() const;
  // WALSlot, or "pellomar_pitr" when it is empty.
  std::string walSlotName() const;
  // The trimmed WALKeepSize.
  std::string walKeepSize() const;
  // WAL archiving on and uploads on.
  bool reportsPostgresWALArchivingEnabled() const;
  // CompressionThreads when above 0, else the CPUs the agent may run on
  // (its affinity), at most 8: a
  // single-threaded zstd stream is slower than the dump tools and would
  // bound every backup. 1 keeps the single-threaded stream.
  int compressionThreads() const;
};

// One database known to the agent; also its JSON form in console answers
// (keys name, engine, backup_schedule_hour).
struct DatabaseInfo {
  std::string Name;
  std::string Engine;                     // "postgresql", "postgres", "mysql" or "mariadb"
  std::optional<int> BackupScheduleHour;  // hour of the day in UTC
  bool operator==(const DatabaseInfo&) const = default;
};

// Engine key to the engine-internal database names that discovery drops
// unless IncludeSystemDBs is on. Made once, on first use.
const std::map<std::string, std::set<std::string>, std::less<>>& systemDatabases();

// --- Environment readers and small helpers -------------------------------

// The variable's value exactly as set; empty (or unset) gives `fallback`;
// otherwise it must parse as a duration, else the error names the variable.
Result<Duration> envDuration(const EnvLookup& env, const char* name, Duration fallback);
// The value trimmed; empty gives `fallback`; otherwise a signed decimal
// integer, else "%s must be an integer: %v".
Result<int64_t> envInt(const EnvLookup& env, const char* name, int64_t fallback);
// 1/yes/true/on and 0/no/false/off in any case, trimmed; anything else
// (empty included) gives `fallback`. Never fails.
bool envBool(const EnvLookup& env, const char* name, bool fallback);
// Non-empty text of the variable, else `fallback` ("text" options).
std::string envText(const EnvLookup& env, const char* name, std::string_view fallback);

// Cut at every `sep`, pieces trimmed, empty pieces dropped, order kept.
std::vector<std::string> splitTrimmed(std::string_view text, char sep);
// splitTrimmed at commas.
std::vector<std::string> parseCSVList(std::string_view text);
// The whole file, trimmed; an empty result fails with
// "secret file %s is empty".
Result<std::string> readSecretFile(const std::string& path);
Status validateDedupChunkSizes(int64_t min, int64_t avg, int64_t max);

// The native engine mode: the text trimmed and lower-cased, empty meaning
// "off"; anything but "off", "prefer" or "require" fails with
// "PELLOMAR_AGENT_NATIVE_ENGINE must be off, prefer, or require".
Result<std::string> nativeEngineModeFromString(std::string_view text);

// The engine text, trimmed and lower-cased, begins with "postgres".
bool isPostgresEngine(std::string_view engine);
// Trimmed and lower-cased; "postgres", "postgresql" and "" become
// "postgres"; "mysql" and "mariadb" stay; anything else as it is.
std::string canonicalDatabaseEngine(std::string_view engine);
// "1023 B", "1.5 KB", "1.0 MB", ...
std::string formatBytes(int64_t n);
// The trimmed text up to its first line feed, or "(version output empty)".
std::string firstLine(std::string_view text);
bool postgresEnvConfigured(const EnvLookup& env);
bool mysqlEnvConfigured(const EnvLookup& env);

// --- Loading -------------------------------------------------------------

// The value of a secret option (api-key, encryption-key): set() stores the
// text in the target field; the usage listing shows "[redacted]" when the
// field holds a value (one from the environment) and nothing otherwise,
// never the value.
class secretFlagValue final : public platform::flag::Value {
 public:
  explicit secretFlagValue(std::string* target) : target_(target) {}
  Status set(std::string_view value) override;
  std::string display() const override;
  bool is_zero() const override { return target_ == nullptr || target_->empty(); }
  std::string_view type_name() const override { return "string"; }

 private:
  std::string* target_;
};

// The warnings drawn by a secret given on the command line.
inline constexpr const char* kAPIKeyCommandLineWarning =
    "warning: --api-key passes the secret via process arguments (visible in ps/proc cmdline); prefer "
    "--api-key-file or the PELLOMAR_API_KEY environment variable";
inline constexpr const char* kEncryptionKeyCommandLineWarning =
    "warning: --encryption-key passes the secret via process arguments (visible in ps/proc cmdline); prefer "
    "--encryption-key-file or the PELLOMAR_ENCRYPTION_KEY environment variable";

// Whether the option appeared on the command line (a value from the
// environment does not count).
bool flagWasSet(const platform::flag::FlagSet& flags, std::string_view name);

// The plain-http rule: a server URL with scheme http and a host that is not
// a loopback address is refused unless `insecureAllowed`. Its message names
// the way to accept it.
Status checkServerURLTransport(const std::string& serverURL, bool insecureAllowed);

// What loadConfig decided.
struct LoadedConfig {
  enum class Outcome {
    Run,   // start the agent with `config`
    Exit,  // write the texts below and end with `exit_code`
  };
  Outcome outcome = Outcome::Run;
  int exit_code = 0;
  // Warnings to log, in order, before anything else (also before the
  // fatal message of a later step).
  std::vector<std::string> warnings;
  // Exit: a fatal message to log (exit 1), and texts to write as they stand
  // (the version line, the usage text, the parser's message).
  std::string fatal;
  std::string stdoutText;
  std::string stderrText;

  Config config;
  bool once = false;
  // `backup-workers` came from the command line or from a non-empty
  // PELLOMAR_BACKUP_WORKERS.
  bool localBackupWorkersSet = false;
};

// The full option handling of the agent: `args` are the arguments after
// the program name. `program` names the program in the usage text.
LoadedConfig loadConfig(const std::vector<std::string>& args, const EnvLookup& env,
                        std::string_view program = "pellomar-agent");

// The doctor's arguments when the command line asks for the doctor: the
// first argument "doctor", or the first two "agent" and "doctor". Looked at
// before any option is read.
std::optional<std::vector<std::string>> doctorCommandArgs(const std::vector<std::string>& args);

// The version line: "pellomar-agent <version> (commit <c>, built <t>)\n".
std::string versionLine();

}  // namespace pellomar::agent::link
