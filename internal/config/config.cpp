/*
 * Builds the console's Config from environment variables. Load asks a Getenv for one name after
 * another and passes most values that are not plain texts through the env* rules, which answer
 * malformed input with a fallback and no message. Four settings are parsed in Load itself, two
 * first delays, one interval and the connection bound; a refused value there keeps the field's
 * initial value and adds a line to Errors. The rules differ in whether they trim blanks, so the
 * rule chosen decides if a padded value counts.
 */
#include "internal/config/config.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::config {

namespace text = platform::text;

namespace {

// More than any server holds open: beyond it a value is a typing error.
constexpr uint64_t kMaxConnsPerIP = 1000000;

}  // namespace

Getenv process_env() {
  return [](std::string_view name) {
    // The name is copied because getenv needs a terminated text, which a string_view does not
    // promise.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

std::string host_name() {
  // Zeroed and one byte longer than the length passed below, so that even a name cut off without a
  // terminator ends in a zero.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool envBool(const std::string& value) {
  const std::string v = text::ascii_lower(text::trim_space(value));
  return v == "1" || v == "true" || v == "yes";
}

bool envBoolDefaultTrue(const std::string& value) {
  const std::string v = text::ascii_lower(text::trim_space(value));
  if (v.empty()) return true;
  // Only these three words switch the setting off; "off" or a typing error leaves it on.
  return !(v == "0" || v == "false" || v == "no");
}

// The value is parsed untrimmed, so " 2h" gives the fallback, as do zero and negative durations.
Duration envDuration(const std::string& value, Duration fallback) {
  if (value.empty()) return fallback;
  auto d = text::parse_duration(value);
  if (!d.ok() || d->count() <= 0) return fallback;
  return *d;
}

Duration envHours(const std::string& value, Duration fallback) {
  if (value.empty()) return fallback;
  auto n = text::parse_int64(text::trim_space(value));
  if (!n.ok() || *n <= 0) return fallback;
  // Capped at 720 hours before the conversion, which also keeps a huge count from overflowing
  // Duration's finer unit.
  return std::chrono::hours(std::min<int64_t>(*n, 720));
}

// Zero and negative numbers are valid here, unlike in the duration rules; only text that does not
// parse as an int64 gives the fallback.
int64_t envInt64(const std::string& value, int64_t fallback) {
  const std::string v(text::trim_space(value));
  if (v.empty()) return fallback;
  auto n = text::parse_int64(v);
  return n.ok() ? *n : fallback;
}

std::vector<std::string> envList(const std::string& value) {
  std::vector<std::string> out;
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    // Without a further comma the count is npos, so substr takes the whole rest as the last part.
    const std::string part(text::trim_space(rest.substr(0, comma)));
    if (!part.empty() && std::find(out.begin(), out.end(), part) == out.end()) out.push_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Duration envAnchorInterval(const std::string& value) {
  const std::string v = text::ascii_lower(text::trim_space(value));
  // Caught before envDuration, which would turn a zero into the one-hour fallback. "0s" is not
  // caught here and so does give one hour.
  if (v == "0" || v == "off") return Duration(0);
  return envDuration(value, std::chrono::hours(1));
}

Config Load() { return Load(process_env(), host_name); }

Config Load(const Getenv& env, const std::function<std::string()>& hostname) {
  Config c;
  c.DatabaseURL = env("DATABASE_URL");
  // Settings guarded by such an if keep the initial value of their Config field when the variable
  // is unset or empty.
  if (auto v = env("LISTEN_ADDR"); !v.empty()) c.ListenAddr = v;
  if (auto v = env("CONFIG_PATH"); !v.empty()) c.ConfigPath = v;
  if (auto v = env("UPGRADE_DUMP_DIR"); !v.empty()) c.UpgradeDumpDir = v;
  if (auto v = env("LOG_DIR"); !v.empty()) c.LogDir = v;
  c.AirGap = envBool(env("PELLOMAR_AIRGAP"));
  c.AirGapAllow = envList(env("PELLOMAR_AIRGAP_ALLOW"));
  c.EgressAllow = envList(env("PELLOMAR_EGRESS_ALLOW"));
  c.InsecureCookies = envBool(env("PELLOMAR_INSECURE_COOKIES"));
  // Taken with its blanks; the loop then removes every trailing slash, so a value ending in "//"
  // loses both.
  c.PublicURL = env("PELLOMAR_PUBLIC_URL");
  while (!c.PublicURL.empty() && c.PublicURL.back() == '/') c.PublicURL.pop_back();
  c.StorageBasePath = env("STORAGE_BASE_PATH");
  c.AgentDistDir = env("PELLOMAR_AGENT_DIST_DIR");
  c.RetentionPruneEnabled = envBoolDefaultTrue(env("RETENTION_PRUNE_ENABLED"));
  c.RetentionPruneInterval = envDuration(env("RETENTION_PRUNE_INTERVAL"), std::chrono::hours(1));
  c.SessionTTL = envHours(env("SESSION_TTL_HOURS"), std::chrono::hours(72));
  if (auto v = env("AUTO_DRILL_FIRST_DELAY"); !v.empty()) {
    auto d = text::parse_duration(text::trim_space(v));
    // Both bounds are accepted: 1s and 30m pass, 999ms and 31m are refused.
    if (d.ok() && *d >= std::chrono::seconds(1) && *d <= std::chrono::minutes(30)) {
      c.AutoDrillFirstDelay = *d;
    } else {
      c.Errors.push_back("AUTO_DRILL_FIRST_DELAY muss zwischen 1s und 30m liegen");
    }
  }
  if (auto v = env("ALERT_WORKER_FIRST_DELAY"); !v.empty()) {
    auto d = text::parse_duration(text::trim_space(v));
    // Zero is allowed, which envDuration would have replaced by its fallback.
    if (d.ok() && *d >= Duration::zero()) {
      c.AlertWorkerFirstDelay = *d;
    } else {
      c.Errors.push_back("ALERT_WORKER_FIRST_DELAY must be a duration of 0s or more");
    }
  }
  if (auto v = env("ALERT_WORKER_INTERVAL"); !v.empty()) {
    // A shorter interval would let passes run back to back against the
    // database; the refusal names the bound whatever was wrong.
    auto d = text::parse_duration(text::trim_space(v));
    if (d.ok() && *d >= std::chrono::seconds(10)) {
      c.AlertWorkerInterval = *d;
    } else {
      c.Errors.push_back("ALERT_WORKER_INTERVAL must be at least 10s");
    }
  }
  // Only the provider is lower-cased; the other KMS texts keep their case.
  c.KMS.Provider = text::ascii_lower(text::trim_space(env("KMS_PROVIDER")));
  c.KMS.Endpoint = std::string(text::trim_space(env("KMS_ENDPOINT")));
  c.KMS.KeyID = std::string(text::trim_space(env("KMS_KEY_ID")));
  c.KMS.KeyDir = std::string(text::trim_space(env("PELLOMAR_KMS_KEY_DIR")));
  c.AuditAnchorInterval = envAnchorInterval(env("AUDIT_ANCHOR_INTERVAL"));
  c.AuditAnchorTSAURL = std::string(text::trim_space(env("AUDIT_ANCHOR_TSA_URL")));
  c.AuditAnchorTSACAFile = std::string(text::trim_space(env("AUDIT_ANCHOR_TSA_CA_FILE")));
  c.AuditAnchorKeyFile = std::string(text::trim_space(env("AUDIT_ANCHOR_KEY_FILE")));
  c.UpgradeSigningKeyFile = std::string(text::trim_space(env("PELLOMAR_UPGRADE_SIGNING_KEY_FILE")));
  c.HAEnabled = envBool(env("PELLOMAR_HA_ENABLED"));
  c.HANodeID = env("PELLOMAR_HA_NODE_ID");
  // The host name is asked for only when no ID is set, and the fixed text follows if that is empty
  // too, so the ID is never empty.
  if (c.HANodeID.empty()) c.HANodeID = hostname();
  if (c.HANodeID.empty()) c.HANodeID = "node-unknown";
  c.HALockKey = envInt64(env("PELLOMAR_HA_LOCK_KEY"), 0);
  c.HAPollInterval = envDuration(env("PELLOMAR_HA_POLL_INTERVAL"), std::chrono::seconds(2));
  c.HALeaseTTL = envDuration(env("PELLOMAR_HA_LEASE_TTL"), std::chrono::seconds(15));
  c.HAReadyMode = env("PELLOMAR_HA_READY_MODE");
  if (c.HAReadyMode.empty()) c.HAReadyMode = "leader";
  if (auto v = env("PELLOMAR_TRUSTED_PROXIES"); !v.empty()) c.TrustedProxies = v;
  c.LoginIPAllowlist = env("PELLOMAR_LOGIN_IP_ALLOWLIST");
  c.SysinfoPaths = env("PELLOMAR_SYSINFO_PATHS");
  c.DemoInstallationKey = env("PELLOMAR_DEMO_INSTALLATION_KEY");
  c.DemoOwnerPassword = env("PELLOMAR_DEMO_OWNER_PASSWORD");
  c.DemoAuditorPassword = env("PELLOMAR_DEMO_AUDITOR_PASSWORD");
  if (auto v = env("HTTP_MAX_CONNS_PER_IP"); !v.empty()) {
    // The unsigned parse refuses "-1" instead of wrapping it to a huge bound, and the limit is
    // checked before the cast to size_t.
    if (auto n = text::parse_uint64(text::trim_space(v)); n.ok() && *n <= kMaxConnsPerIP) {
      c.HTTPMaxConnsPerIP = static_cast<size_t>(*n);
    } else {
      // The message quotes the value untrimmed, so stray blanks stay visible to the operator.
      c.Errors.push_back(
          strf("HTTP_MAX_CONNS_PER_IP: %q is not a number of connections from 0 (no bound) to %d", v, kMaxConnsPerIP));
    }
  }
  return c;
}

}  // namespace pellomar::config
