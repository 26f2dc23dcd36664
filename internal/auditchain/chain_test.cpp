/*
 * Checks the audit chain first in memory, then against a database. The early tests pin the
 * canonical text and its hash to literal values, then damage a chain built by make_chain and ask
 * VerifyChain for the row and the reason. The ChainDB tests append, backfill, stream and verify
 * through the fixture's pool, and change stored rows with plain SQL to imitate tampering. Chains
 * belong to tenants, so a test seeds a new tenant wherever it needs an undamaged start. In the
 * last test the walk over loaded rows is the yardstick that the split verification must match.
 */
#include "internal/auditchain/chain.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <set>
#include <thread>

#include "internal/auditchain/audit_testing.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::auditchain {
namespace {

using testing::AuditDB;

using testing::at;

// Dereferences the parse result unchecked, so pass it well-formed literals.
UUID uuid(std::string_view s) { return *UUID::parse(s); }

// Pins the format to literals: stored hashes were computed over exactly this text, so a change in
// a separator, the digits of the time or the order of the fields would make existing chains fail.
// The absent actor leaves two bars side by side, and the half second is padded to .500000.
TEST(Canonical, TextAndHashOfTheDocumentedEntry) {
  Entry e;
  e.TenantID = uuid("11111111-2222-3333-4444-555555555555");
  e.ID = 42;
  e.CreatedAt = at("2024-05-01T10:00:00.5Z");
  e.Action = "users.create";
  e.IPAddress = "192.0.2.7";
  e.Details = R"({"role": "admin"})";
  EXPECT_EQ(canonical(e),
            "11111111-2222-3333-4444-555555555555|42|2024-05-01T10:00:00.500000Z|users.create||"
            "192.0.2.7|{\"role\": \"admin\"}");
  // The first entry of a tenant hashes its text alone; a successor appends
  // the predecessor's hash text.
  EXPECT_EQ(Hash(e, ""), "f16d20c9258c65ebaaefe6b3b106ab390563112ea242bd7dc10e70fc91307be6");
  // The entry is the same as above, so the two digests differ through the predecessor text alone.
  EXPECT_EQ(Hash(e, "f16d20c9258c65ebaaefe6b3b106ab390563112ea242bd7dc10e70fc91307be6"),
            "b46b6299044c86ea12acd00cce4ae1d2218f9d6fdb9e6e5c374790adfef50237");
}

TEST(Canonical, FieldsAndTimes) {
  struct Case {
    const char* name;
    std::optional<UUID> actor;
    std::string ip;
    TimePoint created;
    std::string want_suffix;
  };
  const UUID actor = uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // Each suffix starts right after the id 7. The third time lies 1.9 microseconds past midnight
  // and must give .000001: canonicalTime cuts and does not round, unlike the database when it
  // stores a time.
  const Case cases[] = {
      {"system without address", std::nullopt, "", at("2024-01-02T03:04:05Z"), "|2024-01-02T03:04:05.000000Z|a.b|||{}"},
      {"actor and v6 address", actor, "2001:db8::1", at("1999-12-31T23:59:59.999999Z"),
       "|1999-12-31T23:59:59.999999Z|a.b|6ba7b810-9dad-11d1-80b4-00c04fd430c8|2001:db8::1|{}"},
      {"sub-microsecond digits are cut", std::nullopt, "", at("2024-02-29T00:00:00.0000019Z"),
       "|2024-02-29T00:00:00.000001Z|a.b|||{}"},
      {"a time zone other than UTC", std::nullopt, "", at("2024-05-01T12:00:00+02:00"),
       "|2024-05-01T10:00:00.000000Z|a.b|||{}"},
  };
  for (const Case& c : cases) {
    Entry e;
    e.TenantID = uuid("11111111-2222-3333-4444-555555555555");
    e.ID = 7;
    e.CreatedAt = c.created;
    e.Action = "a.b";
    e.Actor = c.actor;
    e.IPAddress = c.ip;
    e.Details = "{}";
    EXPECT_EQ(canonical(e), "11111111-2222-3333-4444-555555555555|7" + c.want_suffix) << c.name;
  }
}

TEST(Canonical, TimesAndIDsAtTheEdges) {
  struct Case {
    int64_t id;
    TimePoint created;
    const char* want;
  };
  // TimePoint counts nanoseconds in 64 bits, so its limits fall in the years 1677 and 2262. Times
  // before 1970 must be cut towards the past: one nanosecond before the epoch is 23:59:59.999999
  // of the day before, while cutting towards zero would give 1970-01-01T00:00:00.000000.
  const Case cases[] = {
      {0, TimePoint::min(), "|0|1677-09-21T00:12:43.145224Z|"},
      {INT64_MAX, TimePoint::max(), "|9223372036854775807|2262-04-11T23:47:16.854775Z|"},
      {-1, TimePoint(std::chrono::milliseconds(-500)), "|-1|1969-12-31T23:59:59.500000Z|"},
      {INT64_MIN, TimePoint(std::chrono::nanoseconds(-1)), "|-9223372036854775808|1969-12-31T23:59:59.999999Z|"},
      {1, TimePoint(), "|1|1970-01-01T00:00:00.000000Z|"},
  };
  for (const Case& c : cases) {
    Entry e;
    e.TenantID = uuid("11111111-2222-3333-4444-555555555555");
    e.ID = c.id;
    e.CreatedAt = c.created;
    // Action, actor, address and details are all empty here, which leaves the three bars between
    // them after the one that ends the time.
    EXPECT_EQ(canonical(e), std::string("11111111-2222-3333-4444-555555555555") + c.want + "|||") << c.id;
  }
}

// A well-formed chain of four entries, built without the database.
std::vector<Entry> make_chain() {
  // The ids are 10, 20, 30 and 40, so a test can tell a row's id from its index, and gaps between
  // ids are shown to be no break.
  std::vector<Entry> out;
  std::string prev;
  for (int i = 1; i <= 4; ++i) {
    Entry e;
    e.TenantID = uuid("11111111-2222-3333-4444-555555555555");
    e.ID = i * 10;
    e.CreatedAt = at("2024-05-01T10:00:00Z") + base::seconds(i);
    e.Action = "act." + std::to_string(i);
    e.Details = "{\"n\": " + std::to_string(i) + "}";
    e.PrevHash = prev;
    // Hash covers the fields set above, so it has to come after them. PrevHash is not part of the
    // canonical text; the predecessor enters through the second argument.
    e.EntryHash = Hash(e, prev);
    prev = e.EntryHash;
    out.push_back(e);
  }
  return out;
}

TEST(VerifyChain, FindsTheFirstChangedPlace) {
  const std::vector<Entry> good = make_chain();
  EXPECT_EQ(VerifyChain(good), std::nullopt);
  EXPECT_EQ(VerifyChain({}), std::nullopt);

  struct Case {
    const char* name;
    std::function<void(std::vector<Entry>&)> tamper;
    int64_t entry;
    const char* reason;
  };
  // The reasons show the order of the checks. With row 20 deleted, row 30 still names the hash of
  // row 20, yet the reason is entry_hash: its hash is recomputed over the predecessor the walk has
  // seen, row 10, and that comparison comes first. The reason prev_hash is left for a row whose
  // own hash fits while the stored link does not. The comparison is exact, so capitals or a digit
  // too many or too few are breaks, and a default UUID as actor differs from no actor.
  const Case cases[] = {
      {"details changed", [](auto& c) { c[1].Details = "{\"n\": 99}"; }, 20, "entry_hash"},
      {"row deleted", [](auto& c) { c.erase(c.begin() + 1); }, 30, "entry_hash"},
      {"only prev_hash changed", [](auto& c) { c[2].PrevHash = std::string(64, 'a'); }, 30, "prev_hash"},
      {"hash missing", [](auto& c) { c[3].EntryHash.clear(); }, 40, "entry_hash"},
      {"hash in capitals",
       [](auto& c) {
         for (char& ch : c[1].EntryHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       20, "entry_hash"},
      {"hash one digit short", [](auto& c) { c[2].EntryHash.pop_back(); }, 30, "entry_hash"},
      {"hash one digit long", [](auto& c) { c[0].EntryHash += "0"; }, 10, "entry_hash"},
      {"actor added", [](auto& c) { c[0].Actor = UUID(); }, 10, "entry_hash"},
  };
  for (const Case& c : cases) {
    std::vector<Entry> chain = good;
    c.tamper(chain);
    auto b = VerifyChain(chain);
    ASSERT_TRUE(b.has_value()) << c.name;
    EXPECT_EQ(b->EntryID, c.entry) << c.name;
    EXPECT_EQ(b->Reason, c.reason) << c.name;
  }

  // For an entry_hash break, ExpectedHash is the recomputed hash and StoredHash what the row
  // holds, here nothing.
  std::vector<Entry> chain = good;
  chain[3].EntryHash.clear();
  auto b = VerifyChain(chain);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Action, "act.4");
  EXPECT_EQ(b->ExpectedHash, good[3].EntryHash);
  EXPECT_EQ(b->StoredHash, "");

  // For a prev_hash break the pair holds links instead: the hash of the row before, and the text
  // stored in its place.
  chain = good;
  chain[2].PrevHash = "x";
  b = VerifyChain(chain);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ExpectedHash, good[1].EntryHash);
  EXPECT_EQ(b->StoredHash, "x");
}

class ChainDB : public AuditDB {};

// Append must return the row as stored, not as passed in. If it hashed the caller's text, the
// reordered JSON keys or the rounded time would make the entry fail its first verification.
TEST_F(ChainDB, AppendHashesWhatTheDatabaseStored) {
  const UUID t = seed_tenant();
  const Entry first = append(t, "users.create", R"({"b":1,"a":2, "nested": {"z": [1, 2]}})", std::nullopt, "192.0.2.7",
                             at("2024-05-01T10:00:00.123456789Z"));
  // The database's rendering and time resolution (it rounds to the
  // microsecond), not the caller's.
  EXPECT_EQ(first.Details, R"({"a": 2, "b": 1, "nested": {"z": [1, 2]}})");
  // The caller passed .123456789. canonicalTime alone would cut that to .123456, so the final 7
  // proves that the entry carries the time read back from the database.
  EXPECT_EQ(canonicalTime(first.CreatedAt), "2024-05-01T10:00:00.123457Z");
  EXPECT_EQ(first.IPAddress, "192.0.2.7");
  EXPECT_EQ(first.PrevHash, "");
  EXPECT_EQ(first.EntryHash, Hash(first, ""));

  // The address loses its /32 on the way through the database, and the hash has to cover the short
  // form.
  const Entry second = append(t, "users.delete", "{}", UUID(), "10.0.0.1/32");
  EXPECT_EQ(second.IPAddress, "10.0.0.1");
  EXPECT_EQ(second.PrevHash, first.EntryHash);

  // The first row stores the empty text, not NULL.
  auto null_prev = pool().query_value<int64_t>(
      ctx(), "SELECT count(*) FROM audit_log WHERE prev_hash IS NULL OR entry_hash IS NULL");
  EXPECT_EQ(*null_prev, 0);

  auto chain = LoadChain(ctx(), pool(), t);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  // The stream reads every field as the append did.
  for (size_t i = 0; i < 2; ++i) {
    const Entry& want = i == 0 ? first : second;
    const Entry& got = (*chain)[i];
    EXPECT_EQ(got.TenantID, want.TenantID) << i;
    EXPECT_EQ(got.ID, want.ID) << i;
    EXPECT_EQ(got.CreatedAt, want.CreatedAt) << i;
    EXPECT_EQ(got.Action, want.Action) << i;
    EXPECT_EQ(got.Actor, want.Actor) << i;
    EXPECT_EQ(got.IPAddress, want.IPAddress) << i;
    EXPECT_EQ(got.Details, want.Details) << i;
    EXPECT_EQ(got.PrevHash, want.PrevHash) << i;
    EXPECT_EQ(got.EntryHash, want.EntryHash) << i;
  }
  // A default UUID must come back as an actor that is present; read as absent, it would change the
  // canonical text.
  EXPECT_EQ((*chain)[1].Actor, std::optional<UUID>(UUID()));
  EXPECT_EQ(VerifyChain(*chain), std::nullopt);
  auto streamed = VerifyTenantChain(ctx(), pool(), t);
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(*streamed, std::nullopt);
}

TEST_F(ChainDB, EightWritersMakeOneUnforkedChain) {
  const UUID t = seed_tenant();
  const UUID other = seed_tenant();
  // In each thread k = 0, 5, ..., 35 goes to the other tenant, 8 of 40 appends. That makes 64 rows
  // in one chain and 256 in the other, 320 together, with both locks contended at once.
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    // The thread number is captured by value because the loop changes i while the threads run.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        const UUID& who = (k % 5 == 0) ? other : t;
        auto e = Append(ctx(), pool(), who, std::nullopt, "bulk.databases.pause.item",
                        strf("{\"thread\": %d, \"k\": %d}", i, k), "", base::kZeroTime);
        // Failures are counted here and asserted after the join, since a fatal assertion inside
        // the lambda would end just that thread's work.
        if (!e.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  for (const UUID& who : {t, other}) {
    auto chain = LoadChain(ctx(), pool(), who);
    ASSERT_TRUE(chain.ok());
    EXPECT_EQ(VerifyChain(*chain), std::nullopt);
    // No two rows chain onto the same predecessor.
    std::set<std::string> prevs;
    // A fork shows as two rows with the same prev_hash, which makes the second insert return
    // false. The set is new for each tenant because the first row of either chain has the empty
    // text.
    for (const Entry& e : *chain) EXPECT_TRUE(prevs.insert(e.PrevHash).second) << e.ID;
  }
  auto n = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_log");
  EXPECT_EQ(*n, kThreads * kEach);
}

TEST_F(ChainDB, TamperedRowsAreNamedExactly) {
  const UUID t = seed_tenant();
  for (int i = 1; i <= 5; ++i) append(t, "act", strf("{\"i\": %d}", i));
  // Names the row by a literal id, so it relies on this tenant's five rows having the ids 1 to 5.
  // The cases below use the ids that append returned.
  exec(R"(UPDATE audit_log SET details='{"x":1}' WHERE id=3)");
  auto b = VerifyTenantChain(ctx(), pool(), t);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*b)->EntryID, 3);
  EXPECT_EQ((*b)->Reason, "entry_hash");

  struct Case {
    const char* name;
    const char* sql;  // %d: the id of the third row
    int offset;       // the break's row relative to the third
    const char* reason;
  };
  // A deleted row cannot be reported itself, so the break falls on its successor, offset 1. A NULL
  // hash is read as empty text and fails like an emptied one. Removing prev_hash leaves entry_hash
  // correct, because that is recomputed from the walk's predecessor and not from the stored link.
  const Case cases[] = {
      {"row deleted", "DELETE FROM audit_log WHERE id = %d", 1, "entry_hash"},
      {"prev_hash alone changed", "UPDATE audit_log SET prev_hash = 'x' WHERE id = %d", 0, "prev_hash"},
      {"hash emptied", "UPDATE audit_log SET entry_hash = '' WHERE id = %d", 0, "entry_hash"},
      {"time moved", "UPDATE audit_log SET created_at = created_at + interval '1 microsecond' WHERE id = %d", 0,
       "entry_hash"},
      {"address changed", "UPDATE audit_log SET ip_address = '192.0.2.99' WHERE id = %d", 0, "entry_hash"},
      {"hash removed", "UPDATE audit_log SET entry_hash = NULL WHERE id = %d", 0, "entry_hash"},
      {"prev_hash removed", "UPDATE audit_log SET prev_hash = NULL WHERE id = %d", 0, "prev_hash"},
  };
  for (const Case& c : cases) {
    // A new tenant for each case keeps the damage of earlier cases out of this chain.
    const UUID u = seed_tenant();
    std::vector<Entry> made;
    for (int i = 1; i <= 5; ++i) made.push_back(append(u, "act", strf("{\"i\": %d}", i)));
    exec(strf(c.sql, made[2].ID));
    auto r = VerifyTenantChain(ctx(), pool(), u);
    ASSERT_TRUE(r.ok()) << c.name;
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->EntryID, made[2 + c.offset].ID) << c.name;
    EXPECT_EQ((*r)->Reason, c.reason) << c.name;
  }
}

TEST_F(ChainDB, RefusedInputLeavesNoRow) {
  const UUID t = seed_tenant();
  const Entry first = append(t, "first");
  struct Case {
    const char* name;
    std::string action, details, ip;
  };
  // These values are refused by the database at the insert, which the error prefix confirms.
  const Case cases[] = {
      {"address", "a", "{}", "not-an-address"},
      {"details", "a", "{not json", ""},
      {"action too long", std::string(101, 'a'), "{}", ""},
  };
  for (const Case& c : cases) {
    auto e = Append(ctx(), pool(), t, std::nullopt, c.action, c.details, c.ip, base::kZeroTime);
    ASSERT_FALSE(e.ok()) << c.name;
    // A search with rfind from position 0 can match at the front alone, so this tests for a
    // prefix.
    EXPECT_EQ(e.error().message().rfind("insert: ", 0), 0u) << c.name << ": " << e.error().message();
  }
  // The append gets a context that is cancelled before the call starts.
  auto [cancelled, cancel] = ctx().with_cancel();
  cancel();
  EXPECT_FALSE(Append(cancelled, pool(), t, std::nullopt, "late", "{}", "", base::kZeroTime).ok());

  // The new entry must link straight to the first one. A row left behind by a refused append would
  // stand between them and make the count below more than 2.
  const Entry next = append(t, "second");
  EXPECT_EQ(next.PrevHash, first.EntryHash);
  auto n = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM audit_log");
  EXPECT_EQ(*n, 2);
}

// The actor is part of the hashed text. If deleting the user cleared the actor column or removed
// the rows, the chain would show a break although nobody touched the log.
TEST_F(ChainDB, DeletedUserKeepsTheChainIntact) {
  const UUID t = seed_tenant();
  const UUID u = seed_user({.tenant = t, .email = "ops@example.test"}).id;
  append(t, "users.create", "{}", u);
  append(t, "users.delete", "{}", u);
  exec(strf("DELETE FROM users WHERE id = '%s'", u.str()));
  auto chain = LoadChain(ctx(), pool(), t);
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].Actor, std::optional<UUID>(u));
  EXPECT_EQ(VerifyChain(*chain), std::nullopt);
}

// Rows as they were written before the hash columns existed.
void insert_legacy(AuditDB& db, pg::Pool& pool, const Context& ctx, const UUID& t, int n) {
  for (int i = 0; i < n; ++i) {
    // The hash columns are not named in the insert and stay NULL, which is how Backfill and Append
    // recognise rows still to be hashed.
    auto r = pool.exec_params(ctx, "INSERT INTO audit_log (tenant_id, action, details) VALUES ($1, 'legacy', $2)",
                              t.str(), strf("{\"i\": %d}", i));
    // A fatal assertion needs a function returning void, and it leaves this helper without ending
    // the test that called it.
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

TEST_F(ChainDB, BackfillFillsLegacyRowsOnce) {
  const UUID t = seed_tenant();
  insert_legacy(*this, pool(), ctx(), t, 3);
  auto filled = Backfill(ctx(), pool(), t);
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  EXPECT_EQ(*filled, 3);
  append(t, "after");
  auto b = VerifyTenantChain(ctx(), pool(), t);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, std::nullopt);
  // The second run finds no row without a hash and reports 0.
  EXPECT_EQ(*Backfill(ctx(), pool(), t), 0);

  // Rows that have a hash are never recomputed: legacy rows before hashed
  // ones are filled from the empty hash, the hashed ones stay as they are.
  const UUID u = seed_tenant();
  insert_legacy(*this, pool(), ctx(), u, 2);
  exec(
      strf("UPDATE audit_log SET prev_hash = '', entry_hash = 'kept' WHERE tenant_id = '%s' AND id = "
           "(SELECT max(id) FROM audit_log WHERE tenant_id = '%s')",
           u.str(), u.str()));
  // One of the two rows already has a hash, so one is filled. The chain is not verified
  // afterwards: 'kept' is no digest of its row, and a walk would report it.
  EXPECT_EQ(*Backfill(ctx(), pool(), u), 1);
  auto chain = LoadChain(ctx(), pool(), u);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ((*chain)[0].PrevHash, "");
  EXPECT_EQ((*chain)[0].EntryHash, Hash((*chain)[0], ""));
  EXPECT_EQ((*chain)[1].EntryHash, "kept");
}

// The five rows are the hashed one, three legacy rows at index 1 to 3, and the new one. The first
// legacy row must link to the hashed row and the new row to the last legacy one. The final
// Backfill returns 0 because the append has filled all three.
TEST_F(ChainDB, AppendNeverChainsPastUnhashedRows) {
  // A failed start-up backfill leaves legacy rows without hashes; the next
  // append hashes them under its lock instead of forking past them.
  const UUID t = seed_tenant();
  const Entry first = append(t, "hashed");
  insert_legacy(*this, pool(), ctx(), t, 3);
  const Entry next = append(t, "after");
  auto chain = LoadChain(ctx(), pool(), t);
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->size(), 5u);
  EXPECT_EQ(VerifyChain(*chain), std::nullopt);
  EXPECT_EQ((*chain)[1].PrevHash, first.EntryHash);
  EXPECT_EQ(next.PrevHash, (*chain)[3].EntryHash);
  EXPECT_EQ(*Backfill(ctx(), pool(), t), 0);
}

TEST_F(ChainDB, StreamingSpansManyBatches) {
  const UUID t = seed_tenant();
  // Rows are made by the database in one statement, then hashed by the
  // backfill, so the chain crosses several cursor batches.
  exec(
      strf("INSERT INTO audit_log (tenant_id, action, details) SELECT '%s', 'bulk', "
           "jsonb_build_object('i', g) FROM generate_series(1, 12001) g",
           t.str()));
  EXPECT_EQ(*Backfill(ctx(), pool(), t), 12001);
  int64_t seen = 0, last = 0;
  bool ordered = true;
  // Comparing each id with the previous one checks the order while the rows arrive. The variable
  // last keeps the highest id, which the steps below use to pick a row near the end.
  ASSERT_TRUE(StreamChain(ctx(), pool(), t, [&](const Entry& e) {
                ordered = ordered && e.ID > last;
                last = e.ID;
                ++seen;
                return true;
              }).ok());
  EXPECT_EQ(seen, 12001);
  EXPECT_TRUE(ordered);
  // The chain has some 12,000 ids, far below the default min_segment_ids of 100,000, so this check
  // reads it as one range. Splitting is tested below.
  auto b = VerifyTenantChain(ctx(), pool(), t);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, std::nullopt);

  // A change deep in the chain is found in its batch.
  exec(strf("UPDATE audit_log SET action = 'x' WHERE id = %d", last - 10));
  b = VerifyTenantChain(ctx(), pool(), t);
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->EntryID, last - 10);

  // Stopping early ends the stream cleanly, and the pool serves the next
  // stream as before.
  for (int round = 0; round < 3; ++round) {
    // The callback returns true for the first two entries and false for the third, so it runs
    // three times. Stopping on request is a success, not an error, and repeating it shows that
    // giving up a connection does not exhaust the pool.
    seen = 0;
    ASSERT_TRUE(StreamChain(ctx(), pool(), t, [&](const Entry&) { return ++seen < 3; }).ok());
    EXPECT_EQ(seen, 3);
  }
  b = VerifyTenantChain(ctx(), pool(), t);
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*b)->EntryID, last - 10);
}

TEST_F(ChainDB, SplitVerificationFindsWhatOneWalkFinds) {
  // 40 rows split into four ranges of ten ids: every change at or next to
  // a range's edge must be reported exactly as one walk over the rows
  // reports it.
  struct Case {
    const char* name;
    const char* sql;  // every @ stands for the chain's first id
  };
  // The ranges start at offsets 0, 10, 20 and 30. With offsets 20 to 29 deleted, the third range
  // has no rows, and the row at 30 has to be checked against the hash of the row at 19. With
  // breaks at 12 and 35 the one at 12 must win, whichever range finishes first. No case deletes
  // offset 0 or 39, so the chain keeps its span of 40 ids.
  const Case cases[] = {
      {"untouched", "SELECT @"},
      {"first row of a range deleted", "DELETE FROM audit_log WHERE id = @ + 10"},
      {"last row of a range deleted", "DELETE FROM audit_log WHERE id = @ + 9"},
      {"a whole range deleted", "DELETE FROM audit_log WHERE id BETWEEN @ + 20 AND @ + 29"},
      {"prev_hash of a range's first row", "UPDATE audit_log SET prev_hash = 'x' WHERE id = @ + 20"},
      {"details of a range's last row", "UPDATE audit_log SET details = '{\"x\": 1}' WHERE id = @ + 29"},
      {"first row of the chain names a predecessor", "UPDATE audit_log SET prev_hash = 'x' WHERE id = @"},
      {"last row's hash emptied", "UPDATE audit_log SET entry_hash = '' WHERE id = @ + 39"},
      {"two breaks, the later range first in the list",
       "UPDATE audit_log SET action = 'y' WHERE id IN (@ + 35, @ + 12)"},
  };
  for (const Case& c : cases) {
    const UUID t = seed_tenant();
    exec(
        strf("INSERT INTO audit_log (tenant_id, action, details) SELECT '%s', 'bulk', "
             "jsonb_build_object('i', g) FROM generate_series(1, 40) g",
             t.str()));
    ASSERT_EQ(*Backfill(ctx(), pool(), t), 40) << c.name;
    // Each case adds a tenant to the same table, so the first id differs from case to case. The
    // offsets count on the 40 rows having consecutive ids.
    const int64_t first = *pool().query_value<int64_t>(ctx(), "SELECT min(id) FROM audit_log WHERE tenant_id = $1", t);
    std::string sql;
    // Puts the first id in place of each @, so with a first id of 81 the text "@ + 10" becomes "81
    // + 10" and the database does the sum.
    for (const char* p = c.sql; *p != '\0'; ++p) {
      if (*p == '@') {
        sql += std::to_string(first);
      } else {
        sql += *p;
      }
    }
    exec(sql);

    auto rows = LoadChain(ctx(), pool(), t);
    ASSERT_TRUE(rows.ok()) << c.name;
    // The plain walk over the loaded rows is the reference for both streamed checks.
    const std::optional<Break> walked = VerifyChain(*rows);
    auto split = VerifyTenantChain(ctx(), pool(), t, VerifyOptions{.segments = 4, .min_segment_ids = 10});
    ASSERT_TRUE(split.ok()) << c.name << ": " << split.error().message();
    // Compares whole breaks, the two hashes included, so a range that started from the wrong
    // predecessor would show even if it named the right row.
    EXPECT_EQ(*split, walked) << c.name;
    auto whole = VerifyTenantChain(ctx(), pool(), t, VerifyOptions{.segments = 1});
    ASSERT_TRUE(whole.ok()) << c.name;
    EXPECT_EQ(*whole, walked) << c.name;
    // Without this a change that damaged nothing would pass unnoticed, since three empty results
    // are equal too.
    if (std::string_view(c.name) != "untouched") {
      EXPECT_TRUE(walked.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace pellomar::auditchain
