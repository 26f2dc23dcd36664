/*
 * Signs the head of a tenant's audit chain with an Ed25519 key kept in a file, stores the result
 * as a database row and later checks such rows against the chain. LoadOrCreateSigner turns the hex
 * seed in the file into an immutable Signer. CreateAnchor first walks chain and anchors through
 * CheckTenant, then signs the payload, asks for the optional time stamp and inserts the row last.
 * Verification has two independent halves: CheckSignatures tests keys and signatures, while
 * AnchorVerifier tests head, hash and position as the entries stream past.
 */
#include "internal/auditchain/anchor.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::auditchain {

namespace {

// Part of the signed bytes. Verification rebuilds the payload with this prefix, so changing it
// makes each signature stored under the old text fail.
constexpr std::string_view kPayloadVersion = "pellomar-audit-anchor-v1";
// A key file is 65 bytes; anything far larger is not one.
constexpr size_t kMaxKeyFileBytes = 4096;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

using platform::base::errno_text;
using platform::crypto::wipe;

// Wipes a buffer that held key material when it goes out of scope.
struct Wipe {
  void* p;
  size_t n;
  ~Wipe() { wipe(p, n); }
};

std::string hex_of(const uint8_t* p, size_t n) {
  return platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(p), n));
}

struct ReadOutcome {
  bool missing = false;
  std::string data;
};

Result<ReadOutcome> read_small_file(const std::string& path) {
  ReadOutcome out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) {
      out.missing = true;
      return out;
    }
    return Error(strf("open %s: %s", path, errno_text(e)));
  }
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      wipe(out.data.data(), out.data.size());
      return Error(strf("read %s: %s", path, errno_text(e)));
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
    // A file over the cap is handed back cut off, not refused: with 1024-byte reads it ends at
    // 5120 bytes at most. parse_key_file then judges it by its trimmed length.
    if (out.data.size() > kMaxKeyFileBytes) break;
  }
  wipe(buf, sizeof buf);
  ::close(fd);
  return out;
}

// Names the path only, so no part of a malformed key file's content gets into an error text.
Error format_error(const std::string& path) { return Error(strf("anchor key %s: ungueltiges Format", path)); }

Result<Signer> parse_key_file(const std::string& path, std::string& content);

// Writes a new key file for `seed`. Returns false (and no error) when a file
// appeared at `path` meanwhile: the caller loads that one.
Result<bool> create_key_file(const std::string& path, const uint8_t* seed) {
  std::string content = hex_of(seed, 32);
  content.push_back('\n');
  // Armed only after the line feed is appended, since push_back may move the string to a new
  // buffer and the guard keeps the old pointer.
  Wipe wipe_content{content.data(), content.size()};
  // Never replaces an existing file, so of two creators exactly one wins
  // and nobody overwrites a key that may already have signed.
  Status st = platform::fs::create_file_atomic(path, content, 0600);
  if (st.ok()) return true;
  if (is(st.error(), platform::fs::ErrExist)) return false;
  return base::errorf("anchor key: %w", st.error());
}

// The argument order must match the column list in ListAnchorsOn. A NULL token becomes an empty
// string, the form in which Anchor expresses that there is none.
Status scan_anchor(const pg::Row& row, Anchor& a) {
  std::optional<pg::Bytes> token;
  PLM_TRY(row.scan(a.ID, a.TenantID, a.HeadID, a.HeadHash, a.EntryCount, a.AnchoredAt, a.KeyID, a.Signature, a.TSAURL,
                   token, a.TSAStatus, a.TSAError, a.Source));
  a.TSAToken = token ? std::move(token->data) : std::string();
  return Status();
}

// The signature covers the time, and PostgreSQL timestamps hold microseconds; finer digits would
// be lost in the table and the rebuilt payload could differ from the signed one.
TimePoint round_to_micro(TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  // Nearest microsecond, a half rounding up (towards later).
  int64_t us = ns / 1000;
  int64_t rem = ns % 1000;
  // Division truncates towards zero, so a time before the epoch is first brought to floor form.
  // For -1500 ns, us is -1 and rem -500; they become -2 and 500, and the half then rounds up to
  // -1.
  if (rem < 0) {
    rem += 1000;
    --us;
  }
  if (rem >= 500) ++us;
  return TimePoint(std::chrono::microseconds(us));
}

}  // namespace

struct Signer::Impl {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  PublicKey pub{};
  std::string key_id;
};

// Stands outside the unnamed namespace because Signer befriends this exact function, which gives
// it the private constructor. The seed must be 32 bytes; the public key and its id are derived
// once here.
Result<Signer> signer_from_seed(const uint8_t* seed) {
  auto impl = std::make_shared<Signer::Impl>();
  impl->key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
  if (!impl->key) return Error("anchor key: Ed25519 key could not be made");
  size_t len = impl->pub.size();
  if (EVP_PKEY_get_raw_public_key(impl->key.get(), impl->pub.data(), &len) != 1 || len != 32) {
    return Error("anchor key: Ed25519 public key could not be derived");
  }
  impl->key_id = KeyID(impl->pub);
  return Signer(std::move(impl));
}

namespace {

Result<Signer> parse_key_file(const std::string& path, std::string& content) {
  const std::string_view hex = platform::text::trim_space(content);
  if (hex.size() != 64) return format_error(path);
  auto seed = platform::text::hex_decode(hex);
  if (!seed.ok() || seed->size() != 32) return format_error(path);
  Wipe wipe_seed{seed->data(), seed->size()};
  return signer_from_seed(reinterpret_cast<const uint8_t*>(seed->data()));
}

}  // namespace

// ID, Source and the TSA fields stay out of the signed text: the row id and the stamp result do
// not exist yet when Sign runs. Any change to the order, separator or number format invalidates
// stored signatures.
std::string Anchor::Payload() const {
  std::string s;
  s.reserve(200);
  s += kPayloadVersion;
  s += '|';
  s += TenantID.str();
  s += '|';
  s += std::to_string(HeadID);
  s += '|';
  s += HeadHash;
  s += '|';
  s += std::to_string(EntryCount);
  s += '|';
  s += canonicalTime(AnchoredAt);
  return s;
}

Digest32 Anchor::Digest() const { return platform::crypto::sha256(Payload()); }

std::string KeyID(const PublicKey& pub) {
  const Digest32 d = platform::crypto::sha256(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  return hex_of(d.data(), 8);
}

PublicKey Signer::Public() const { return impl_->pub; }

std::string Signer::KeyID() const { return impl_->key_id; }

std::string Signer::SignBytes(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 in OpenSSL takes no separate digest and works in one shot, hence the null digest and
  // no update call. len goes in as the capacity and comes back as the bytes written.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    // Ed25519 signing of memory fails only when memory is exhausted; an
    // anchor with a wrong signature must never be stored instead.
    std::abort();
  }
  return sig;
}

void Signer::Sign(Anchor& a) const {
  a.KeyID = impl_->key_id;
  const std::string sig = SignBytes(a.Payload());
  a.Signature = platform::text::hex_encode(sig);
}

bool VerifyEd25519(const PublicKey& pub, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!key || !md) return false;
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // EVP_DigestVerify returns 0 for a bad signature and may return negative values for other
  // errors, so only exactly 1 is accepted.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<Signer> LoadSigner(const std::string& path) {
  PLM_ASSIGN_OR_RETURN(ReadOutcome r, read_small_file(path));
  Wipe wipe{r.data.data(), r.data.size()};
  if (r.missing) return Error(strf("open %s: %s", path, errno_text(ENOENT)));
  return parse_key_file(path, r.data);
}

Result<Signer> LoadOrCreateSigner(const std::string& path) {
  // A lost race (another creator linked its file first) loads the winner's
  // file; only a file that keeps vanishing again could loop, so the number
  // of rounds is bounded.
  for (int round = 0; round < 8; ++round) {
    // One round reads the file and, when it is missing, tries to create it. If another process
    // creates it in between, create_key_file returns false, the unused seed is wiped and the next
    // round reads the other file.
    PLM_ASSIGN_OR_RETURN(ReadOutcome r, read_small_file(path));
    Wipe wipe{r.data.data(), r.data.size()};
    if (!r.missing) return parse_key_file(path, r.data);
    uint8_t seed[32];
    Wipe wipe_seed{seed, sizeof seed};
    if (RAND_priv_bytes(seed, sizeof seed) != 1) return Error("anchor key: random source failed");
    PLM_ASSIGN_OR_RETURN(bool created, create_key_file(path, seed));
    if (created) return signer_from_seed(seed);
  }
  return Error(strf("anchor key %s: file keeps disappearing", path));
}

Result<std::vector<Anchor>> ListAnchorsOn(const Context& ctx, pg::Conn& conn, const UUID& tenant) {
  PLM_ASSIGN_OR_RETURN(pg::Rows rows,
                       conn.query(ctx,
                                  "SELECT id, tenant_id, head_id, head_hash, entry_count, anchored_at, key_id, "
                                  "signature, tsa_url, tsa_token, tsa_status, tsa_error, source "
                                  "FROM audit_chain_anchors WHERE tenant_id = $1 ORDER BY id ASC",
                                  tenant));
  std::vector<Anchor> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (const pg::Row row : rows) {
    Anchor a;
    PLM_TRY(scan_anchor(row, a));
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<Anchor>> ListAnchors(const Context& ctx, pg::Pool& pool, const UUID& tenant) {
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool.acquire(ctx));
  return ListAnchorsOn(ctx, *conn, tenant);
}

// Stops at the first bad anchor. With no trusted keys the first anchor already counts as unknown,
// and a signature that is not valid hex is treated like a wrong one.
std::optional<Break> CheckSignatures(const std::vector<Anchor>& anchors, std::span<const PublicKey> trusted) {
  std::unordered_map<std::string, PublicKey> keys;
  for (const PublicKey& k : trusted) keys.emplace(KeyID(k), k);
  for (const Anchor& a : anchors) {
    auto it = keys.find(a.KeyID);
    if (it == keys.end()) return Break{a.HeadID, "", "anchor_key_unknown", "", a.KeyID};
    auto sig = platform::text::hex_decode(a.Signature);
    if (!sig.ok() || !VerifyEd25519(it->second, a.Payload(), *sig)) {
      return Break{a.HeadID, "", "anchor_signature", "", a.HeadHash};
    }
  }
  return std::nullopt;
}

// Several anchors may share one head, so each head id maps to a list of indices. Results are kept
// per anchor because entries arrive in chain order while finish reports in anchor order.
AnchorVerifier::AnchorVerifier(const std::vector<Anchor>& anchors)
    : anchors_(anchors), result_(anchors.size()), found_(anchors.size(), false) {
  for (size_t i = 0; i < anchors.size(); ++i) by_head_[anchors[i].HeadID].push_back(i);
}

void AnchorVerifier::add(const Entry& e) {
  // Counted before the early returns, so each entry fed moves the position. With ids 5, 9 and 12,
  // an anchor on 9 with count 2 holds: 9 arrives at position 1, and 1 + 1 is 2. Were 5 not fed, 9
  // would arrive at position 0 and give anchor_count with 2 against 1.
  const int64_t position = position_++;
  if (by_head_.empty()) return;
  auto it = by_head_.find(e.ID);
  if (it == by_head_.end()) return;
  for (size_t i : it->second) {
    const Anchor& a = anchors_[i];
    found_[i] = true;
    if (e.EntryHash != a.HeadHash) {
      result_[i] = Break{a.HeadID, e.Action, "anchor_head_hash", a.HeadHash, e.EntryHash};
    } else if (a.EntryCount != position + 1) {
      result_[i] =
          Break{a.HeadID, e.Action, "anchor_count", std::to_string(a.EntryCount), std::to_string(position + 1)};
    }
  }
}

// Call it only once the whole chain has been fed, or heads still to come look missing.
std::optional<Break> AnchorVerifier::finish() const {
  for (size_t i = 0; i < anchors_.size(); ++i) {
    if (!found_[i]) {
      return Break{anchors_[i].HeadID, "", "anchor_head_missing", anchors_[i].HeadHash, ""};
    }
    if (result_[i]) return result_[i];
  }
  return std::nullopt;
}

std::optional<Break> VerifyAnchors(const std::vector<Entry>& entries, const std::vector<Anchor>& anchors) {
  AnchorVerifier v(anchors);
  for (const Entry& e : entries) v.add(e);
  return v.finish();
}

Result<TenantCheck> CheckTenant(const Context& ctx, pg::Pool& pool, const UUID& tenant) {
  TenantCheck out;
  std::optional<AnchorVerifier> anchors;
  ChainVerifier chain;
  PLM_TRY(StreamChain(
      ctx, pool, tenant,
      [&](const Entry& e) {
        // Counted before the check, so a chain that breaks at its fourth entry reports 4, while
        // head_id and head_hash stay at the third.
        ++out.entries;
        if (!chain.add(e)) return false;
        anchors->add(e);
        out.head_id = e.ID;
        out.head_hash = e.EntryHash;
        return true;
      },
      [&](pg::Conn& conn) -> Status {
        // The list must be loaded before the first entry arrives, because the entry callback uses
        // the verifier without testing it. The verifier keeps a reference to out.anchors, which
        // must not change until finish has run.
        PLM_ASSIGN_OR_RETURN(out.anchors, ListAnchorsOn(ctx, conn, tenant));
        anchors.emplace(out.anchors);
        return Status();
      }));
  out.chain = chain.result();
  // After a break the remaining entries were not fed, so their anchors would wrongly look as if
  // the head were missing.
  if (!out.chain) out.anchors_break = anchors->finish();
  return out;
}

Result<Anchor> CreateAnchor(const Context& ctx, pg::Pool& pool, const Signer& signer, const StampFn& stamp,
                            std::string_view source, const UUID& tenant, TimePoint now) {
  PLM_ASSIGN_OR_RETURN(TenantCheck check, CheckTenant(ctx, pool, tenant));
  if (check.entries == 0) return Error(ErrNothingToAnchor);
  if (check.chain || check.anchors_break) return Error(ErrChainBroken);
  // Comparing the id is enough: the checks above have already matched the newest anchor's hash and
  // count with the chain.
  if (!check.anchors.empty() && check.anchors.back().HeadID == check.head_id) {
    return Error(ErrNothingToAnchor);
  }

  Anchor a;
  a.TenantID = tenant;
  a.HeadID = check.head_id;
  a.HeadHash = check.head_hash;
  a.EntryCount = check.entries;
  a.AnchoredAt = round_to_micro(now);
  a.Source = std::string(source);
  signer.Sign(a);
  if (stamp) {
    StampResult r = stamp(ctx, a.Digest());
    a.TSAStatus = std::move(r.status);
    a.TSAURL = std::move(r.url);
    a.TSAToken = std::move(r.token);
    a.TSAError = std::move(r.error);
  }

  // An empty token is stored as NULL, which scan_anchor reads back as empty. The view points into
  // a.TSAToken, so that string must stay untouched until the insert is done.
  std::optional<pg::BytesView> token;
  if (!a.TSAToken.empty()) token = pg::BytesView{a.TSAToken};
  PLM_ASSIGN_OR_RETURN(a.ID, pool.query_value<int64_t>(
                                 ctx,
                                 "INSERT INTO audit_chain_anchors (tenant_id, head_id, head_hash, entry_count, "
                                 "anchored_at, key_id, signature, tsa_url, tsa_token, tsa_status, tsa_error, source) "
                                 "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
                                 tenant, a.HeadID, a.HeadHash, a.EntryCount, a.AnchoredAt, a.KeyID, a.Signature,
                                 a.TSAURL, token, a.TSAStatus, a.TSAError, a.Source));
  return a;
}

Status RegisterAnchorKey(const Context& ctx, pg::Pool& pool, const PublicKey& pub) {
  const std::string hex = hex_of(pub.data(), pub.size());
  PLM_TRY(pool.exec_params(ctx,
                           "INSERT INTO audit_anchor_keys (key_id, public_key) VALUES ($1, $2) "
                           "ON CONFLICT (key_id) DO NOTHING",
                           KeyID(pub), hex));
  return Status();
}

Result<std::vector<PublicKey>> LoadAnchorKeyring(const Context& ctx, pg::Pool& pool) {
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, pool.query(ctx, "SELECT public_key FROM audit_anchor_keys ORDER BY key_id"));
  std::vector<PublicKey> out;
  for (const pg::Row row : rows) {
    PLM_ASSIGN_OR_RETURN(std::string hex, row.get<std::string>(0));
    auto raw = platform::text::hex_decode(hex);
    // One malformed row must not block verification with the other keys.
    if (!raw.ok() || raw->size() != 32) continue;
    PublicKey k{};
    std::memcpy(k.data(), raw->data(), 32);
    out.push_back(k);
  }
  return out;
}

}  // namespace pellomar::auditchain
