/*
 * Tests the anchor functions from the key file up to the database. The plain tests fix the
 * accepted key forms, the signed payload text, the signature check and the comparison of anchors
 * with a hand-built chain; openssl confirms a signature as a second implementation. The AnchorDB
 * fixture then works on real tables, where append-only rules, shortened chains and concurrent
 * writers come in. Payload() ties the two halves together: the text that was signed must be
 * rebuilt exactly from the stored row, or CheckSignatures reports a break.
 */
#include "internal/auditchain/anchor.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/auditchain/audit_testing.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/scratch.hpp"
#include "test/support/tsa_fixture.hpp"

namespace pellomar::auditchain {
namespace {

namespace fs = std::filesystem;
using testing::AuditDB;

using testing::at;

using test::slurp;
using test::TempDir;
using test::writeFile;

// 64 hex digits, the 32-byte Ed25519 seed in the form the key file holds it.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

TEST(KeyFile, AcceptedAndRefusedForms) {
  TempDir dir;
  const std::string path = dir / "audit-anchor.key";
  std::string upper = kSeedHex;
  // The cast matters because toupper is undefined for negative char values; the digits pass
  // through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  // The wrong lengths lie one byte, or two digits, to either side of 64. The non-hex case keeps 64
  // characters (63 + 1), so the character alone is at fault.
  const Case cases[] = {
      {"lowercase with line feed", kSeedHex + "\n", true},
      {"capitals", upper, true},
      {"surrounding blanks and tabs", " \t" + kSeedHex + " \r\n\n", true},
      {"62 digits", kSeedHex.substr(0, 62), false},
      {"66 digits", kSeedHex + "ab", false},
      {"non-hex character", kSeedHex.substr(0, 63) + "g", false},
      {"inner blank", kSeedHex.substr(0, 32) + " " + kSeedHex.substr(32), false},
      {"empty", "", false},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    // The same path is rewritten for each case, so LoadSigner has to read the file afresh on each
    // call.
    writeFile(path, c.content);
    auto s = LoadSigner(path);
    ASSERT_EQ(s.ok(), c.ok) << c.name;
    if (s.ok()) {
      ids.insert(s->KeyID());
    } else {
      // The refused forms share one message, which names the path but does not repeat the content.
      EXPECT_EQ(s.error().message(), "anchor key " + path + ": ungueltiges Format") << c.name;
    }
  }
  // Every accepted form is the same key; the RFC 8032 test vector's public
  // key follows from the seed.
  ASSERT_EQ(ids.size(), 1u);
  writeFile(path, kSeedHex);
  const PublicKey pub = LoadSigner(path)->Public();
  EXPECT_EQ(platform::text::hex_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The id follows from the public key alone, so it can be computed without the signer.
  EXPECT_EQ(KeyID(pub), *ids.begin());
  EXPECT_EQ(KeyID(pub).size(), 16u);
}

TEST(KeyFile, CreatedOnceDurablyAndShared) {
  TempDir dir;
  const std::string path = dir / "audit-anchor.key";
  EXPECT_FALSE(LoadSigner(path).ok());
  EXPECT_FALSE(fs::exists(path)) << "LoadSigner must not create the file";

  // Concurrent creators end up with one file and one key.
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes its own element, so no lock is needed and nothing
  // is reallocated under them.
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto s = LoadOrCreateSigner(path);
      ids[i] = s.ok() ? s->KeyID() : s.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask also covers the set-id and sticky bits, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string content = slurp(path);
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  // The first character outside the lowercase hex set sits at index 64 and is the closing line
  // feed, so the 64 before it are all digits of the seed.
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(LoadSigner(path)->KeyID(), ids[0]);
  EXPECT_EQ(LoadOrCreateSigner(path)->KeyID(), ids[0]);
  // No temporary files are left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  // LoadOrCreateSigner creates the file but not its directory.
  EXPECT_FALSE(LoadOrCreateSigner(dir / "missing-dir/audit-anchor.key").ok());
  EXPECT_FALSE(fs::exists(dir / "missing-dir"));
}

// An anchor with fixed fields, not yet signed. The fraction .000006 shows whether leading zeros
// survive in the payload.
Anchor sample_anchor() {
  Anchor a;
  a.TenantID = *UUID::parse("11111111-2222-3333-4444-555555555555");
  a.HeadID = 42;
  a.HeadHash = std::string(64, 'c');
  a.EntryCount = 42;
  a.AnchoredAt = at("2024-01-02T03:04:05.000006Z");
  return a;
}

TEST(Anchor, PayloadAndSignatureVerifyWithOpenSSL) {
  TempDir dir;
  writeFile(dir / "k", kSeedHex);
  const Signer signer = *LoadSigner(dir / "k");
  Anchor a = sample_anchor();
  // The version tag, tenant, head id, head hash, entry count and time, joined by "|". Order and
  // format are part of what is signed: changing either would invalidate the signatures already
  // stored.
  EXPECT_EQ(a.Payload(), "pellomar-audit-anchor-v1|11111111-2222-3333-4444-555555555555|42|" + std::string(64, 'c') +
                             "|42|2024-01-02T03:04:05.000006Z");
  a.AnchoredAt = at("2024-01-02T03:04:05Z");
  // A whole second still gets six fraction digits, so one point in time has one text.
  EXPECT_EQ(a.Payload().substr(a.Payload().rfind('|') + 1), "2024-01-02T03:04:05.000000Z");

  signer.Sign(a);
  EXPECT_EQ(a.KeyID, signer.KeyID());
  // An Ed25519 signature is 64 bytes, hence 128 hex digits.
  ASSERT_EQ(a.Signature.size(), 128u);
  EXPECT_EQ(a.Signature.find_first_not_of("0123456789abcdef"), std::string::npos);

  // An independent verifier: openssl pkeyutl over the payload.
  const PublicKey pub = signer.Public();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  ASSERT_NE(key, nullptr);
  FILE* f = std::fopen((dir / "pub.pem").c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(PEM_write_PUBKEY(f, key), 1);
  // Closing flushes the buffered PEM to disk; openssl reads the file as a separate step and needs
  // it complete.
  std::fclose(f);
  EVP_PKEY_free(key);
  writeFile(dir / "payload", a.Payload());
  // The anchor carries the signature as hex, while pkeyutl expects the raw bytes.
  writeFile(dir / "sig", *platform::text::hex_decode(a.Signature));
  // With -rawin openssl takes the payload itself as input and not a digest made beforehand.
  const std::vector<std::string> verify = {"pkeyutl", "-verify", "-pubin",        "-inkey",   dir / "pub.pem",
                                           "-rawin",  "-in",     dir / "payload", "-sigfile", dir / "sig"};
  Status st = test::run_openssl(verify);
  EXPECT_TRUE(st.ok()) << st.error().message();
  // ... and refuses a payload changed by one character.
  writeFile(dir / "payload", a.Payload() + "0");
  EXPECT_FALSE(test::run_openssl(verify).ok());
}

TEST(Anchor, CheckSignaturesNamesTheFirstBadAnchor) {
  TempDir dir;
  writeFile(dir / "k", kSeedHex);
  const Signer signer = *LoadSigner(dir / "k");
  Anchor good = sample_anchor();
  signer.Sign(good);
  const std::vector<PublicKey> keys = {signer.Public()};
  // A repeated anchor is no break here; the check looks at each signature and not at duplicates.
  EXPECT_EQ(CheckSignatures({good, good}, keys), std::nullopt);
  EXPECT_EQ(CheckSignatures({}, {}), std::nullopt);

  auto unknown = CheckSignatures({good}, {});
  ASSERT_TRUE(unknown);
  // An unknown key has a reason of its own, apart from a bad signature, and puts the key id in the
  // last field. The action is empty because the chain is not at hand.
  EXPECT_EQ(*unknown, (Break{42, "", "anchor_key_unknown", "", good.KeyID}));

  struct Case {
    const char* name;
    std::function<void(Anchor&)> tamper;
  };
  // The first two cases spoil the signature text. The others change one signed field each and keep
  // the old signature, so together they show that the field is covered by it.
  const Case cases[] = {
      {"signature not hex", [](Anchor& a) { a.Signature[0] = 'z'; }},
      {"signature short", [](Anchor& a) { a.Signature.resize(126); }},
      {"head id", [](Anchor& a) { a.HeadID = 41; }},
      {"head hash", [](Anchor& a) { a.HeadHash[0] = 'd'; }},
      {"entry count", [](Anchor& a) { a.EntryCount = 43; }},
      {"time", [](Anchor& a) { a.AnchoredAt += std::chrono::microseconds(1); }},
      {"tenant", [](Anchor& a) { a.TenantID = UUID(); }},
  };
  for (const Case& c : cases) {
    Anchor bad = good;
    c.tamper(bad);
    auto b = CheckSignatures({good, bad}, keys);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->Reason, "anchor_signature") << c.name;
    // The break reports the anchor as found: in the head id case that is the altered 41, not the
    // 42 that was signed.
    EXPECT_EQ(b->EntryID, bad.HeadID) << c.name;
    EXPECT_EQ(b->StoredHash, bad.HeadHash) << c.name;
  }
  // TSA fields are not signed.
  Anchor stamped = good;
  stamped.TSAStatus = "ok";
  stamped.TSAToken = "token";
  EXPECT_EQ(CheckSignatures({stamped}, keys), std::nullopt);
}

TEST(Anchor, VerifyAnchorsAgainstAChain) {
  std::vector<Entry> chain;
  // Builds ids 10, 20, 30 and 40 with hashes of repeated "1" to "4". Ids and positions differ on
  // purpose: the entry with id 30 is the third, so an anchor there must count 3.
  for (int i = 1; i <= 4; ++i) {
    Entry e;
    e.ID = i * 10;
    e.Action = "act." + std::to_string(i);
    e.EntryHash = std::string(64, static_cast<char>('0' + i));
    chain.push_back(e);
  }
  auto anchor = [&](int64_t head, const std::string& hash, int64_t count) {
    Anchor a;
    a.HeadID = head;
    a.HeadHash = hash;
    a.EntryCount = count;
    return a;
  };
  EXPECT_EQ(VerifyAnchors(chain, {}), std::nullopt);
  EXPECT_EQ(VerifyAnchors(chain, {anchor(20, chain[1].EntryHash, 2), anchor(40, chain[3].EntryHash, 4)}), std::nullopt);
  // The anchor's claim comes first and the chain's value last: the anchor says 4 entries, but the
  // chain holds 3 up to id 30.
  EXPECT_EQ(VerifyAnchors(chain, {anchor(30, chain[2].EntryHash, 4)}), (Break{30, "act.3", "anchor_count", "4", "3"}));
  EXPECT_EQ(VerifyAnchors(chain, {anchor(30, "other", 3)}),
            (Break{30, "act.3", "anchor_head_hash", "other", chain[2].EntryHash}));
  // Without an entry of that id there is no action to name and no chain value to set against the
  // anchor's hash.
  EXPECT_EQ(VerifyAnchors(chain, {anchor(50, "h5", 5)}), (Break{50, "", "anchor_head_missing", "h5", ""}));
  // The first failing anchor in the anchors' order wins, wherever its head is.
  EXPECT_EQ(VerifyAnchors(chain, {anchor(40, chain[3].EntryHash, 9), anchor(10, "x", 1)})->EntryID, 40);
}

// Signs with one fixed key and calls CreateAnchor directly, without the service, so nothing here
// enters a key in the keyring unless the test does it.
class AnchorDB : public AuditDB {
 protected:
  void SetUp() override {
    AuditDB::SetUp();
    writeFile(dir_ / "k", kSeedHex);
    signer_ = *LoadSigner(dir_ / "k");
  }
  Result<Anchor> anchor(const UUID& t, TimePoint now = at("2024-01-02T03:04:05Z")) {
    // The empty fourth argument means no time stamp is fetched, which leaves the status at "none".
    return CreateAnchor(ctx(), pool(), *signer_, {}, "manual", t, now);
  }
  TempDir dir_;
  std::optional<Signer> signer_;
};

TEST_F(AnchorDB, CreateAnchorsOnlyANewHead) {
  const UUID t = seed_tenant();
  auto none = anchor(t);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is(none.error(), ErrNothingToAnchor));

  std::vector<Entry> made;
  for (int i = 0; i < 3; ++i) made.push_back(append(t, "act"));
  // Appended last, so a head or count taken without the tenant filter would pick this entry up.
  append(seed_tenant(), "other tenant");
  auto a = anchor(t, at("2024-01-02T03:04:05.0000065Z"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_GT(a->ID, 0);
  EXPECT_EQ(a->HeadID, made.back().ID);
  EXPECT_EQ(a->HeadHash, made.back().EntryHash);
  EXPECT_EQ(a->EntryCount, 3);
  EXPECT_EQ(a->TSAStatus, "none");
  // The .0000065 passed in is rounded up to .000007. The time must be cut to microseconds before
  // signing; otherwise the database value would rebuild a different payload.
  EXPECT_EQ(canonicalTime(a->AnchoredAt), "2024-01-02T03:04:05.000007Z");

  auto again = anchor(t);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is(again.error(), ErrNothingToAnchor));

  append(t, "act");
  auto next = anchor(t);
  ASSERT_TRUE(next.ok());
  // The count covers the whole chain up to the head, not just what was added since the last
  // anchor.
  EXPECT_EQ(next->EntryCount, 4);

  // What was stored is what was signed.
  auto listed = ListAnchors(ctx(), pool(), t);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Payload(), a->Payload());
  EXPECT_EQ(CheckSignatures(*listed, std::vector<PublicKey>{signer_->Public()}), std::nullopt);
  EXPECT_EQ((*listed)[1].Source, "manual");
  EXPECT_TRUE((*listed)[1].TSAToken.empty());

  // The table refuses changes.
  for (const char* sql : {"UPDATE audit_chain_anchors SET entry_count = 1", "DELETE FROM audit_chain_anchors"}) {
    auto r = pool().exec(ctx(), sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_NE(r.error().message().find("audit_chain_anchors ist append-only"), std::string::npos);
  }
}

TEST_F(AnchorDB, RemovingTheNewestEntriesIsFoundAndStopsAnchoring) {
  const UUID t = seed_tenant();
  for (int i = 0; i < 5; ++i) append(t, "act");
  ASSERT_TRUE(anchor(t).ok());
  // Removes the newest two of five entries. The three left still link up, so the chain check alone
  // finds nothing, while the anchor names the fifth entry, which is gone.
  exec(
      strf("DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log WHERE tenant_id = '%s' "
           "ORDER BY id DESC LIMIT 2)",
           t.str()));
  // The shortened chain is consistent in itself; the anchor is not.
  auto check = CheckTenant(ctx(), pool(), t);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->chain, std::nullopt);
  ASSERT_TRUE(check->anchors_break);
  EXPECT_EQ(check->anchors_break->Reason, "anchor_head_missing");
  auto chain = LoadChain(ctx(), pool(), t);
  EXPECT_EQ(VerifyAnchors(*chain, check->anchors)->Reason, "anchor_head_missing");

  // The failing anchor cannot be removed, so the tenant stays unanchored,
  // also after new entries.
  for (int round = 0; round < 2; ++round) {
    append(t, "act");
    auto a = anchor(t);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(is(a.error(), ErrChainBroken));
  }
  EXPECT_EQ(ListAnchors(ctx(), pool(), t)->size(), 1u);
}

TEST_F(AnchorDB, KeyringTrustsEveryKeyThatSigned) {
  const PublicKey a = signer_->Public();
  ASSERT_TRUE(RegisterAnchorKey(ctx(), pool(), a).ok());
  ASSERT_TRUE(RegisterAnchorKey(ctx(), pool(), a).ok());  // idempotent
  TempDir other;
  const Signer second = *LoadOrCreateSigner(other / "k");
  ASSERT_TRUE(RegisterAnchorKey(ctx(), pool(), second.Public()).ok());
  auto ring = LoadAnchorKeyring(ctx(), pool());
  ASSERT_TRUE(ring.ok());
  // Three registrations of two different keys leave two rows.
  ASSERT_EQ(ring->size(), 2u);
  EXPECT_TRUE(std::find(ring->begin(), ring->end(), a) != ring->end());
  EXPECT_TRUE(std::find(ring->begin(), ring->end(), second.Public()) != ring->end());
  auto r = pool().exec(ctx(), "DELETE FROM audit_anchor_keys");
  // Removing a key would turn the anchors signed with it into "anchor_key_unknown" breaks, so the
  // table has to refuse it.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("audit_anchor_keys ist append-only"), std::string::npos);
}

TEST_F(AnchorDB, ConcurrentAnchorsOfOneTenantAllVerify) {
  const UUID t = seed_tenant();
  for (int i = 0; i < 20; ++i) append(t, "act");
  std::vector<std::thread> threads;
  std::atomic<int> made{0}, failed{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto a = anchor(t);
      if (a.ok()) {
        ++made;
      } else if (!is(a.error(), ErrNothingToAnchor)) {
        ++failed;
      }
      // Each thread moves the head after its attempt, so appends and anchors overlap. The four
      // entries added here and the 20 from before give the 24 checked at the end.
      append(t, "act");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  // How many threads find a new head depends on timing; that one does is certain, as the chain
  // starts unanchored.
  EXPECT_GE(made.load(), 1);
  auto check = CheckTenant(ctx(), pool(), t);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->chain, std::nullopt);
  EXPECT_EQ(check->anchors_break, std::nullopt);
  EXPECT_EQ(check->entries, 24);
}

}  // namespace
}  // namespace pellomar::auditchain
