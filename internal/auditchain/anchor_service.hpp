// AnchorService: the anchors at work inside the console. It owns the
// process's anchor Signer (loaded or created on first use), names the keys
// verification trusts, fetches RFC 3161 time stamps from the configured
// time-stamp authority, runs the background worker that anchors every
// tenant's chain head at a fixed interval, and holds the logic of the manual
// anchor action, the anchors' JSON view and the anchor rows of the
// audit-export page.
//
// The console's Server keeps one AnchorService for the life of the process;
// its handlers resolve the session and the guards and then call in here.
//
// Thread safety: every method may be called from any thread at once. The
// key mutex is held across loading or creating the key file, so one process
// creates at most one key file; the cached Signer is immutable. The worker
// runs on a thread of its own until its context ends or the service is
// destroyed (the destructor stops and joins it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/auditchain/anchor.hpp"
#include "internal/auditchain/chain.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::auditchain {

namespace http = platform::http;

// The anchor settings of the console's configuration.
struct AnchorSettings {
  Duration Interval{};    // AUDIT_ANCHOR_INTERVAL; zero or less: no worker
  std::string TSAURL;     // AUDIT_ANCHOR_TSA_URL; empty: no time stamps
  std::string KeyFile;    // AUDIT_ANCHOR_KEY_FILE; empty: ConfigDir/audit-anchor.key
  std::string ConfigDir;  // directory of CONFIG_PATH
  std::string TSACAFile;  // AUDIT_ANCHOR_TSA_CA_FILE; empty: the system trust store
};

// The outbound egress guard as the time-stamp call needs it. With `enabled`
// false (or no guard at all) every host is allowed by name; `guard`, when
// set, still checks every connection.
struct EgressPolicy {
  bool enabled = false;
  // Whether the host (with ":port" when the URL has one) may be called.
  std::function<bool(std::string_view host)> allow;
  // Checked by the HTTP client at each new connection.
  http::OutboundGuard guard;
};

// One anchor as the audit-export page shows it.
struct auditExportAnchorRow {
  int64_t ID = 0;
  int64_t HeadID = 0;
  std::string HeadHash;
  int64_t EntryCount = 0;
  std::string AnchoredAt;  // "02.01.2024 03:04:05", local time zone
  std::string KeyID;
  std::string Source;
  std::string TSAStatus;
  std::string TSALabel;
  std::string TSATone;
  std::string TSAError;
};

struct AnchorRows {
  std::vector<auditExportAnchorRow> rows;  // newest first
  int64_t total = 0;                       // all of the tenant's anchors
};

// A JSON answer: status and the encoded document (for writeJSON).
struct JSONAnswer {
  int status = 200;
  std::string body;
};

// The anchor key file of a node: `key_file` when set, else "audit-anchor.key"
// in `config_dir` (the working directory when that is empty).
std::string anchorKeyPathFor(const std::string& key_file, const std::string& config_dir);

class AnchorService {
 public:
  AnchorService(pg::Pool pool, AnchorSettings settings, const Clock& clock = real_clock(), EgressPolicy egress = {},
                std::function<bool()> is_leader = {});
  ~AnchorService();
  AnchorService(const AnchorService&) = delete;
  AnchorService& operator=(const AnchorService&) = delete;

  const AnchorSettings& settings() const { return settings_; }

  // The key file: anchorKeyPathFor(KeyFile, ConfigDir).
  std::string anchorKeyPath() const;
  // The process's signer, loading or creating the key file on first use; a
  // failure is not cached, so the next call tries again.
  Result<Signer> anchorSignerCreate();
  // Every key of the keyring plus this node's current key (when its file
  // can be read; it is not created here).
  Result<std::vector<PublicKey>> anchorTrustedKeys(const Context& ctx);
  // This node's key id, "" while there is no key file.
  std::string anchorKeyID();

  // One anchor of the tenant now; source "scheduled" or "manual". Errors:
  // "anchor key: ..." (also when the key cannot be entered in the
  // keyring), ErrNothingToAnchor, ErrChainBroken, database errors.
  Result<Anchor> createAuditAnchor(const Context& ctx, std::string_view source, const UUID& tenant);
  // The time stamp of a digest from the configured TSA: "ok" only for a
  // token that verified; "failed" with the reason otherwise (an unverified
  // token is kept for examination); "skipped_airgap" when the egress guard
  // refuses the host.
  StampResult anchorStamper(const Context& ctx, const Digest32& digest);

  // Starts the worker (first pass 90 s after start, then at every multiple
  // of the interval after start) or logs that it is disabled; returns at
  // once. Called once.
  void StartAuditAnchorWorker(Context ctx);
  // One pass over all tenants (nothing on an HA standby).
  void runAuditAnchors(const Context& ctx);

  // Chain, then signatures against the trusted keys, then anchors against
  // the chain. A break is a value; a failure to read is an error. Checked is
  // the number of entries the chain check walked.
  struct ChainVerification {
    std::optional<auditchain::Break> FirstBreak;
    int64_t Checked = 0;
  };
  Result<ChainVerification> verifyAuditChainForTenant(const Context& ctx, const UUID& tenant);

  // The newest `limit` anchors for the audit-export page.
  AnchorRows auditAnchorRows(const Context& ctx, int64_t limit, const UUID& tenant);

  // GET /admin/audit-export/anchors.json for the session's tenant.
  JSONAnswer anchorsJSON(const Context& ctx, const UUID& tenant);

  // POST /admin/audit-export/anchors/create after the form and CSRF checks:
  // anchors now, records "audit_export.anchor.created" for `actor` on
  // success, and returns the redirect target (status 303).
  std::string manualAnchor(const Context& ctx, const UUID& tenant, const UUID& actor, std::string_view ip);

 private:
  pg::Pool pool_;
  AnchorSettings settings_;
  const Clock& clock_;
  EgressPolicy egress_;
  std::function<bool()> is_leader_;
  std::unique_ptr<http::Client> client_;

  std::mutex key_mu_;
  std::optional<Signer> signer_;
  std::atomic<bool> key_registered_{false};

  Canceler stop_;
  std::jthread worker_;
};

// The page's label and tone of a TSA status.
std::pair<std::string, std::string> tsaLabel(std::string_view status);

}  // namespace pellomar::auditchain
