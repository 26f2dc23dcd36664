/*
 * Puts audit anchors into service: a periodic worker anchors each tenant's chain on the leader,
 * and further methods create, list and verify anchors on request. Scheduled and manual anchors
 * share createAuditAnchor, which obtains the key, records it in the keyring and passes
 * anchorStamper on as the optional time-stamp callback. The signer is cached under key_mu_ once
 * createAuditAnchor has needed it. Verification combines the findings of CheckTenant with a
 * signature check against the keyring plus the local key. Destruction cancels the worker and waits
 * for it.
 */
#include "internal/auditchain/anchor_service.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "internal/auditchain/record.hpp"
#include "internal/auditchain/timestamp.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/periodic.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::auditchain {

namespace {

constexpr std::string_view kKeyFileName = "audit-anchor.key";
constexpr Duration kFirstPassDelay = base::seconds(90);
constexpr Duration kTSADeadline = base::seconds(15);
// The context deadline of 15 seconds ends a stamp request before this client limit of 20 does.
constexpr Duration kTSAClientTimeout = base::seconds(20);
constexpr Duration kTSAConnectTimeout = base::seconds(15);
constexpr size_t kMaxTSAAnswer = 1 << 20;

constexpr std::string_view kAuditExportPage = "/admin/audit-export";

std::string display_time(TimePoint t) { return base::format_local(t, "%d.%m.%Y %H:%M:%S"); }

StampResult stamp_failed(const std::string& url, std::string why) {
  return StampResult{"failed", url, "", std::move(why)};
}

void write_anchor_json(platform::json::Writer& w, const Anchor& a) {
  w.begin_object();
  w.field("id", a.ID);
  w.field("head_id", a.HeadID);
  w.field("head_hash", a.HeadHash);
  w.field("entry_count", a.EntryCount);
  w.field("anchored_at", platform::text::format_rfc3339_nano(a.AnchoredAt));
  w.field("key_id", a.KeyID);
  w.field("signature", a.Signature);
  w.field("source", a.Source);
  // An absent URL, error or token is left out rather than written as an empty string. The token is
  // raw DER, so it travels as base64.
  if (!a.TSAURL.empty()) w.field("tsa_url", a.TSAURL);
  w.field("tsa_status", a.TSAStatus);
  if (!a.TSAError.empty()) w.field("tsa_error", a.TSAError);
  if (!a.TSAToken.empty()) w.field("tsa_token_base64", platform::text::base64_encode(a.TSAToken));
  w.end_object();
}

JSONAnswer json_error(int status, std::string_view code) {
  platform::json::Writer w;
  w.begin_object();
  w.field("error", code);
  w.end_object();
  return JSONAnswer{status, w.take()};
}

}  // namespace

std::pair<std::string, std::string> tsaLabel(std::string_view status) {
  if (status == "ok") return {"Zeitstempel", "success"};
  if (status == "failed") return {"Zeitstempel fehlgeschlagen", "danger"};
  if (status == "skipped_airgap") return {"Air-Gap: übersprungen", "neutral"};
  return {"ohne Zeitstempel", "neutral"};
}

AnchorService::AnchorService(pg::Pool pool, AnchorSettings settings, const Clock& clock, EgressPolicy egress,
                             std::function<bool()> is_leader)
    : pool_(std::move(pool)),
      settings_(std::move(settings)),
      clock_(clock),
      egress_(std::move(egress)),
      is_leader_(std::move(is_leader)) {
  http::ClientOptions opts;
  opts.timeout = kTSAClientTimeout;
  opts.connect_timeout = kTSAConnectTimeout;
  // The connection check holds in every mode, not only in air-gap mode.
  opts.guard = egress_.guard;
  client_ = std::make_unique<http::Client>(std::move(opts));
}

AnchorService::~AnchorService() {
  // Cancel comes first, or join would wait for a loop nobody has told to end. The join is needed
  // because the worker's callback uses this object.
  stop_.cancel();
  if (worker_.joinable()) worker_.join();
}

// An explicit key file wins over the directory. With neither set the result is ./audit-anchor.key;
// with the directory /srv/conf it is /srv/conf/audit-anchor.key. An empty directory is replaced
// first, so back() has a character to look at.
std::string anchorKeyPathFor(const std::string& key_file, const std::string& config_dir) {
  if (!key_file.empty()) return key_file;
  std::string dir = config_dir.empty() ? std::string(".") : config_dir;
  if (dir.back() != '/') dir += '/';
  return dir + std::string(kKeyFileName);
}

std::string AnchorService::anchorKeyPath() const { return anchorKeyPathFor(settings_.KeyFile, settings_.ConfigDir); }

// The lock is held across the file access, so concurrent first callers in this process load or
// create the key once. A failure is not cached, and the next call tries again.
Result<Signer> AnchorService::anchorSignerCreate() {
  std::lock_guard<std::mutex> lock(key_mu_);
  if (signer_) return *signer_;
  PLM_ASSIGN_OR_RETURN(Signer s, LoadOrCreateSigner(anchorKeyPath()));
  signer_ = s;
  return s;
}

// Uses LoadSigner, so verifying never creates a key. The local key is added when the keyring lacks
// it; a local file that cannot be loaded is ignored, because the keyring alone may suffice.
Result<std::vector<PublicKey>> AnchorService::anchorTrustedKeys(const Context& ctx) {
  std::optional<Signer> local;
  {
    std::lock_guard<std::mutex> lock(key_mu_);
    local = signer_;
  }
  if (!local) {
    auto loaded = LoadSigner(anchorKeyPath());
    if (loaded.ok()) local = *loaded;
  }
  PLM_ASSIGN_OR_RETURN(std::vector<PublicKey> keys, LoadAnchorKeyring(ctx, pool_));
  if (local) {
    const PublicKey pub = local->Public();
    if (std::find(keys.begin(), keys.end(), pub) == keys.end()) keys.push_back(pub);
  }
  return keys;
}

// Empty when no key can be loaded; asking for the id creates none.
std::string AnchorService::anchorKeyID() {
  {
    std::lock_guard<std::mutex> lock(key_mu_);
    if (signer_) return signer_->KeyID();
  }
  auto loaded = LoadSigner(anchorKeyPath());
  return loaded.ok() ? loaded->KeyID() : std::string();
}

Result<Anchor> AnchorService::createAuditAnchor(const Context& ctx, std::string_view source, const UUID& tenant) {
  auto signer = anchorSignerCreate();
  if (!signer.ok()) return base::errorf("anchor key: %w", signer.error());
  // The key enters the keyring before its first anchor, so no anchor ever
  // exists whose key another node could not find.
  if (!key_registered_.load()) {
    // Two threads may both get here before the flag is set; the insert ignores a key already
    // present, so that does no harm. The flag is set only after success, so a failed insert is
    // retried with the next anchor.
    if (Status st = RegisterAnchorKey(ctx, pool_, signer->Public()); !st.ok()) {
      return base::errorf("anchor key: keyring: %w", st.error());
    }
    key_registered_.store(true);
  }
  // Without a TSA URL the callback stays empty and the anchor keeps its status "none".
  StampFn stamp;
  if (!settings_.TSAURL.empty()) {
    stamp = [this](const Context& c, const Digest32& d) { return anchorStamper(c, d); };
  }
  return CreateAnchor(ctx, pool_, *signer, stamp, source, tenant, clock_.now());
}

// Reports each failure as a StampResult and not as an error, so that CreateAnchor stores the
// anchor either way.
StampResult AnchorService::anchorStamper(const Context& ctx, const Digest32& digest) {
  const std::string& url = settings_.TSAURL;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return stamp_failed(url, "TSA-URL ungueltig");
  if (egress_.enabled) {
    const std::string host(parsed->encoded_host_and_port());
    // In air-gap mode a missing allow function permits nothing. The host is passed with its port,
    // if the URL has one.
    if (!egress_.allow || !egress_.allow(host)) return StampResult{"skipped_airgap", url, "", ""};
  }

  uint8_t raw[8];
  if (!platform::crypto::system_random().fill(raw, sizeof raw).ok()) {
    return stamp_failed(url, "tsa: Zufallsquelle nicht verfuegbar");
  }
  uint64_t n = 0;
  for (uint8_t b : raw) n = n << 8 | b;
  // Dropping two bits keeps the nonce non-negative in int64_t: the largest n, 2^64 - 1, becomes
  // 2^62 - 1.
  const auto nonce = static_cast<int64_t>(n >> 2);
  auto request = BuildTimestampRequest(digest, nonce);
  if (!request.ok()) return stamp_failed(url, request.error().message());

  auto [tctx, cancel] = ctx.with_timeout(kTSADeadline);
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Content-Type", "application/timestamp-query");
  // Copied, not moved: the answer is checked against the same request further down.
  req.body = *request;
  auto resp = client_->send(tctx, req, kMaxTSAAnswer);
  if (!resp.ok()) return stamp_failed(url, resp.error().message());
  if (resp->status != 200) return stamp_failed(url, strf("TSA antwortet mit HTTP %d", resp->status));

  auto token = CheckTimestampResponse(resp->body, digest);
  if (!token.ok()) return stamp_failed(url, token.error().message());
  if (Status st = VerifyTimestampResponse(resp->body, *request, settings_.TSACAFile); !st.ok()) {
    // Kept for examination with standard tools, but never counted as a
    // time stamp.
    return StampResult{"failed", url, std::move(*token), st.error().message()};
  }
  return StampResult{"ok", url, std::move(*token), ""};
}

void AnchorService::StartAuditAnchorWorker(Context ctx) {
  if (settings_.Interval <= Duration::zero()) {
    log::printf("[audit-anchor] disabled (AUDIT_ANCHOR_INTERVAL=0)");
    return;
  }
  log::printf("[audit-anchor] enabled, interval=%s tsa=%t", base::duration_string(settings_.Interval),
              !settings_.TSAURL.empty());
  auto [wctx, cancel] = ctx.with_cancel();
  stop_ = cancel;
  base::PeriodicOptions opts;
  opts.first_delay = kFirstPassDelay;
  opts.interval = settings_.Interval;
  worker_ = base::start_periodic(wctx, clock_, opts, {}, [this](const Context& c) { runAuditAnchors(c); });
}

void AnchorService::runAuditAnchors(const Context& ctx) {
  // Asked anew on each pass, so a node that gains or loses the lead changes its behaviour at the
  // next one. Without the function the pass runs.
  if (is_leader_ && !is_leader_()) return;
  // The ids are collected in full before anchoring starts. An unreadable id gives up the whole
  // pass, whereas a tenant that fails below is only logged and the rest go on.
  std::vector<UUID> tenants;
  {
    auto rows = pool_.query(ctx, "SELECT id FROM tenants");
    if (!rows.ok()) {
      log::printf("[audit-anchor] list tenants: %v", rows.error());
      return;
    }
    for (const pg::Row row : *rows) {
      auto u = row.get<UUID>(0);
      if (!u.ok()) {
        log::printf("[audit-anchor] scan tenant: %v", u.error());
        return;
      }
      tenants.push_back(*u);
    }
  }
  for (const UUID& t : tenants) {
    auto a = createAuditAnchor(ctx, "scheduled", t);
    if (a.ok()) {
      log::printf("[audit-anchor] tenant=%s head=%d entries=%d tsa=%s", t.str(), a->HeadID, a->EntryCount,
                  a->TSAStatus);
    } else if (is(a.error(), ErrNothingToAnchor)) {
      // An idle tenant: nothing new since its last anchor.
    } else if (is(a.error(), ErrChainBroken)) {
      log::printf(
          "[audit-anchor] tenant=%s: Kette oder Anker gebrochen — kein neuer Anker, "
          "Audit-Export-Seite pruefen",
          t.str());
    } else {
      log::printf("[audit-anchor] tenant=%s: %v", t.str(), a.error());
    }
  }
}

Result<AnchorService::ChainVerification> AnchorService::verifyAuditChainForTenant(const Context& ctx,
                                                                                  const UUID& tenant) {
  PLM_ASSIGN_OR_RETURN(TenantCheck check, CheckTenant(ctx, pool_, tenant));
  ChainVerification v;
  v.Checked = check.entries;
  if (check.chain) {
    v.FirstBreak = check.chain;
    return v;
  }
  if (check.anchors.empty()) return v;
  PLM_ASSIGN_OR_RETURN(std::vector<PublicKey> keys, anchorTrustedKeys(ctx));
  // The order matters: a broken chain was reported above, as no anchor verdict exists then.
  // Signatures come next, because an anchor's head and count mean nothing until it is known to be
  // genuine; only then does the position check count.
  v.FirstBreak = CheckSignatures(check.anchors, keys);
  if (!v.FirstBreak) v.FirstBreak = check.anchors_break;
  return v;
}

AnchorRows AnchorService::auditAnchorRows(const Context& ctx, int64_t limit, const UUID& tenant) {
  AnchorRows out;
  auto anchors = ListAnchors(ctx, pool_, tenant);
  if (!anchors.ok()) {
    log::printf("[audit-anchor] list: %v", anchors.error());
    return out;
  }
  // The total covers all anchors, while rows stops at limit, newest first: with 12 anchors and a
  // limit of 5, total is 12 and rows holds the last five.
  out.total = static_cast<int64_t>(anchors->size());
  for (auto it = anchors->rbegin(); it != anchors->rend(); ++it) {
    if (static_cast<int64_t>(out.rows.size()) >= limit) break;
    auditExportAnchorRow r;
    r.ID = it->ID;
    r.HeadID = it->HeadID;
    r.HeadHash = it->HeadHash;
    r.EntryCount = it->EntryCount;
    r.AnchoredAt = display_time(it->AnchoredAt);
    r.KeyID = it->KeyID;
    r.Source = it->Source;
    r.TSAStatus = it->TSAStatus;
    std::tie(r.TSALabel, r.TSATone) = tsaLabel(it->TSAStatus);
    r.TSAError = it->TSAError;
    out.rows.push_back(std::move(r));
  }
  return out;
}

JSONAnswer AnchorService::anchorsJSON(const Context& ctx, const UUID& tenant) {
  auto anchors = ListAnchors(ctx, pool_, tenant);
  if (!anchors.ok()) return json_error(500, "anchors_unavailable");
  auto verified = verifyAuditChainForTenant(ctx, tenant);
  // Status 500 means the check could not be carried out. A chain or anchor that fails the check is
  // a normal answer, 200 with "ok" false.
  if (!verified.ok()) return json_error(500, "verify_failed");
  const std::optional<Break>* brk = &verified->FirstBreak;

  platform::json::Writer w;
  w.begin_object();
  w.key("anchors");
  w.begin_array();
  for (auto it = anchors->rbegin(); it != anchors->rend(); ++it) write_anchor_json(w, *it);
  w.end_array();
  w.field("key_id", anchorKeyID());
  w.key("verify");
  w.begin_object();
  if (const auto& b = *brk) {
    w.field("entry_id", b->EntryID);
    w.field("expected", b->ExpectedHash);
    w.field("ok", false);
    w.field("reason", b->Reason);
    w.field("stored", b->StoredHash);
  } else {
    w.field("ok", true);
  }
  w.end_object();
  w.end_object();
  auto body = w.finish();
  if (!body.ok()) return json_error(500, "verify_failed");
  return JSONAnswer{200, std::move(*body)};
}

// Returns the page path with the outcome in its query string. Having nothing new to anchor counts
// as success there, but auditAdmin is called only when an anchor was created.
std::string AnchorService::manualAnchor(const Context& ctx, const UUID& tenant, const UUID& actor,
                                        std::string_view ip) {
  auto a = createAuditAnchor(ctx, "manual", tenant);
  if (!a.ok()) {
    if (is(a.error(), ErrNothingToAnchor)) return strf("%s?success=anchor_current", kAuditExportPage);
    if (is(a.error(), ErrChainBroken)) return strf("%s?error=anchor_chain_broken", kAuditExportPage);
    log::printf("[audit-anchor] manual: %v", a.error());
    return strf("%s?error=anchor_failed", kAuditExportPage);
  }
  nlohmann::json details = nlohmann::json::object();
  details["anchor_id"] = a->ID;
  details["head_id"] = a->HeadID;
  details["entry_count"] = a->EntryCount;
  details["tsa_status"] = a->TSAStatus;
  auditAdmin(pool_, tenant, actor, "audit_export.anchor.created", details, ip);
  return strf("%s?success=anchor_created", kAuditExportPage);
}

}  // namespace pellomar::auditchain
