// Anchors: signed records of a tenant's chain head in the append-only table
// `audit_chain_anchors`. The chain alone cannot reveal that its newest
// entries were removed or the whole log rolled back; an anchor that no
// longer finds its head, finds it with another hash or at another position
// proves it.
//
// An anchor is signed with the console's Ed25519 key, which lives in a key
// file outside the database (64 hex digits of seed and a line feed, mode
// 0600). Every key that has signed is recorded in the keyring table
// `audit_anchor_keys`, and verification trusts the whole keyring, so a
// replaced key file or a failover to a node with a key of its own never
// turns genuine anchors into unknown ones.
//
// A Signer is immutable once made and may be used by any number of threads.
// The verification functions are pure. CreateAnchor takes no lock: two
// concurrent calls for one tenant may both anchor the same head, and both
// anchors verify.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/auditchain/chain.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::auditchain {

inline constexpr Sentinel ErrNothingToAnchor{"auditchain: nichts zu verankern", Code::FailedPrecondition};
inline constexpr Sentinel ErrChainBroken{"auditchain: Kette gebrochen, kein Anker gesetzt", Code::FailedPrecondition};

using Digest32 = platform::crypto::Digest;
using PublicKey = std::array<uint8_t, 32>;

struct Anchor {
  int64_t ID = 0;
  UUID TenantID;
  int64_t HeadID = 0;
  std::string HeadHash;
  int64_t EntryCount = 0;
  TimePoint AnchoredAt{};  // whole microseconds
  std::string KeyID;
  std::string Signature;  // 128 lowercase hex digits
  std::string TSAURL;
  std::string TSAToken;  // DER bytes; empty without a token
  std::string TSAStatus = "none";
  std::string TSAError;
  std::string Source;

  // "pellomar-audit-anchor-v1|tenant|head id|head hash|count|anchored at".
  std::string Payload() const;
  // SHA-256 of Payload(): what a time stamp is requested for.
  Digest32 Digest() const;
};

// First 8 bytes of SHA-256 of the public key, as 16 lowercase hex digits.
std::string KeyID(const PublicKey& pub);

class Signer {
 public:
  PublicKey Public() const;
  std::string KeyID() const;
  // Sets KeyID and Signature (Ed25519 over Payload()).
  void Sign(Anchor& a) const;
  // The raw 64-byte Ed25519 signature of `message`.
  std::string SignBytes(std::string_view message) const;

  struct Impl;

 private:
  friend Result<Signer> signer_from_seed(const uint8_t* seed);
  explicit Signer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Reads an existing key file (never creates one). A read error comes back
// as "open <path>: <reason>"; content that is not 64 hex digits after
// trimming white space gives "anchor key <path>: ungueltiges Format".
Result<Signer> LoadSigner(const std::string& path);
// As LoadSigner; a missing file is created with a fresh random seed. The
// file is written under a temporary name in the same directory, fsynced and
// linked into place, so a crash never leaves a partial key file and of two
// concurrent creators the loser loads the winner's key. The directory is
// never created.
Result<Signer> LoadOrCreateSigner(const std::string& path);

// True when `signature` (raw bytes) is a valid Ed25519 signature of
// `message` by `pub`.
bool VerifyEd25519(const PublicKey& pub, std::string_view message, std::string_view signature);

// The tenant's anchors in ascending id. ListAnchorsOn reads them on a
// connection the caller holds (inside its snapshot).
Result<std::vector<Anchor>> ListAnchors(const Context& ctx, pg::Pool& pool, const UUID& tenant);
Result<std::vector<Anchor>> ListAnchorsOn(const Context& ctx, pg::Conn& conn, const UUID& tenant);

// What a time-stamp callback reports; every field is stored as given.
struct StampResult {
  std::string status;  // "ok", "failed", "skipped_airgap"
  std::string url;
  std::string token;
  std::string error;
};
using StampFn = std::function<StampResult(const Context&, const Digest32&)>;

// Anchors the tenant's current head at `now` (rounded to the microsecond).
// ErrNothingToAnchor for an empty chain or a head that the newest anchor
// already covers; ErrChainBroken when the chain or an existing anchor does
// not verify (nothing is stored then, and no TSA is asked). A failed time
// stamp never stops the anchor. `stamp` may be empty.
Result<Anchor> CreateAnchor(const Context& ctx, pg::Pool& pool, const Signer& signer, const StampFn& stamp,
                            std::string_view source, const UUID& tenant, TimePoint now);

// The first anchor whose key is not trusted ("anchor_key_unknown") or whose
// signature does not hold ("anchor_signature").
std::optional<Break> CheckSignatures(const std::vector<Anchor>& anchors, std::span<const PublicKey> trusted);

// Checks anchors against a chain fed entry by entry in ascending id:
// "anchor_head_missing", "anchor_head_hash", "anchor_count" for the first
// failing anchor in the anchors' order. The anchors must outlive it.
class AnchorVerifier {
 public:
  explicit AnchorVerifier(const std::vector<Anchor>& anchors);
  void add(const Entry& e);
  std::optional<Break> finish() const;

 private:
  const std::vector<Anchor>& anchors_;
  std::unordered_map<int64_t, std::vector<size_t>> by_head_;
  std::vector<std::optional<Break>> result_;
  std::vector<bool> found_;
  int64_t position_ = 0;
};

std::optional<Break> VerifyAnchors(const std::vector<Entry>& entries, const std::vector<Anchor>& anchors);

// One pass over a tenant's chain and anchors in one snapshot.
struct TenantCheck {
  int64_t entries = 0;                 // rows walked (all, when the chain holds)
  std::optional<Break> chain;          // VerifyChain's break
  std::vector<Anchor> anchors;         // ascending id
  std::optional<Break> anchors_break;  // VerifyAnchors' break (valid when the chain holds)
  int64_t head_id = 0;
  std::string head_hash;
};
Result<TenantCheck> CheckTenant(const Context& ctx, pg::Pool& pool, const UUID& tenant);

// The keyring: records `pub` as a key that signs anchors (idempotent), and
// reads every recorded key. Rows that do not hold a well-formed key are
// skipped.
Status RegisterAnchorKey(const Context& ctx, pg::Pool& pool, const PublicKey& pub);
Result<std::vector<PublicKey>> LoadAnchorKeyring(const Context& ctx, pg::Pool& pool);

}  // namespace pellomar::auditchain
