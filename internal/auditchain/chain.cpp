#include "internal/auditchain/chain.hpp"

#include <charconv>
#include <climits>
#include <latch>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::auditchain {

namespace {

// Rows per FETCH of the fill's cursor: big enough that round trips do not
// dominate, small enough that a batch stays a few megabytes.
constexpr int kFetchBatch = 5000;
// Rows per UPDATE when legacy rows get their hashes.
constexpr size_t kFillBatch = 1000;

// Days since 1970-01-01 to year, month, day (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

// Writes v (below 10^n) as exactly n decimal digits at p.
void digits(char* p, unsigned v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void append_time(std::string& out, TimePoint t) {
  const int64_t us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // A TimePoint (64-bit nanoseconds) lies in the years 1677 to 2262, so
  // every field has its fixed width.
  char buf[] = "0000-00-00T00:00:00.000000Z";
  digits(buf, static_cast<unsigned>(y), 4);
  digits(buf + 5, m, 2);
  digits(buf + 8, d, 2);
  digits(buf + 11, static_cast<unsigned>(sod / 3600), 2);
  digits(buf + 14, static_cast<unsigned>(sod / 60 % 60), 2);
  digits(buf + 17, static_cast<unsigned>(sod % 60), 2);
  digits(buf + 20, static_cast<unsigned>(frac), 6);
  out.append(buf, sizeof buf - 1);
}

// The canonical text of `e` into `out`, given the texts of its tenant and
// actor ("" for none), which callers keep from entry to entry.
void canonical_into(std::string& out, const Entry& e, std::string_view tenant, std::string_view actor) {
  out.clear();
  out += tenant;
  out.push_back('|');
  char id[24];
  out.append(id, std::to_chars(id, id + sizeof id, e.ID).ptr);
  out.push_back('|');
  append_time(out, e.CreatedAt);
  out.push_back('|');
  out += e.Action;
  out.push_back('|');
  out += actor;
  out.push_back('|');
  out += e.IPAddress;
  out.push_back('|');
  out += e.Details;
}

void canonical_into(std::string& out, const Entry& e) {
  canonical_into(out, e, e.TenantID.str(), e.Actor ? e.Actor->str() : std::string());
}

std::string hash_of(std::string_view canon, std::string_view prev) {
  return platform::crypto::digest_hex(platform::crypto::sha256(canon, prev));
}

// Whether `hex` is the text hash_of gives for `d`, lowercase digits only;
// compares without writing that text, which only a break needs.
bool is_hex_of(const platform::crypto::Digest& d, std::string_view hex) {
  if (hex.size() != 2 * d.size()) return false;
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    const int want = i % 2 == 0 ? d[i / 2] >> 4 : d[i / 2] & 15;
    if (platform::text::hex_digit_value(c) != want || (c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

// The columns every chain reader selects, in Entry order after the tenant.
// A NULL address or hash reads as empty text; the server is spared the
// work of saying so.
constexpr std::string_view kChainColumns =
    "id, created_at, action, actor, host(ip_address), details::text, prev_hash, entry_hash";

// A text column into `out`, NULL as empty, keeping out's buffer.
template <class Row>
Status read_text(const Row& row, int col, std::string& out) {
  if (row.is_null(col)) {
    out.clear();
    return Status();
  }
  return row.read(col, out);
}

// Fills `e` from a row of kChainColumns (a query's row or a binary COPY
// row); `e` is reused from row to row, so its strings keep their buffers.
template <class Row>
Status scan_entry(const Row& row, const UUID& tenant, Entry& e) {
  e.TenantID = tenant;
  PLM_TRY(row.read(0, e.ID));
  PLM_TRY(row.read(1, e.CreatedAt));
  PLM_TRY(row.read(2, e.Action));
  if (Status st = row.read(3, e.Actor); !st.ok()) return base::errorf("audit_log %d: actor: %w", e.ID, st.error());
  PLM_TRY(read_text(row, 4, e.IPAddress));
  PLM_TRY(row.read(5, e.Details));
  PLM_TRY(read_text(row, 6, e.PrevHash));
  PLM_TRY(read_text(row, 7, e.EntryHash));
  return Status();
}

// Streams the tenant's rows with id < `below` through a cursor on `conn`,
// which must be inside a transaction, in batches: between them `fn` may run
// statements of its own on `conn` (the fill writes its hashes as it goes),
// which a statement still sending its rows would not allow. The cursor is
// closed before return.
Status stream_cursor(const Context& ctx, pg::Conn& conn, const UUID& tenant, int64_t below, const EntryFn& fn) {
  static const std::string kDeclare = strf(
      "DECLARE audit_fill NO SCROLL CURSOR FOR SELECT %s FROM audit_log "
      "WHERE tenant_id = $1 AND id < $2 ORDER BY id ASC",
      kChainColumns);
  PLM_TRY(conn.query(ctx, kDeclare, tenant, below));
  static const std::string kFetch = strf("FETCH FORWARD %d FROM audit_fill", kFetchBatch);
  Entry e;
  bool go = true;
  while (go) {
    PLM_ASSIGN_OR_RETURN(pg::Rows rows, conn.query(ctx, kFetch));
    for (const pg::Row row : rows) {
      PLM_TRY(scan_entry(row, tenant, e));
      if (!fn(e)) {
        go = false;
        break;
      }
    }
    if (rows.size() < kFetchBatch) break;
  }
  PLM_TRY(conn.exec(ctx, "CLOSE audit_fill"));
  return Status();
}

std::string lock_key_sql() { return "SELECT pg_advisory_xact_lock(hashtext($1::text)::bigint)"; }

// Hashes the tenant's rows below `below` that have no hash, chaining onto
// the hashed ones, inside the caller's transaction (which holds the tenant's
// lock). Returns the rows filled; `head` receives the hash of the last row
// walked (the predecessor of `below`), "" when there is none.
Result<int64_t> fill_unhashed(const Context& ctx, pg::Conn& conn, const UUID& tenant, int64_t below,
                              std::string* head) {
  std::string running;
  std::string canon;
  std::string ids, prevs, hashes;
  size_t pending = 0;
  int64_t filled = 0;
  std::optional<Error> failed;

  auto flush = [&]() -> Status {
    if (pending == 0) return Status();
    ids += '}';
    prevs += '}';
    hashes += '}';
    auto n = conn.exec_params(ctx,
                              "UPDATE audit_log AS a SET prev_hash = u.p, entry_hash = u.h "
                              "FROM unnest($1::bigint[], $2::text[], $3::text[]) AS u(id, p, h) "
                              "WHERE a.id = u.id AND a.tenant_id = $4",
                              ids, prevs, hashes, tenant);
    ids.clear();
    prevs.clear();
    hashes.clear();
    pending = 0;
    if (!n.ok()) return n.error();
    filled += *n;
    return Status();
  };

  Status st = stream_cursor(ctx, conn, tenant, below, [&](const Entry& e) {
    if (!e.EntryHash.empty()) {
      running = e.EntryHash;
      return true;
    }
    canonical_into(canon, e);
    std::string h = hash_of(canon, running);
    // Array literals of digits and hex only, each element quoted (the
    // first row's predecessor is the empty text).
    ids += pending == 0 ? '{' : ',';
    ids += std::to_string(e.ID);
    prevs += pending == 0 ? "{\"" : ",\"";
    prevs += running;
    prevs += '"';
    hashes += pending == 0 ? "{\"" : ",\"";
    hashes += h;
    hashes += '"';
    ++pending;
    running = std::move(h);
    if (pending >= kFillBatch) {
      if (Status f = flush(); !f.ok()) {
        failed = f.error();
        return false;
      }
    }
    return true;
  });
  if (failed) return *failed;
  PLM_TRY(st);
  PLM_TRY(flush());
  if (head != nullptr) *head = running;
  return filled;
}

pg::TxOptions snapshot_options() {
  pg::TxOptions opts;
  opts.isolation = pg::IsolationLevel::RepeatableRead;
  opts.read_only = true;
  return opts;
}

// Streams the tenant's rows with ids in [lo, hi] on `conn`, inside its
// transaction, as one binary COPY whose rows arrive while the previous ones
// are checked: the server sends them with the least work (no rendering of
// numbers and times as text, no result description per row). COPY takes no
// parameters, so tenant and bounds are written into the statement as
// literals; they are a parsed UUID and two integers, rendered exactly. The
// planner must see the tenant: values it cannot see at planning time (a
// setting read by a sub-select) made it walk every tenant's rows by id
// and filter, so a small tenant's check paid for the largest one's chain.
// True when `fn` stopped the stream (the connection is then closed).
Result<bool> stream_range(const Context& ctx, pg::Conn& conn, const UUID& tenant, int64_t lo, int64_t hi,
                          const EntryFn& fn) {
  const std::string sql = strf(
      "COPY (SELECT %s FROM audit_log WHERE tenant_id = '%s'::uuid AND id >= '%d'::bigint AND id <= '%d'::bigint "
      "ORDER BY id ASC) TO STDOUT (FORMAT binary)",
      kChainColumns, tenant.str(), lo, hi);
  Entry e;
  std::optional<Error> failed;
  bool stopped = false;
  PLM_TRY(conn.copy_rows(ctx, sql, [&](const pg::CopyRow& row) {
    if (Status st = scan_entry(row, tenant, e); !st.ok()) {
      failed = st.error();
      return false;
    }
    stopped = !fn(e);
    return !stopped;
  }));
  if (failed) return *failed;
  return stopped;
}

// One id range of a split verification and what its reader found.
struct Segment {
  int64_t lo = 0, hi = 0;
  bool any = false;
  Entry first;            // its first entry, checked against the range before
  std::string last_hash;  // the stored hash of its last entry
  std::optional<Break> brk;
  Status status;
};

// Verifies the rows of `seg` on `conn` (inside the shared snapshot): the
// first entry's stored predecessor is taken on trust here and checked by
// the caller against the range before.
Status verify_segment(const Context& ctx, pg::Conn& conn, const UUID& tenant, Segment& seg) {
  ChainVerifier v;
  // The stream stops only at a break, which the verifier holds.
  auto streamed = stream_range(ctx, conn, tenant, seg.lo, seg.hi, [&](const Entry& e) {
    if (!seg.any) {
      seg.any = true;
      seg.first = e;
      v.start_after(e.PrevHash);
    }
    if (!v.add(e)) return false;
    seg.last_hash = e.EntryHash;
    return true;
  });
  if (!streamed.ok()) return streamed.error();
  seg.brk = v.result();
  return Status();
}

// A snapshot name as pg_export_snapshot gives it (hex digits and dashes);
// SET TRANSACTION SNAPSHOT takes it only as a literal.
bool plausible_snapshot(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::string canonicalTime(TimePoint t) {
  std::string s;
  append_time(s, t);
  return s;
}

std::string canonical(const Entry& e) {
  std::string s;
  canonical_into(s, e);
  return s;
}

std::string Hash(const Entry& e, std::string_view prev) {
  std::string s;
  canonical_into(s, e);
  return hash_of(s, prev);
}

const std::string& ChainVerifier::IDText::text(const UUID& u) {
  if (!valid_ || u != id_) {
    id_ = u;
    text_ = u.str();
    valid_ = true;
  }
  return text_;
}

bool ChainVerifier::add(const Entry& e) {
  if (brk_) return false;
  canonical_into(canon_, e, tenant_.text(e.TenantID), e.Actor ? actor_.text(*e.Actor) : std::string_view());
  const platform::crypto::Digest d = platform::crypto::sha256(canon_, prev_);
  if (!is_hex_of(d, e.EntryHash)) {
    brk_ = Break{e.ID, e.Action, "entry_hash", platform::crypto::digest_hex(d), e.EntryHash};
    return false;
  }
  if (e.PrevHash != prev_) {
    brk_ = Break{e.ID, e.Action, "prev_hash", prev_, e.PrevHash};
    return false;
  }
  prev_ = e.EntryHash;
  return true;
}

std::optional<Break> VerifyChain(const std::vector<Entry>& entries) {
  ChainVerifier v;
  for (const Entry& e : entries) {
    if (!v.add(e)) break;
  }
  return v.result();
}

Result<Entry> Append(const Context& ctx, pg::Pool& pool, const UUID& tenant, const std::optional<UUID>& actor,
                     std::string_view action, std::string_view details, std::string_view ip, TimePoint created) {
  auto conn = pool.acquire(ctx);
  if (!conn.ok()) return base::errorf("begin: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return base::errorf("begin: %w", tx.error());
  PLM_ASSIGN_OR_RETURN(Entry e, AppendIn(ctx, tx->conn(), tenant, actor, action, details, ip, created));
  PLM_TRY(tx->commit(ctx));
  return e;
}

Result<Entry> AppendIn(const Context& ctx, pg::Conn& c, const UUID& tenant, const std::optional<UUID>& actor,
                       std::string_view action, std::string_view details, std::string_view ip, TimePoint created) {
  if (auto r = c.query(ctx, lock_key_sql(), tenant); !r.ok()) {
    return base::errorf("advisory lock: %w", r.error());
  }

  std::optional<std::string_view> ip_param;
  if (!ip.empty()) ip_param = ip;
  std::optional<TimePoint> created_param;
  if (created != base::kZeroTime) created_param = created;

  Entry e;
  e.TenantID = tenant;
  e.Action = std::string(action);
  e.Actor = actor;
  {
    auto rows = c.query(ctx,
                        "INSERT INTO audit_log (tenant_id, actor, action, details, ip_address, created_at) "
                        "VALUES ($1, $2, $3, $4, $5, COALESCE($6::timestamptz, NOW())) "
                        "RETURNING id, created_at, details::text, COALESCE(host(ip_address), '')",
                        tenant, actor, action, details, ip_param, created_param);
    if (!rows.ok()) return base::errorf("insert: %w", rows.error());
    auto row = rows->one();
    if (!row.ok()) return base::errorf("insert: %w", row.error());
    if (Status st = row->scan(e.ID, e.CreatedAt, e.Details, e.IPAddress); !st.ok()) {
      return base::errorf("insert: %w", st.error());
    }
  }

  // The predecessor is the row just before the new one. A legacy row
  // without a hash is hashed here, under the lock, before the new row
  // chains onto it: chaining past it onto an older hashed row would fork
  // the chain, and the later backfill would leave a break that never heals.
  std::string prev;
  {
    auto rows = c.query(ctx,
                        "SELECT COALESCE(entry_hash, '') FROM audit_log "
                        "WHERE tenant_id = $1 AND id < $2 ORDER BY id DESC LIMIT 1",
                        tenant, e.ID);
    if (!rows.ok()) return base::errorf("prev hash: %w", rows.error());
    if (!rows->empty()) {
      auto h = rows->get<std::string>(0, 0);
      if (!h.ok()) return base::errorf("prev hash: %w", h.error());
      prev = std::move(*h);
      if (prev.empty()) {
        auto filled = fill_unhashed(ctx, c, tenant, e.ID, &prev);
        if (!filled.ok()) return base::errorf("prev hash: backfill: %w", filled.error());
      }
    }
  }

  e.PrevHash = prev;
  e.EntryHash = Hash(e, prev);
  if (auto r = c.exec_params(ctx, "UPDATE audit_log SET prev_hash = $1, entry_hash = $2 WHERE id = $3", e.PrevHash,
                             e.EntryHash, e.ID);
      !r.ok()) {
    return base::errorf("update hash: %w", r.error());
  }
  return e;
}

Status StreamChain(const Context& ctx, pg::Pool& pool, const UUID& tenant, const EntryFn& fn,
                   const std::function<Status(pg::Conn&)>& before) {
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool.acquire(ctx));
  PLM_ASSIGN_OR_RETURN(pg::Tx tx, pg::Tx::begin(*conn, ctx, snapshot_options()));
  if (before) PLM_TRY(before(tx.conn()));
  PLM_ASSIGN_OR_RETURN(bool stopped, stream_range(ctx, tx.conn(), tenant, INT64_MIN, INT64_MAX, fn));
  // A stop closed the connection and so ended the transaction, which only
  // ever read.
  if (stopped) return Status();
  return tx.commit(ctx);
}

Result<std::vector<Entry>> LoadChain(const Context& ctx, pg::Pool& pool, const UUID& tenant) {
  std::vector<Entry> out;
  PLM_TRY(StreamChain(ctx, pool, tenant, [&](const Entry& e) {
    out.push_back(e);
    return true;
  }));
  return out;
}

Result<std::optional<Break>> VerifyTenantChain(const Context& ctx, pg::Pool& pool, const UUID& tenant,
                                               const VerifyOptions& options) {
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool.acquire(ctx));
  PLM_ASSIGN_OR_RETURN(pg::Tx tx, pg::Tx::begin(*conn, ctx, snapshot_options()));
  PLM_ASSIGN_OR_RETURN(pg::Rows bounds,
                       tx.conn().query(ctx,
                                       "SELECT COALESCE(min(id), 0), COALESCE(max(id), -1), pg_export_snapshot() "
                                       "FROM audit_log WHERE tenant_id = $1",
                                       tenant));
  int64_t lo = 0, hi = -1;
  std::string snapshot;
  PLM_ASSIGN_OR_RETURN(pg::Row row, bounds.one());
  PLM_TRY(row.scan(lo, hi, snapshot));
  if (hi < lo) {
    PLM_TRY(tx.commit(ctx));
    return std::optional<Break>();
  }

  // The ranges besides the first are read on other connections of the pool
  // while this one keeps the snapshot open; leave the pool one to spare.
  const int64_t span = hi - lo + 1;
  int64_t n =
      std::max<int64_t>(1, std::min<int64_t>(options.segments, span / std::max<int64_t>(1, options.min_segment_ids)));
  n = std::min<int64_t>(n, std::max(1, pool.stats().max_conns - 1));
  if (!plausible_snapshot(snapshot)) n = 1;
  std::vector<Segment> segs(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    segs[i].lo = lo + span / n * i;
    segs[i].hi = i + 1 == n ? hi : lo + span / n * (i + 1) - 1;
  }

  auto [sub, cancel] = ctx.with_cancel();
  {
    // The first range waits until every reader holds the snapshot: a break
    // there ends this connection, and with it the exported snapshot.
    std::latch imported(static_cast<ptrdiff_t>(segs.size() - 1));
    std::vector<std::jthread> readers;
    for (size_t i = 1; i < segs.size(); ++i) {
      readers.emplace_back([&, i, sub = sub, cancel = cancel] {
        Segment& seg = segs[i];
        bool counted = false;
        auto count = [&] {
          if (!counted) imported.count_down();
          counted = true;
        };
        seg.status = [&]() -> Status {
          PLM_ASSIGN_OR_RETURN(pg::PooledConn c, pool.acquire(sub));
          PLM_ASSIGN_OR_RETURN(pg::Tx t, pg::Tx::begin(*c, sub, snapshot_options()));
          auto set = t.conn().exec(sub, strf("SET TRANSACTION SNAPSHOT '%s'", snapshot));
          count();
          if (!set.ok()) return set.error();
          PLM_TRY(verify_segment(sub, t.conn(), tenant, seg));
          // A reader that stopped at a break closed its connection.
          if (seg.brk) return Status();
          return t.commit(sub);
        }();
        count();
        if (!seg.status.ok()) cancel();
      });
    }
    imported.wait();
    segs[0].status = verify_segment(sub, tx.conn(), tenant, segs[0]);
    if (!segs[0].status.ok()) cancel();
  }  // the readers have ended: the snapshot may close
  for (const Segment& seg : segs) {
    if (!seg.status.ok()) return seg.status.error();
  }
  if (!segs[0].brk) PLM_TRY(tx.commit(ctx));

  // Join the ranges in order as one walk would meet them.
  std::string prev;
  for (const Segment& seg : segs) {
    if (!seg.any) continue;
    if (seg.first.PrevHash != prev) {
      ChainVerifier v;
      v.start_after(prev);
      v.add(seg.first);
      if (v.result()) return v.result();
    }
    if (seg.brk) return seg.brk;
    prev = seg.last_hash;
  }
  return std::optional<Break>();
}

Result<int64_t> Backfill(const Context& ctx, pg::Pool& pool, const UUID& tenant) {
  // Every start asks this of every tenant; the index on (tenant_id,
  // entry_hash) answers it without reading the chain.
  PLM_ASSIGN_OR_RETURN(bool missing,
                       pool.query_value<bool>(ctx,
                                              "SELECT EXISTS (SELECT 1 FROM audit_log WHERE tenant_id = $1 "
                                              "AND (entry_hash IS NULL OR entry_hash = ''))",
                                              tenant));
  if (!missing) return int64_t{0};
  PLM_ASSIGN_OR_RETURN(pg::PooledConn conn, pool.acquire(ctx));
  int64_t filled = 0;
  PLM_TRY(pg::with_tx(*conn, ctx, [&](pg::Tx& tx) -> Status {
    PLM_TRY(tx.conn().query(ctx, lock_key_sql(), tenant));
    PLM_ASSIGN_OR_RETURN(filled, fill_unhashed(ctx, tx.conn(), tenant, INT64_MAX, nullptr));
    return Status();
  }));
  return filled;
}

}  // namespace pellomar::auditchain
