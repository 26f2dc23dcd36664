/*
 * Turns environment variables and command-line flags into an agent configuration, runs the
 * doctor's checks on it and prints the report as text or JSON. Variables serve as flag defaults,
 * so a flag beats its variable, and a key file read after parsing beats both. The report goes to
 * out, usage and errors to err. The exit code is 0 for PASS, WARN or help, 1 for a FAIL verdict or
 * a malformed variable, and 2 for bad flags, an unreadable key file or a JSON report that could
 * not be encoded or written.
 */
#include <chrono>
#include <string>
#include <tuple>

#include "cmd/agent/doctor/doctor.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/flag/flag.hpp"

namespace pellomar::agent::doctor {

namespace {

using platform::flag::FlagSet;

Status writeAll(platform::io::Writer& w, std::string_view text) { return w.write(text); }

}  // namespace

// A null deps selects the default probes. A given one replaces them as a whole, and then
// --last-backup-bytes has no effect, since only the defaults receive it; the disk path still
// reaches the checks directly.
int runAgentDoctorCLI(const std::vector<std::string>& args, platform::io::Writer& out, platform::io::Writer& err,
                      const dbclient::ToolEnvironment& tools, const doctorDeps* deps) {
  const platform::base::EnvLookup env = tools.lookup();
  // Every field at its zero value but Upload; WAL archiving and PITR
  // restore stay off.
  link::Config cfg{};
  cfg.APIKey.clear();
  cfg.ServerURL.clear();
  cfg.HeartbeatInterval = Duration::zero();
  cfg.BackupInterval = Duration::zero();
  cfg.Upload = true;

  // Reports a value that failed to parse and returns false. The || chain below stops at the first
  // failure, so one run prints one such error.
  auto fromEnv = [&](auto value) -> bool {
    if (value.ok()) return true;
    (void)writeAll(err, value.error().message() + "\n");
    return false;
  };
  auto heartbeat = link::envDuration(env, "PELLOMAR_HEARTBEAT_INTERVAL", platform::base::seconds(60));
  auto backup = link::envDuration(env, "PELLOMAR_BACKUP_INTERVAL", platform::base::kHour);
  auto chunkMin = link::envInt(env, "PELLOMAR_DEDUP_CHUNK_MIN_SIZE", 65536);
  auto chunkAvg = link::envInt(env, "PELLOMAR_DEDUP_CHUNK_AVG_SIZE", 262144);
  auto chunkMax = link::envInt(env, "PELLOMAR_DEDUP_CHUNK_MAX_SIZE", 1048576);
  auto workers = link::envInt(env, "PELLOMAR_DEDUP_UPLOAD_WORKERS", 4);
  if (!fromEnv(heartbeat) || !fromEnv(backup) || !fromEnv(chunkMin) || !fromEnv(chunkAvg) || !fromEnv(chunkMax) ||
      !fromEnv(workers)) {
    return 1;
  }
  // The dedup settings come from the environment alone; no flag is defined for them here. The
  // values are dereferenced only after the chain above has proved them ok.
  cfg.Dedup = link::envBool(env, "PELLOMAR_DEDUP", false);
  cfg.DedupChunkMinSize = *chunkMin;
  cfg.DedupChunkAvgSize = *chunkAvg;
  cfg.DedupChunkMaxSize = *chunkMax;
  cfg.DedupUploadWorkers = *workers;

  bool json = false;
  std::string diskPath;
  int64_t lastBackupBytes = 0;
  FlagSet flags("agent doctor");
  flags.bool_var("json", &json, false, "Emit JSON instead of text");
  flags.string_var("disk-path", &diskPath, link::envText(env, "TMPDIR", "/tmp"),
                   "Path whose free disk space should be checked");
  flags.int64_var("last-backup-bytes", &lastBackupBytes, envInt64(env, "PELLOMAR_LAST_BACKUP_BYTES", 0),
                  "Last backup volume in bytes; 0 means auto-detect");
  // define_value is given no default, so the variable's value is put into the field before the
  // flag is registered on it. The encryption key follows the same order.
  cfg.APIKey = link::envText(env, "PELLOMAR_API_KEY", "");
  flags.define_value("api-key", std::make_unique<link::secretFlagValue>(&cfg.APIKey),
                     "Agent API key (visible in ps/proc cmdline when passed as a flag; prefer --api-key-file or "
                     "PELLOMAR_API_KEY env)");
  // The files the daemon prefers for its secrets: the doctor checks the
  // agent as it runs, so it reads them the same way.
  std::string apiKeyFile, encryptionKeyFile;
  flags.string_var("api-key-file", &apiKeyFile, link::envText(env, "PELLOMAR_API_KEY_FILE", ""),
                   "Path to a file containing the API key; preferred over --api-key");
  flags.string_var("server", &cfg.ServerURL, link::envText(env, "PELLOMAR_SERVER", link::kDefaultServerURL),
                   "Server URL");
  cfg.EncryptionKey = link::envText(env, "PELLOMAR_ENCRYPTION_KEY", "");
  flags.define_value("encryption-key", std::make_unique<link::secretFlagValue>(&cfg.EncryptionKey),
                     "Hex-encoded 256-bit key for E2E encryption (visible in ps/proc cmdline when passed as a "
                     "flag; prefer --encryption-key-file or PELLOMAR_ENCRYPTION_KEY env)");
  flags.string_var("encryption-key-file", &encryptionKeyFile, link::envText(env, "PELLOMAR_ENCRYPTION_KEY_FILE", ""),
                   "Path to a file containing the hex-encoded encryption key; preferred over --encryption-key");
  flags.bool_var("upload", &cfg.Upload, true, "Whether backups are uploaded to the console's storage target");
  flags.duration_var("heartbeat-interval", &cfg.HeartbeatInterval, *heartbeat, "Agent heartbeat interval");
  flags.duration_var("backup-interval", &cfg.BackupInterval, *backup, "Backup interval");

  auto parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    (void)writeAll(err, flags.usage());
    return 0;
  }
  if (parsed.outcome != FlagSet::Outcome::Ok) {
    (void)writeAll(err, parsed.error + "\n" + flags.usage());
    return 2;
  }
  // As the daemon does: a key file wins over the key itself.
  for (auto [file, field, flag] : {std::tuple{&apiKeyFile, &cfg.APIKey, "api-key"},
                                   std::tuple{&encryptionKeyFile, &cfg.EncryptionKey, "encryption-key"}}) {
    // Without a key file the key stays as parsed. The warning is limited to a key given as a flag;
    // one that came from the environment draws none.
    if (file->empty()) {
      if (link::flagWasSet(flags, flag)) {
        log::line(std::string_view(flag) == "api-key" ? link::kAPIKeyCommandLineWarning
                                                      : link::kEncryptionKeyCommandLineWarning);
      }
      continue;
    }
    auto k = link::readSecretFile(*file);
    if (!k.ok()) {
      (void)writeAll(err, strf("read --%s-file: %v\n", flag, k.error()));
      return 2;
    }
    *field = std::move(k).value();
  }

  // Built after parsing, because it takes the final disk path and backup size.
  const doctorDeps defaults = defaultDoctorDeps(tools, lastBackupBytes, diskPath);
  const doctorDeps& use = deps ? *deps : defaults;
  doctorHost host{tools, [] { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }};
  // One deadline covers the whole run: the checks that take ctx share this budget rather than each
  // getting its own.
  auto [ctx, cancel] = Context::background().with_timeout(kDoctorBudget);
  const doctorReport report = runAgentDoctor(ctx, diskPath, cfg, use, host);
  cancel.cancel();

  if (json) {
    auto encoded = doctorJSON(report);
    // Encoding is tested first, so *encoded is read only when it holds a value. A failed write
    // gets a fixed text, since encoded has no error to quote then.
    if (!encoded.ok() || !out.write(*encoded).ok()) {
      const std::string why = encoded.ok() ? "write failed" : encoded.error().message();
      (void)writeAll(err, strf("doctor: encode report: %s\n", why));
      return 2;
    }
  } else {
    (void)out.write(doctorText(report));
  }
  // WARN still exits with 0; only an overall FAIL gives 1.
  return report.Overall == kFail ? 1 : 0;
}

}  // namespace pellomar::agent::doctor
