// The audit hash chain: the rows of one tenant in `audit_log`, in ascending
// id, each holding the hash of its predecessor (prev_hash) and its own hash
// (entry_hash) over its canonical text followed by that predecessor hash.
// Altering, inserting or deleting a row in the middle breaks the chain there.
//
// Append is the only writer of audit rows. It takes the tenant's
// transaction-scoped advisory lock before it inserts, so two appends for one
// tenant never fork the chain; it also hashes legacy rows that have no hash
// yet before it chains onto them, so a start-up backfill that failed can never
// leave a permanent false break.
//
// StreamChain reads a chain with one statement whose rows arrive one at a
// time, the server sending the next ones while the last are checked, so
// verifying a tenant costs memory for a row, not for its whole log. A long
// chain is verified in a few id ranges at once, one connection each, all
// inside one exported snapshot: producing the rows costs the database
// several times what hashing them costs us, and the ranges join exactly
// where one's last stored hash is the next one's first predecessor.
//
// canonical, Hash, VerifyChain and ChainVerifier are pure and safe on any
// thread (a ChainVerifier object itself belongs to one thread). The database
// operations take the console's pool, which is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::auditchain {

namespace pg = platform::pg;
using platform::id::UUID;

// One audit row as the chain sees it.
struct Entry {
  UUID TenantID;
  int64_t ID = 0;
  TimePoint CreatedAt{};
  std::string Action;
  std::optional<UUID> Actor;  // absent: an entry of the system
  std::string IPAddress;      // host(ip_address), empty when NULL
  std::string Details;        // details::text, the database's rendering
  std::string PrevHash;       // empty when NULL
  std::string EntryHash;      // empty when NULL
};

// The first place where a chain or anchor check fails.
struct Break {
  int64_t EntryID = 0;
  std::string Action;
  std::string Reason;
  std::string ExpectedHash;
  std::string StoredHash;
  friend bool operator==(const Break&, const Break&) = default;
};

// The canonical text of an entry: tenant|id|created (UTC, six fraction
// digits)|action|actor|address|details.
std::string canonical(const Entry& e);
// SHA-256 over canonical(e) followed by `prev`, as 64 lowercase hex digits.
std::string Hash(const Entry& e, std::string_view prev);
// created_at as the canonical text writes it: 2024-05-01T10:00:00.500000Z.
std::string canonicalTime(TimePoint t);

// Walks a chain entry by entry, in the order given (ascending id); stops at
// the first break. VerifyChain(list) is this over a whole list.
class ChainVerifier {
 public:
  // Checks the next entry; false once a break has been found (later
  // entries are then ignored).
  bool add(const Entry& e);
  const std::optional<Break>& result() const { return brk_; }
  // Makes `prev` the predecessor hash the next entry must name (an empty
  // verifier expects the empty text of a chain's first entry).
  void start_after(std::string prev) { prev_ = std::move(prev); }

 private:
  // The text of the last UUID asked for: tenants always, actors mostly,
  // repeat from entry to entry.
  class IDText {
   public:
    const std::string& text(const UUID& u);

   private:
    UUID id_;
    std::string text_;
    bool valid_ = false;
  };

  IDText tenant_, actor_;
  std::string prev_;
  std::string canon_;
  std::optional<Break> brk_;
};

std::optional<Break> VerifyChain(const std::vector<Entry>& entries);

// Appends one entry to the tenant's chain. `actor` may be absent, `ip` empty
// (NULL), `created` kZeroTime (the database's transaction time). `details`
// must be a JSON document. Errors read "begin: ...", "advisory lock: ...",
// "insert: ...", "prev hash: ...", "update hash: ...", or are the commit's
// own; on error nothing was written.
Result<Entry> Append(const Context& ctx, pg::Pool& pool, const UUID& tenant, const std::optional<UUID>& actor,
                     std::string_view action, std::string_view details, std::string_view ip, TimePoint created);
// Append inside the caller's transaction on `conn`, so that an entry and
// the change it records commit together or not at all. The tenant's chain
// stays locked until that transaction ends: take it after the rows the
// transaction locks, and the tenants of several entries in one order.
// Errors as Append's, without "begin: ...".
Result<Entry> AppendIn(const Context& ctx, pg::Conn& conn, const UUID& tenant, const std::optional<UUID>& actor,
                       std::string_view action, std::string_view details, std::string_view ip, TimePoint created);

// Calls `fn` for every entry of the tenant in ascending id, read as they
// arrive inside one read-only snapshot; `fn` returns false to stop early
// (the connection it read on is then closed, not reused).
// `before`, when given, runs first inside the same snapshot (anchor checks
// read the anchors there, so both views agree).
using EntryFn = std::function<bool(const Entry&)>;
Status StreamChain(const Context& ctx, pg::Pool& pool, const UUID& tenant, const EntryFn& fn,
                   const std::function<Status(pg::Conn&)>& before = {});

// All entries of the tenant in ascending id (held in memory: prefer
// StreamChain or VerifyTenantChain for whole-log checks).
Result<std::vector<Entry>> LoadChain(const Context& ctx, pg::Pool& pool, const UUID& tenant);

// How VerifyTenantChain splits a chain: into at most `segments` id ranges
// of at least `min_segment_ids` ids each (never more ranges than the pool
// has connections); a shorter chain is read in one.
struct VerifyOptions {
  int segments = 4;
  int64_t min_segment_ids = 100000;
};

// VerifyChain over the tenant's stored chain, streamed; the break it finds
// is the one VerifyChain finds over the same rows, however they were split.
Result<std::optional<Break>> VerifyTenantChain(const Context& ctx, pg::Pool& pool, const UUID& tenant,
                                               const VerifyOptions& options = {});

// Fills prev_hash and entry_hash of the tenant's rows that have none,
// chaining onto the rows that have one (never recomputing a stored hash).
// Runs under the tenant's lock in one transaction: all or nothing. Returns
// the number of rows filled; 0 without a database walk when nothing is
// missing.
Result<int64_t> Backfill(const Context& ctx, pg::Pool& pool, const UUID& tenant);

}  // namespace pellomar::auditchain
