// The option table of the agent and the checks that follow the parse.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>

#include "cmd/agent/link/config.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

namespace text = platform::text;
using platform::flag::FlagSet;

// Overwrites whatever the target holds, which is how a key given on the command line replaces the
// one taken from the environment when the option was defined.
Status secretFlagValue::set(std::string_view value) {
  if (target_ == nullptr) return Error("secret flag without target");
  target_->assign(value);
  return {};
}

// Shows only whether a value is present: "[redacted]" for a non-empty target, an empty string
// otherwise. The secret itself is not part of the result.
std::string secretFlagValue::display() const { return target_ != nullptr && !target_->empty() ? "[redacted]" : ""; }

bool flagWasSet(const FlagSet& flags, std::string_view name) { return flags.was_set(name); }

std::string versionLine() {
  // The agent states no build date: version and commit name its build.
  return strf("pellomar-agent %s (commit %s, built %s)\n", buildinfo::version(), buildinfo::commit(), "unknown");
}

// Recognises the doctor command only at the front, as "doctor" or "agent doctor", and returns what
// follows it. {"agent", "doctor", "--help"} gives {"--help"}; {"doctor"} gives an empty list,
// which differs from nullopt, the answer for {"--once", "doctor"}.
std::optional<std::vector<std::string>> doctorCommandArgs(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "doctor") return std::vector<std::string>(args.begin() + 1, args.end());
  if (args.size() >= 2 && args[0] == "agent" && args[1] == "doctor") {
    return std::vector<std::string>(args.begin() + 2, args.end());
  }
  return std::nullopt;
}

namespace {

// Decides from the text alone, without resolving names: "localhost" in any case, then an IPv6
// literal, then an IPv4 one. Another name that happens to resolve to this host is not taken as
// loopback.
bool isLoopbackHost(std::string_view host) {
  if (text::ascii_lower(host) == "localhost") return true;
  std::string h(host);
  // inet_pton does not accept the brackets a URL puts round an IPv6 address, so "[::1]" is reduced
  // to "::1" first.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // ::ffff:127.x.y.z is an IPv4 loopback address too.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace

Status checkServerURLTransport(const std::string& serverURL, bool insecureAllowed) {
  if (insecureAllowed) return {};
  auto u = boost::urls::parse_uri(serverURL);
  if (!u) return {};  // not a URL the client could use anyway; the first request reports it
  if (text::ascii_lower(u->scheme()) != "http") return {};
  if (isLoopbackHost(u->encoded_host_address())) return {};
  return errorf(
      "server URL %s uses plain http; use https, or set PELLOMAR_INSECURE_HTTP=1 to accept it (loopback is always "
      "allowed)",
      serverURL);
}

namespace {

// After the option list: what the options do not say, how the agent finds
// the databases it protects and where the doctor is.
constexpr const char* kAgentUsageEpilogue =
    "\n"
    "Databases:\n"
    "  The agent discovers the databases of this host itself and registers them with the console.\n"
    "  PostgreSQL: through psql with the libpq variables (PGHOST, PGPORT, PGUSER, PGPASSWORD or\n"
    "    ~/.pgpass, PGDATABASE); without them, the local server's socket.\n"
    "  MySQL/MariaDB: when any of MYSQL_HOST, MYSQL_PORT, MYSQL_SOCKET, MYSQL_USER, MYSQL_PWD or\n"
    "    MYSQL_DATABASE is set, through the mysql client with those settings.\n"
    "  --discovery-include limits the list; --include-system-dbs adds the servers' own databases.\n"
    "\n"
    "Commands:\n"
    "  pellomar-agent doctor [--help]   check this host's readiness and exit\n";

// The option table. Each default is read from its variable as the option is
// defined, so a malformed variable stops the agent before the command line
// is looked at; `envError` keeps the first such failure.
struct OptionTable {
  // A reference to the caller's configuration: defining and parsing options writes straight into
  // it, and the values already there serve as the built-in defaults.
  Config& c;
  FlagSet& f;
  const EnvLookup& env;
  std::optional<Error> envError;
  // Options that live outside Config.
  std::string apiKeyFile, encryptionKeyFile, discoveryInclude;
  // Kept apart from BackupInterval so that settle can tell the deprecated alias from the real
  // option and copy it over only when the flag was given.
  Duration interval{};
  bool once = false, version = false;

  // The field's current value is the fallback when the variable gives none, or when var is null
  // because the option has no variable. It is read before string_var receives the same field as
  // its target.
  void text(const char* name, std::string* field, const char* var, std::string usage) {
    std::string def = var ? envText(env, var, *field) : *field;
    f.string_var(name, field, std::move(def), std::move(usage));
  }
  // The environment value goes directly into the field instead of being handed to the flag set as
  // a default text. The flag set only gets a secretFlagValue, whose display is redacted, so the
  // usage text has no plain default to print.
  void secret(const char* name, std::string* field, const char* var, std::string usage) {
    *field = envText(env, var, *field);
    f.define_value(name, std::make_unique<secretFlagValue>(field), std::move(usage));
  }
  // The default from `var` read by `reader`; a failure is kept (the first
  // one wins) and the built-in default stands in meanwhile.
  template <class T, class Reader>
  T envDefault(const char* var, T fallback, Reader reader) {
    // A null var marks an option that can be set only on the command line.
    if (!var) return fallback;
    auto v = reader(env, var, fallback);
    if (v.ok()) return *v;
    // Later failures are dropped, so the message loadConfig reports is about the first bad
    // variable in the order of defineAll. Reordering the definitions can change which one the
    // operator sees.
    if (!envError) envError = v.error();
    return fallback;
  }
  void duration(const char* name, Duration* field, const char* var, std::string usage) {
    f.duration_var(name, field, envDefault(var, *field, envDuration), std::move(usage));
  }
  void integer(const char* name, int64_t* field, const char* var, std::string usage) {
    f.int64_var(name, field, envDefault(var, *field, envInt), std::move(usage));
  }
  // Takes envBool's answer directly instead of going through envDefault, so a boolean variable
  // does not set envError.
  void boolean(const char* name, bool* field, const char* var, std::string usage) {
    f.bool_var(name, field, var ? envBool(env, var, *field) : *field, std::move(usage));
  }

  // Has to run once before the parse, on a Config that still holds its built-in defaults, since
  // each definition takes its fallback from the field it writes to.
  void defineAll() {
    secret("api-key", &c.APIKey, "PELLOMAR_API_KEY",
           "API key for the Pellomar Viredevuru console (secret is visible in ps/proc cmdline when passed as a flag; "
           "prefer --api-key-file or PELLOMAR_API_KEY env; the default from the environment is never printed)");
    text("api-key-file", &apiKeyFile, "PELLOMAR_API_KEY_FILE",
         "Path to a file containing the API key; preferred over --api-key so the secret never enters the process "
         "argv/ps");
    text("server", &c.ServerURL, "PELLOMAR_SERVER", "Server URL");
    text("database-id", &c.DatabaseID, "PELLOMAR_DATABASE_ID",
         "Console database ID this agent instance manages; used to tag cluster-wide WAL archiving");
    text("machine-id", &c.MachineID, "PELLOMAR_MACHINE_ID",
         "Stable agent machine identity; defaults to /etc/machine-id");
    duration("heartbeat-interval", &c.HeartbeatInterval, "PELLOMAR_HEARTBEAT_INTERVAL", "Agent heartbeat interval");
    // Zero is a valid setting here, unlike for the heartbeat interval and the timeouts; settle
    // refuses only negative values.
    duration("backup-interval", &c.BackupInterval, "PELLOMAR_BACKUP_INTERVAL",
             "Backup interval; set 0 to disable the daemon backup loop");
    duration("backup-splay", &c.BackupSplay, "PELLOMAR_BACKUP_SPLAY",
             "Random initial delay (0..N, capped at --backup-interval) before the first backup and the backup ticker "
             "start, to avoid a fleet-wide thundering herd on mass restart; 0 disables");
    duration("restore-poll-interval", &c.RestorePollInterval, "PELLOMAR_RESTORE_POLL_INTERVAL",
             "PITR restore-job poll interval; independent of --backup-interval so restore polling keeps running when "
             "the backup loop is disabled (--backup-interval=0)");
    duration("backup-timeout", &c.BackupTimeout, "PELLOMAR_BACKUP_TIMEOUT", "Timeout for one database dump+upload");
    duration("api-timeout", &c.APIRequestTimeout, "PELLOMAR_API_TIMEOUT", "Timeout for short agent API requests");
    duration("upload-timeout", &c.UploadTimeout, "PELLOMAR_UPLOAD_TIMEOUT", "Timeout for one backup upload request");
    duration("download-timeout", &c.DownloadTimeout, "PELLOMAR_DOWNLOAD_TIMEOUT",
             "Timeout for one backup download request");
    duration("stall-timeout", &c.StallTimeout, "PELLOMAR_STALL_TIMEOUT",
             "Abort a console or storage request when no byte was sent or received for this long");
    integer("backup-workers", &c.BackupWorkers, "PELLOMAR_BACKUP_WORKERS", "Maximum databases to back up concurrently");
    // The value selects nothing in this code: settle normalises it and warns when it is neither
    // empty nor "tools".
    text("backup-engine", &c.BackupEngine, "PELLOMAR_BACKUP_ENGINE",
         "Deprecated: backup engine is selected per database (PostgreSQL pg_dump; MySQL/MariaDB mysqldump)");
    text("native-engine", &c.NativeEngineMode, "PELLOMAR_AGENT_NATIVE_ENGINE",
         "Native library backup mode: off, prefer, or require");
    // Has no variable and starts at zero, a value that is not used unless the flag itself was
    // given.
    duration("interval", &interval, nullptr, "Deprecated alias for --backup-interval");
    secret("encryption-key", &c.EncryptionKey, "PELLOMAR_ENCRYPTION_KEY",
           "Hex-encoded 256-bit key for E2E encryption (secret is visible in ps/proc cmdline when passed as a flag; "
           "prefer --encryption-key-file or PELLOMAR_ENCRYPTION_KEY env; the default from the environment is never "
           "printed)");
    text("encryption-key-file", &encryptionKeyFile, "PELLOMAR_ENCRYPTION_KEY_FILE",
         "Path to a file containing the hex-encoded encryption key; preferred over --encryption-key so the secret "
         "never enters the process argv/ps");
    text("lock-file", &c.LockFile, "PELLOMAR_LOCK_FILE",
         "Daemon heartbeat lock file path; default is instance-specific in the temp directory");
    boolean("upload", &c.Upload, nullptr, "Upload backups to the console's storage target");
    integer("multipart-threshold", &c.MultipartThreshold, nullptr,
            "Backup size above which to use resumable multipart upload (bytes)");
    integer("part-size", &c.PartSize, nullptr, "Part size for multipart uploads (bytes, min 5MB for S3)");
    boolean("include-system-dbs", &c.IncludeSystemDBs, "PELLOMAR_INCLUDE_SYSTEM_DBS",
            "Back up engine-internal databases too (postgres, template0, mysql, information_schema, ...)");
    // Held as the raw text until settle splits it into c.DiscoveryInclude.
    text("discovery-include", &discoveryInclude, "PELLOMAR_DISCOVERY_INCLUDE",
         "Comma-separated database names to include in discovery; empty includes all discovered databases");
    boolean("dedup", &c.Dedup, "PELLOMAR_DEDUP", "Upload backups as deduplicated chunks (MVP, server-key encrypted)");
    integer("dedup-chunk-min-size", &c.DedupChunkMinSize, "PELLOMAR_DEDUP_CHUNK_MIN_SIZE",
            "Minimum dedup chunk size in bytes");
    integer("dedup-chunk-avg-size", &c.DedupChunkAvgSize, "PELLOMAR_DEDUP_CHUNK_AVG_SIZE",
            "Target average dedup chunk size in bytes; must be a power of two");
    integer("dedup-chunk-max-size", &c.DedupChunkMaxSize, "PELLOMAR_DEDUP_CHUNK_MAX_SIZE",
            "Maximum dedup chunk size in bytes");
    integer("dedup-upload-workers", &c.DedupUploadWorkers, "PELLOMAR_DEDUP_UPLOAD_WORKERS",
            "Maximum dedup chunks to upload concurrently");
    boolean("wal-archive", &c.WALArchive, "PELLOMAR_WAL_ARCHIVE",
            "Enable continuous PITR WAL archiving via pg_receivewal");
    text("wal-spool-dir", &c.WALSpoolDir, "PELLOMAR_WAL_SPOOL_DIR",
         "Directory pg_receivewal streams WAL into; default is an instance-specific temp dir");
    text("wal-slot", &c.WALSlot, "PELLOMAR_WAL_SLOT", "Physical replication slot name for WAL archiving");
    text("wal-keep-size", &c.WALKeepSize, "PELLOMAR_WAL_KEEP_SIZE",
         "Best-effort max_slot_wal_keep_size to set when unbounded (requires superuser); the disk-safety floor");
    integer("wal-retention-days", &c.WALRetentionDays, "PELLOMAR_WAL_RETENTION_DAYS",
            "Days of archived WAL the console keeps for the cleanup call; 0 disables agent-side WAL cleanup");
    boolean("wal-cleanup", &c.WALCleanup, "PELLOMAR_WAL_CLEANUP",
            "Enable the periodic WAL cleanup call to the console (requires the console's base-backup retention floor)");
    boolean("pitr-restore", &c.PITRRestore, "PELLOMAR_PITR_RESTORE",
            "Enable claiming and executing PITR restore jobs into a fresh throwaway PostgreSQL data dir (never "
            "touches the live cluster)");
    text("pitr-restore-dir", &c.PITRRestoreDir, "PELLOMAR_PITR_RESTORE_DIR",
         "Base directory for fresh PITR restore data dirs; default is a temp dir");
    text("pitr-restore-superuser", &c.PITRRestoreSuperuser, "PELLOMAR_PITR_RESTORE_SUPERUSER",
         "Superuser role to verify the throwaway restored instance as");
    text("pitr-restore-os-user", &c.PITRRestoreOSUser, "PELLOMAR_PITR_RESTORE_OS_USER",
         "OS user to run the throwaway PostgreSQL under when the agent runs as root; pg_ctl/postgres refuse to run as "
         "root (no flag exists, unlike MySQL's --user=root), so a root agent must drop to this account. This is an "
         "OS account, NOT the DB role from --pitr-restore-superuser. Default 'postgres'");
    text("pitr-restore-mysql-user", &c.PITRRestoreMySQLUser, "PELLOMAR_PITR_RESTORE_MYSQL_USER",
         "OS user the throwaway MySQL/MariaDB server of a point-in-time restore runs as when the agent runs as root "
         "(passed as --user=; never root). Default 'mysql'");
    boolean("pitr-restore-keep", &c.PITRRestoreKeep, "PELLOMAR_PITR_RESTORE_KEEP",
            "Keep the restored data dir after verify for a manual, approved cluster swap (default: remove it)");
    text("pg-bindir", &c.PGBindir, "PELLOMAR_PG_BINDIR",
         "Directory holding the PostgreSQL server binaries (pg_ctl, postgres); default resolves via `pg_config "
         "--bindir`, else PATH");
    // Stays out of Config: loadConfig copies it into its result once the settings have been
    // accepted.
    boolean("once", &once, nullptr, "Run one backup cycle and exit (for cron/manual triggers)");
    boolean("version", &version, nullptr, "Show version");
  }
};

// The steps after the parse, in their fixed order; an error is fatal.
Status settle(OptionTable& t, const FlagSet& flags, const EnvLookup& env, std::vector<std::string>& warnings) {
  // The same object as the loader's result, so the changes below reach the caller without a copy
  // back.
  Config& c = t.c;
  // A key file wins over both the flag and the variable, whose value is already in c.APIKey at
  // this point. An unreadable file is fatal; there is no fall back to that earlier value.
  if (!t.apiKeyFile.empty()) {
    auto k = readSecretFile(t.apiKeyFile);
    if (!k.ok()) return errorf("read --api-key-file: %v", k.error());
    c.APIKey = *k;
  } else if (flagWasSet(flags, "api-key")) {
    // Warns only for a key taken from the command line. One from the environment also sits in
    // c.APIKey, but it did not appear among the process arguments.
    warnings.emplace_back(kAPIKeyCommandLineWarning);
  }
  // The same precedence as for the API key, but nothing later in this function demands that an
  // encryption key is present.
  if (!t.encryptionKeyFile.empty()) {
    auto k = readSecretFile(t.encryptionKeyFile);
    if (!k.ok()) return errorf("read --encryption-key-file: %v", k.error());
    c.EncryptionKey = *k;
  } else if (flagWasSet(flags, "encryption-key")) {
    warnings.emplace_back(kEncryptionKeyCommandLineWarning);
  }
  // Comes after the file has been read, since the file may be the only source of the key.
  if (c.APIKey.empty()) return Error("API key required: --api-key-file, --api-key, or PELLOMAR_API_KEY env");
  if (flagWasSet(flags, "interval")) {
    // Giving both flags is an error even if their values agree. A BackupInterval from the
    // environment does not count as given, so --interval simply replaces it.
    if (flagWasSet(flags, "backup-interval")) {
      return Error("--interval is deprecated; use only --backup-interval when both are present");
    }
    c.BackupInterval = t.interval;
    warnings.emplace_back("warning: --interval is deprecated; use --backup-interval");
  }
  // The range checks run on the final values, whether they came from a default, a variable or a
  // flag, and the first one that fails ends the start. They follow the alias step, so an
  // --interval of -1s is caught as a negative backup interval.
  if (c.HeartbeatInterval <= Duration::zero()) return Error("heartbeat interval must be > 0");
  if (c.BackupInterval < Duration::zero()) return Error("backup interval must be >= 0");
  if (c.BackupTimeout <= Duration::zero()) return Error("backup timeout must be > 0");
  if (c.APIRequestTimeout <= Duration::zero()) return Error("api timeout must be > 0");
  if (c.UploadTimeout <= Duration::zero()) return Error("upload timeout must be > 0");
  if (c.DownloadTimeout <= Duration::zero()) return Error("download timeout must be > 0");
  if (c.StallTimeout <= Duration::zero()) return Error("stall timeout must be > 0");
  if (c.BackupWorkers <= 0) return Error("backup workers must be > 0");
  c.DiscoveryInclude = parseCSVList(t.discoveryInclude);
  // Zero or negative sizes mean "default"; the fields keep what was given.
  const Config defaults;
  // Substitutes the default for the check alone: a chunk size of 0 is validated as the default
  // size, yet c still holds 0 afterwards, so code that reads the field has to make the same
  // substitution.
  auto orDefault = [](int64_t v, int64_t d) { return v <= 0 ? d : v; };
  // The three sizes are validated together as they would take effect, so a single size that is set
  // can clash with the defaults of the other two.
  PLM_TRY(validateDedupChunkSizes(orDefault(c.DedupChunkMinSize, defaults.DedupChunkMinSize),
                                  orDefault(c.DedupChunkAvgSize, defaults.DedupChunkAvgSize),
                                  orDefault(c.DedupChunkMaxSize, defaults.DedupChunkMaxSize)));
  if (c.DedupUploadWorkers < 1) return Error("dedup upload workers must be > 0");
  if (c.PartSize <= 0) return Error("part size must be > 0");
  // Normalised before the comparison, so " Tools " is accepted without a warning.
  c.BackupEngine = text::ascii_lower(text::trim_space(c.BackupEngine));
  if (!c.BackupEngine.empty() && c.BackupEngine != "tools") {
    warnings.push_back(
        strf("warning: --backup-engine=%s is ignored; agent selects backup engine per database", c.BackupEngine));
  }
  // Replaces the option's text with its canonical form: " Prefer " is stored as "prefer" and an
  // empty value as "off". Later comparisons can therefore use the exact lower-case words.
  PLM_ASSIGN_OR_RETURN(c.NativeEngineMode, nativeEngineModeFromString(c.NativeEngineMode));
  // The installation key must not cross the network in the clear unless
  // the operator says so.
  PLM_TRY(checkServerURLTransport(c.ServerURL, envBool(env, "PELLOMAR_INSECURE_HTTP", false)));
  // Chunks leave without the agent's encryption: over plain http only to
  // this host, whatever PELLOMAR_INSECURE_HTTP allows for the rest.
  if (c.Dedup && !checkServerURLTransport(c.ServerURL, false).ok()) {
    // Loopback passes this test because the check above it exempts such hosts even when plain http
    // is not allowed, so dedup against a console on the same machine works without https.
    return Error("dedup needs https: chunks are sent without agent encryption");
  }
  // There is no command-line option for this setting. An unset variable gives 0, which is
  // accepted, and a malformed one is fatal here rather than through envError.
  PLM_ASSIGN_OR_RETURN(c.CompressionThreads, envInt(env, "PELLOMAR_COMPRESSION_THREADS", 0));
  if (c.CompressionThreads < 0) return Error("PELLOMAR_COMPRESSION_THREADS must be >= 0");
  return {};
}

}  // namespace

// Runs the stages in a fixed order: defaults and variables, the parse, help or version, then
// settle. It neither prints nor exits itself; texts, warnings, the exit code and the outcome all
// go back to the caller in the result.
LoadedConfig loadConfig(const std::vector<std::string>& args, const EnvLookup& env, std::string_view program) {
  LoadedConfig out;
  // Each early return below means that the agent should not run, so Exit is set first and changed
  // to Run only after every step has succeeded.
  out.outcome = LoadedConfig::Outcome::Exit;
  FlagSet flags{std::string(program)};
  // Positional initialisation: the values must follow the order in which the members are declared,
  // from the references to the two flags. A member added in the middle shifts everything after it.
  OptionTable t{out.config, flags, env, std::nullopt, {}, {}, {}, {}, false, false};
  t.defineAll();
  // Checked before the arguments are parsed, so a malformed duration or integer variable ends the
  // start with code 1 even if the command line asks for --help or overrides that very setting.
  if (t.envError) {
    out.exit_code = 1;
    out.fatal = t.envError->message();
    return out;
  }
  auto parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    out.stderrText = flags.usage() + kAgentUsageEpilogue;
    return out;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    // Code 2 marks a command line that could not be parsed; a bad variable or a refused setting
    // gives 1.
    out.exit_code = 2;
    out.stderrText = parsed.error + "\n" + flags.usage();
    return out;
  }
  // Answered before settle, so --version works without an API key and despite settings that settle
  // would refuse.
  if (t.version) {
    out.stdoutText = versionLine();
    return out;
  }
  // Warnings are collected directly in the result, so those added before a failure are returned
  // along with the fatal message.
  if (auto st = settle(t, flags, env, out.warnings); !st.ok()) {
    out.exit_code = 1;
    out.fatal = st.error().message();
    return out;
  }
  out.outcome = LoadedConfig::Outcome::Run;
  out.once = t.once;
  // The parsed number cannot show whether the operator chose it or it is the default, so the
  // variable is looked up again. A blank value counts as not set: "  " leaves the mark false
  // unless the flag was given, while "4" sets it.
  auto workersVar = env("PELLOMAR_BACKUP_WORKERS");
  out.localBackupWorkersSet =
      flagWasSet(flags, "backup-workers") || (workersVar && !text::trim_space(*workersVar).empty());
  return out;
}

// Trims and lower-cases before comparing, and treats an empty value as "off". The parameter shares
// its name with the namespace alias, which works because a name before :: is looked up only among
// namespaces and types.
Result<std::string> nativeEngineModeFromString(std::string_view text) {
  std::string mode = text::ascii_lower(text::trim_space(text));
  if (mode.empty()) mode = "off";
  if (mode != "off" && mode != "prefer" && mode != "require") {
    // Names the variable even when the bad value came from --native-engine, since both arrive here
    // through the same field.
    return Error("PELLOMAR_AGENT_NATIVE_ENGINE must be off, prefer, or require");
  }
  return mode;
}

}  // namespace pellomar::agent::link
