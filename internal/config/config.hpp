// Config: the console's configuration, read once from the environment when
// `serve` starts and never changed afterwards (so it is read without locks).
//
// Load cannot fail: a missing value falls back to its default, and so does
// a malformed one, except for the HTTP server's bounds: a wrong bound must
// not pass unnoticed as another one, so its problem is listed in Errors and
// serve refuses to start. The field names are the ones operators see in the
// documentation of the environment variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/time.hpp"

namespace pellomar::config {

struct KMSConfig {
  std::string Provider;    // KMS_PROVIDER, trimmed and lower-cased
  std::string Endpoint;    // KMS_ENDPOINT, trimmed
  std::string KeyID;       // KMS_KEY_ID, trimmed
  std::string KeyVersion;  // not read from the environment
  // PELLOMAR_KMS_KEY_DIR, trimmed: the directory local master-key files
  // must lie below; empty: the directory of CONFIG_PATH.
  std::string KeyDir;
};

struct Config {
  // Where serve finds its database and listens, and the environment file
  // whose directory holds the key files.
  std::string DatabaseURL;
  std::string ListenAddr = "127.0.0.1:8080";
  std::string ConfigPath = "/etc/pellomar-console/console.env";
  // The console's log files, which the support bundle takes (LOG_DIR).
  std::string LogDir = "/var/log/pellomar-console";
  // Where upgrade writes its pre-upgrade dump.
  std::string UpgradeDumpDir = "/var/backups/pellomar-console";
  bool AirGap = false;
  // The outbound allowlist in air-gap mode (PELLOMAR_AIRGAP_ALLOW) and the
  // link-local exemptions outside it (PELLOMAR_EGRESS_ALLOW): host names,
  // "*.domain", addresses and ranges, each with an optional port.
  std::vector<std::string> AirGapAllow;
  std::vector<std::string> EgressAllow;
  bool InsecureCookies = false;
  std::string PublicURL;
  std::string StorageBasePath;
  std::string AgentDistDir;
  bool RetentionPruneEnabled = true;
  Duration RetentionPruneInterval = std::chrono::hours(1);
  Duration SessionTTL = std::chrono::hours(72);
  // The delay of the automatic drill scheduler's first cycle
  // (AUTO_DRILL_FIRST_DELAY, 1s to 30m).
  Duration AutoDrillFirstDelay = std::chrono::minutes(5);
  // When the alert worker makes its first pass after the start
  // (ALERT_WORKER_FIRST_DELAY) and how often it passes afterwards
  // (ALERT_WORKER_INTERVAL, at least 10s).
  Duration AlertWorkerFirstDelay = std::chrono::seconds(60);
  Duration AlertWorkerInterval = std::chrono::seconds(120);
  KMSConfig KMS;
  Duration AuditAnchorInterval = std::chrono::hours(1);
  std::string AuditAnchorTSAURL;
  std::string AuditAnchorTSACAFile;  // CA certificates that time-stamp tokens must chain to
  std::string AuditAnchorKeyFile;
  std::string UpgradeSigningKeyFile;
  bool HAEnabled = false;
  std::string HANodeID;
  int64_t HALockKey = 0;
  Duration HAPollInterval = std::chrono::seconds(2);
  Duration HALeaseTTL = std::chrono::seconds(15);
  std::string HAReadyMode = "leader";
  // The proxies allowed to name the client ("10.0.0.0/8, ::1"); unset or
  // empty gives the loopback addresses, blanks only no proxy at all.
  std::string TrustedProxies = "127.0.0.1, ::1";
  // Client networks exempt from the sign-in rate limit (default none).
  std::string LoginIPAllowlist;
  // The file systems the host pages report, ":"-separated (default "/").
  std::string SysinfoPaths;
  // Connections one client address may hold open at once (0: no bound).
  // Loopback and the trusted proxies are exempt.
  size_t HTTPMaxConnsPerIP = 256;

  // The credentials of the demonstration data set (seed-demo): the demo
  // tenant's installation key and the two demo accounts' passwords
  // (PELLOMAR_DEMO_INSTALLATION_KEY, PELLOMAR_DEMO_OWNER_PASSWORD,
  // PELLOMAR_DEMO_AUDITOR_PASSWORD). Never printed or logged.
  std::string DemoInstallationKey;
  std::string DemoOwnerPassword;
  std::string DemoAuditorPassword;

  // The settings whose value was refused, one message each
  // ("HTTP_MAX_CONNS_PER_IP: ..."); empty when all were usable.
  std::vector<std::string> Errors;
};

// Looks a variable up; unset and empty are the same.
using Getenv = std::function<std::string(std::string_view)>;

Getenv process_env();

Config Load();
Config Load(const Getenv& env, const std::function<std::string()>& hostname);

// The individual rules, exposed for the few variables read elsewhere.
bool envBool(const std::string& value);
bool envBoolDefaultTrue(const std::string& value);
Duration envDuration(const std::string& value, Duration fallback);
Duration envHours(const std::string& value, Duration fallback);
int64_t envInt64(const std::string& value, int64_t fallback);
// Split at commas, parts trimmed, empty and repeated parts dropped, order
// kept.
std::vector<std::string> envList(const std::string& value);
Duration envAnchorInterval(const std::string& value);

// The machine's host name, "" when it cannot be read.
std::string host_name();

}  // namespace pellomar::config
