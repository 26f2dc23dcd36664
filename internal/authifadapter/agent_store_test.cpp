// The agent registry and the agent keys over a migrated database.
#include "internal/authifadapter/agent_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::AgentSeed;

// Shared helpers for the tests below. beat() writes through the store, while value() and row()
// read back with plain SQL, so a test checks what the table holds and not only what the store
// answers.
class AgentRows : public testing::AgentDB {
 protected:
  // A fresh store for each call: its only member is a pool handle, so no state passes from one
  // call to the next except through the database.
  AgentStore store() { return AgentStore(pool()); }

  // Sends a registration with names derived from the id: "a1" gives machine id "m-a1" and host
  // name "host-a1". Without `issue` the call stands for a request that carried the identity's own
  // key; with it, for a keyless one whose new key hash is to be stored. A null `in` means the
  // fixture's `tenant`.
  Result<RegisteredAgent> beat(const std::string& id, const AgentHeartbeat& hb,
                               const std::optional<std::string>& issue = std::nullopt, const UUID* in = nullptr) {
    // Works on a copy because the tenant is filled in here: callers may pass {} and any TenantID
    // they set is overwritten.
    AgentHeartbeat h = hb;
    h.TenantID = in ? *in : tenant;
    return store().RegisterAgent(ctx(), id, "m-" + id, "host-" + id, h, issue);
  }
  // Runs a query whose $1 is the agent id and gives its single value. A failed query is recorded
  // with EXPECT, since gtest's ASSERT macros need a void function; the caller then goes on with a
  // default T.
  template <class T>
  T value(const std::string& sql, const std::string& id) {
    auto v = pool().query_value<T>(ctx(), sql, id);
    EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message());
    return v.ok() ? *v : T{};
  }
  // The columns a heartbeat writes, as one text.
  std::string row(const std::string& id) {
    // concat_ws skips NULL arguments, which would shift the later fields, so nullable columns are
    // turned into the word null first; an empty string keeps its place as an empty field. The last
    // field is t only while creation and last contact carry the same time, so it tells a new row
    // from a refreshed one.
    return value<std::string>(
        "SELECT concat_ws('|', machine_id, hostname, version, run_mode, engine_revision, lifecycle_status, "
        "coalesce(backup_interval_seconds::text, 'null'), wal_archive_enabled, wal_archive_error, "
        "mysql_binlog_archive_error, coalesce(discovered_count::text, 'null'), coalesce(discovery_error, 'null'), "
        "health::text, config::text, "
        "upgrade_channel, created_at = last_seen_at) FROM agents WHERE id = $1",
        id);
  }
};

TEST_F(AgentRows, RegisterAgentCreatesThenRefreshesWithTheKeepRules) {
  AgentHeartbeat first;
  first.Version = "1.3.2";
  first.RunMode = "daemon";
  first.EngineRevision = "r7";
  first.BackupIntervalSeconds = 3600;
  first.WALArchiveEnabled = true;
  first.WALArchiveError = "slot gone";
  first.MySQLBinlogArchiveError = "binlog purged";
  first.DiscoveredCount = 4;
  first.DiscoveryError = "";
  first.Health = {{"disk_full", "/var 99%"}};
  auto r = beat("a1", first);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->LifecycleStatus, "active");
  EXPECT_TRUE(r->Active);
  EXPECT_EQ(r->PreviousVersion, "");
  EXPECT_EQ(r->Config, AgentConfig{});
  EXPECT_FALSE(r->ConfigError.has_value());
  // The empty field after the count 4 is the discovery error, stored as "" and not as NULL. The
  // closing t holds because one statement sets both times from the same now().
  EXPECT_EQ(row("a1"),
            "m-a1|host-a1|1.3.2|daemon|r7|active|3600|t|slot gone|binlog purged|4||"
            "[{\"code\": \"disk_full\", \"message\": \"/var 99%\"}]|{}|stable|t");

  // Empty run mode and revision keep theirs, absent counts keep theirs, an
  // empty version is stored, no health list clears the issues.
  AgentHeartbeat second;
  auto again = beat("a1", second);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->PreviousVersion, "1.3.2");
  // Read field by field: the version is now empty, daemon, r7 and 3600 are kept, the switch is f
  // with two empty archive errors, the count stays 4, and the health list is []. The final f shows
  // that last_seen_at moved on while created_at stayed.
  EXPECT_EQ(row("a1"), "m-a1|host-a1||daemon|r7|active|3600|f|||4||[]|{}|stable|f");

  // A reported 0 replaces the count; a paused agent is refreshed and says so.
  ASSERT_TRUE(store().SetAgentLifecycle(ctx(), "a1", "paused", tenant).ok());
  AgentHeartbeat third;
  third.DiscoveredCount = 0;
  third.BackupIntervalSeconds = 0;
  third.Version = "1.3.3";
  auto paused = beat("a1", third);
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->LifecycleStatus, "paused");
  EXPECT_FALSE(paused->Active);
  // The interval shows 0 and not 3600: an optional holding 0 counts as given, and only an absent
  // one keeps the stored value.
  EXPECT_EQ(row("a1"), "m-a1|host-a1|1.3.3|daemon|r7|paused|0|f|||0||[]|{}|stable|f");

  // Past the column's 255 characters the host name fails the statement.
  AgentHeartbeat h;
  h.TenantID = tenant;
  // Called directly because beat() builds the host name from the id. 256 characters is one more
  // than the column takes.
  auto longName = store().RegisterAgent(ctx(), "a2", "", std::string(256, 'h'), h, std::nullopt);
  ASSERT_FALSE(longName.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix; the text behind
  // it comes from the failed statement and is left open.
  EXPECT_EQ(longName.error().message().rfind("register agent: ", 0), 0u) << longName.error().message();
}

TEST_F(AgentRows, RegisterAgentNeverTouchesARowOfAnotherTenant) {
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = other, .id = "shared", .key = "k1"}).ok());
  const std::string before = row("shared");
  // Both ways of speaking for an identity are tried, with its own key (no hash) and with a newly
  // issued one, since the tenant check must hold for each.
  for (const std::optional<std::string>& issue : {std::optional<std::string>(), std::optional<std::string>("h")}) {
    auto r = beat("shared", AgentHeartbeat{}, issue);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "register agent: agent id belongs to another tenant");
    EXPECT_TRUE(is(r.error(), ErrAgentOfAnotherTenant));
  }
  EXPECT_EQ(row("shared"), before);
  // row() does not include the tenant, so the owner is checked on its own.
  EXPECT_EQ(value<std::string>("SELECT tenant_id::text FROM agents WHERE id = $1", "shared"), other.str());
}

TEST_F(AgentRows, AKeylessHeartbeatGetsAKeyUntilTheKeyIsConfirmed) {
  // A missing key reads as "-", which no hex hash can equal.
  auto hash = [&](const std::string& id) {
    return value<std::string>("SELECT coalesce(agent_key_hash, '-') FROM agents WHERE id = $1", id);
  };
  // First contact stores the issued key; a second one before the key was
  // used replaces it (the first answer may have been lost).
  ASSERT_TRUE(beat("a1", {}, std::string(64, 'a')).ok());
  EXPECT_EQ(hash("a1"), std::string(64, 'a'));
  ASSERT_TRUE(beat("a1", {}, std::string(64, 'b')).ok());
  EXPECT_EQ(hash("a1"), std::string(64, 'b'));
  // The key's holder keeps it.
  ASSERT_TRUE(beat("a1", {}).ok());
  EXPECT_EQ(hash("a1"), std::string(64, 'b'));

  // Once the key has been used, only its holder speaks for the identity.
  ASSERT_TRUE(store().ConfirmAgentKey(ctx(), std::string(64, 'b')).ok());
  // Moves the last contact back an hour so that a refused heartbeat which still touched the row
  // would show. row() alone could not tell: its last field is f before and after. The check
  // against 59 minutes below relies on this step.
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE agents SET last_seen_at = now() - interval '1 hour'").ok());
  const std::string before = row("a1");
  auto r = beat("a1", {}, std::string(64, 'c'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "register agent: agent key required");
  EXPECT_TRUE(is(r.error(), ErrAgentKeyRequired));
  EXPECT_EQ(hash("a1"), std::string(64, 'b'));
  EXPECT_EQ(row("a1"), before);
  EXPECT_TRUE(value<bool>("SELECT last_seen_at < now() - interval '59 minutes' FROM agents WHERE id = $1", "a1"));
  ASSERT_TRUE(beat("a1", {}).ok());

  // A forgotten key: the next keyless heartbeat gets a new one.
  ASSERT_TRUE(store().ResetAgentKey(ctx(), "a1", tenant).ok());
  EXPECT_EQ(hash("a1"), "-");
  ASSERT_TRUE(beat("a1", {}, std::string(64, 'd')).ok());
  EXPECT_EQ(hash("a1"), std::string(64, 'd'));
  EXPECT_TRUE(is(store().ResetAgentKey(ctx(), "a1", other).error(), ErrAgentNotFound));
}

TEST_F(AgentRows, ResolveAgentKeysNamesTenantAndAgent) {
  ASSERT_TRUE(testing::setInstallationKey(pool(), ctx(), tenant, "inst-a").ok());
  ASSERT_TRUE(testing::setInstallationKey(pool(), ctx(), other, "inst-b").ok());
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = "a1", .key = "key-a1"}).ok());
  ASSERT_TRUE(
      testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = "a2", .key = "key-a2", .confirmed = false}).ok());
  ASSERT_TRUE(testing::seedAgent(pool(), ctx(), {.tenant = other, .id = "b1", .key = "key-b1"}).ok());
  // The lookup takes hashes, never raw keys, so each key in the table goes through this first.
  auto h = [](const std::string& s) { return platform::crypto::sha256_hex(s); };
  struct Case {
    const char* what;
    std::string api;
    std::optional<std::string> agent;
    std::optional<UUID> tenant;  // none: ErrInstallationKeyNotFound
    std::optional<std::string> id;
    bool confirmed;
  };
  // The agent key is searched only within the tenant that the installation key names. So key-b1
  // sent with inst-a gives that tenant and no agent, just like the unknown key-zz, while with
  // inst-b it names b1. Only an unknown installation key is an error, even when the agent key
  // exists.
  const Case cases[] = {
      {"unknown installation key", h("inst-x"), std::nullopt, std::nullopt, std::nullopt, false},
      {"unknown installation key, known agent key", h("inst-x"), h("key-a1"), std::nullopt, std::nullopt, false},
      {"installation key alone", h("inst-a"), std::nullopt, tenant, std::nullopt, false},
      {"confirmed agent key", h("inst-a"), h("key-a1"), tenant, "a1", true},
      {"unconfirmed agent key", h("inst-a"), h("key-a2"), tenant, "a2", false},
      {"unknown agent key", h("inst-a"), h("key-zz"), tenant, std::nullopt, false},
      {"agent key of another tenant", h("inst-a"), h("key-b1"), tenant, std::nullopt, false},
      {"the other tenant's own pair", h("inst-b"), h("key-b1"), other, "b1", true},
  };
  for (const Case& c : cases) {
    auto m = store().ResolveAgentKeys(ctx(), c.api, c.agent);
    if (!c.tenant) {
      ASSERT_FALSE(m.ok()) << c.what;
      EXPECT_TRUE(is(m.error(), ErrInstallationKeyNotFound)) << c.what << ": " << m.error().message();
      // A failed result has no match to look into, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.what << ": " << m.error().message();
    EXPECT_EQ(m->TenantID, *c.tenant) << c.what;
    EXPECT_EQ(m->AgentID, c.id) << c.what;
    EXPECT_EQ(m->Confirmed, c.confirmed) << c.what;
  }

  // Confirmation happens once: the first time stays.
  ASSERT_TRUE(store().ConfirmAgentKey(ctx(), h("key-a2")).ok());
  // Compared as text at the database's full precision: a second confirmation that wrote the time
  // again would give a later value.
  const std::string first = value<std::string>("SELECT agent_key_confirmed_at::text FROM agents WHERE id = $1", "a2");
  ASSERT_TRUE(store().ConfirmAgentKey(ctx(), h("key-a2")).ok());
  EXPECT_EQ(value<std::string>("SELECT agent_key_confirmed_at::text FROM agents WHERE id = $1", "a2"), first);
  EXPECT_TRUE(store().ResolveAgentKeys(ctx(), h("inst-a"), h("key-a2"))->Confirmed);

  // A new installation key replaces the old one at once.
  ASSERT_TRUE(store().SetInstallationAPIKey(ctx(), tenant, h("inst-new"), "inst-new").ok());
  EXPECT_TRUE(is(store().ResolveAgentKeys(ctx(), h("inst-a"), std::nullopt).error(), ErrInstallationKeyNotFound));
  EXPECT_EQ(store().ResolveAgentKeys(ctx(), h("inst-new"), std::nullopt)->TenantID, tenant);
}

TEST_F(AgentRows, ValidateAgentConfigNamesTheFirstBadField) {
  struct Case {
    AgentConfig c;
    std::string want;  // empty: valid
  };
  // Fields left out of an initializer are unset and pass. The limits are tested from both sides:
  // 256 cores pass while 257 and -1 fail, level 9 passes while 10 and -1 fail. "Balanced" and "
  // balanced" fail because values are neither case-folded nor trimmed.
  const Case cases[] = {
      {{}, ""},
      {{.Profile = "turbo", .Cores = 256, .ParallelJobs = 256, .Compression = "lz4", .CompressionLevel = 9}, ""},
      {{.Profile = "Balanced"}, "profile: ungültiger Wert \"Balanced\" (erlaubt: balanced, performance, turbo)"},
      {{.Profile = " balanced"}, "profile: ungültiger Wert \" balanced\" (erlaubt: balanced, performance, turbo)"},
      {{.Cores = 257}, "cores: Wert 257 außerhalb des Bereichs 0–256 (0 = auto)"},
      {{.Cores = -1}, "cores: Wert -1 außerhalb des Bereichs 0–256 (0 = auto)"},
      {{.ParallelJobs = 300}, "parallel_jobs: Wert 300 außerhalb des Bereichs 0–256 (0 = auto)"},
      {{.Compression = "brotli"}, "compression: ungültiger Wert \"brotli\" (erlaubt: none, gzip, lz4, zstd)"},
      {{.CompressionLevel = 10}, "compression_level: Wert 10 außerhalb des Bereichs 0–9 (0 = default)"},
      {{.CompressionLevel = -1}, "compression_level: Wert -1 außerhalb des Bereichs 0–9 (0 = default)"},
      // The order of the checks decides which message a config with two
      // faults gets.
      {{.Profile = "x", .Cores = -1}, "profile: ungültiger Wert \"x\" (erlaubt: balanced, performance, turbo)"},
      {{.Cores = 999, .Compression = "x"}, "cores: Wert 999 außerhalb des Bereichs 0–256 (0 = auto)"},
      // WAL archiving and the targets are not checked.
      {{.WALArchive = true, .PITRTargets = {{"oracle", "not a uuid"}}}, ""},
  };
  for (const Case& c : cases) {
    const Status st = ValidateAgentConfig(c.c);
    // A valid configuration is mapped to "", so one comparison covers both outcomes. The whole
    // message is compared because SetAgentConfig passes it on unchanged.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
  }
}

TEST_F(AgentRows, AgentConfigIsStoredWholeAndReadBack) {
  // The row has to exist first: SetAgentConfig answers ErrAgentNotFound instead of creating one.
  ASSERT_TRUE(beat("a1", {}).ok());
  AgentConfig c;
  c.ParallelJobs = 3;
  c.Compression = "gzip";
  // An explicit false is stored as a key of its own, unlike an unset switch, which leaves no key
  // behind.
  c.WALArchive = false;
  c.PITRTargets = {{"postgresql", "0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11"}};
  ASSERT_TRUE(store().SetAgentConfig(ctx(), "a1", tenant, c).ok());
  // jsonb orders keys by length and then by bytes, and prints a space after colons and commas:
  // compression and wal_archive (11), pitr_targets (12), parallel_jobs (13). The encoder's text
  // further down has its own key order and no spaces, so the two must not be compared with each
  // other.
  EXPECT_EQ(value<std::string>("SELECT config::text FROM agents WHERE id = $1", "a1"),
            "{\"compression\": \"gzip\", \"wal_archive\": false, \"pitr_targets\": {\"postgresql\": "
            "\"0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11\"}, \"parallel_jobs\": 3}");
  auto back = store().GetAgentConfig(ctx(), "a1", tenant);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
  // The heartbeat reads the same through its one statement.
  auto beatBack = beat("a1", {});
  ASSERT_TRUE(beatBack.ok());
  EXPECT_EQ(beatBack->Config, c);
  EXPECT_EQ(encodeAgentConfig(*back),
            "{\"parallel_jobs\":3,\"compression\":\"gzip\",\"wal_archive\":false,"
            "\"pitr_targets\":{\"postgresql\":\"0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11\"}}");

  // What is not set disappears; an invalid one changes nothing.
  ASSERT_TRUE(store().SetAgentConfig(ctx(), "a1", tenant, {.Cores = 2}).ok());
  EXPECT_EQ(value<std::string>("SELECT config::text FROM agents WHERE id = $1", "a1"), "{\"cores\": 2}");
  const Status bad = store().SetAgentConfig(ctx(), "a1", tenant, {.Cores = 2, .CompressionLevel = 10});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "compression_level: Wert 10 außerhalb des Bereichs 0–9 (0 = default)");
  EXPECT_EQ(value<std::string>("SELECT config::text FROM agents WHERE id = $1", "a1"), "{\"cores\": 2}");

  EXPECT_TRUE(is(store().SetAgentConfig(ctx(), "a1", other, c).error(), ErrAgentNotFound));
  auto missing = store().GetAgentConfig(ctx(), "a1", other);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("get agent config: ", 0), 0u) << missing.error().message();

  // A stored value of the wrong shape is reported, not guessed at.
  for (const char* stored : {R"({"cores": "4"})", R"({"cores": 1.5})", R"({"pitr_targets": ["x"]})", "[]"}) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(), "UPDATE agents SET config = $2::jsonb WHERE id = $1", std::string("a1"),
                                 std::string(stored))
                    .ok());
    auto r = store().GetAgentConfig(ctx(), "a1", tenant);
    ASSERT_FALSE(r.ok()) << stored;
    EXPECT_EQ(r.error().message().rfind("unmarshal agent config: ", 0), 0u) << r.error().message();
    // A heartbeat still refreshes the row and says what it could not read.
    auto hb = beat("a1", {});
    ASSERT_TRUE(hb.ok()) << stored;
    EXPECT_EQ(hb->Config, AgentConfig{}) << stored;
    ASSERT_TRUE(hb->ConfigError.has_value()) << stored;
    EXPECT_EQ(hb->ConfigError->message().rfind("unmarshal agent config: ", 0), 0u) << hb->ConfigError->message();
  }
  // Unknown keys and nulls are no fault.
  ASSERT_TRUE(pool().exec(ctx(), R"(UPDATE agents SET config = '{"cores": 8, "profile": null, "extra": [1]}')").ok());
  EXPECT_EQ(*store().GetAgentConfig(ctx(), "a1", tenant), AgentConfig{.Cores = 8});
}

TEST_F(AgentRows, PITRSettingsChangeOnlyTheirKeys) {
  ASSERT_TRUE(beat("a1", {}).ok());
  // Set beforehand so that the comparisons of the whole record below also show that profile, cores
  // and compression survive each change.
  ASSERT_TRUE(
      store().SetAgentConfig(ctx(), "a1", tenant, {.Profile = "turbo", .Cores = 4, .Compression = "zstd"}).ok());
  const std::string dbA = "0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11", dbB = "7c1e0f52-98d4-4f43-a8d2-6b0e6b3c5a10";
  using T = AgentStore::PITRTarget;
  auto config = [&] { return *store().GetAgentConfig(ctx(), "a1", tenant); };
  ASSERT_TRUE(store().SetAgentPITRSettings(ctx(), "a1", tenant, true, T{"postgresql", dbA}, false).ok());
  AgentConfig want{.Profile = "turbo", .Cores = 4, .Compression = "zstd", .WALArchive = true};
  want.PITRTargets = {{"postgresql", dbA}};
  EXPECT_EQ(config(), want);
  // Another engine's target joins; the same database again is no change.
  ASSERT_TRUE(store().SetAgentPITRSettings(ctx(), "a1", tenant, true, T{"mysql", dbB}, false).ok());
  // Allowed without replaceTarget because the target is already held by this very database; only a
  // different holder counts as taken.
  ASSERT_TRUE(store().SetAgentPITRSettings(ctx(), "a1", tenant, true, T{"postgresql", dbA}, false).ok());
  want.PITRTargets["mysql"] = dbB;
  EXPECT_EQ(config(), want);
  // Another database under a held key: only when told to replace.
  EXPECT_TRUE(is(store().SetAgentPITRSettings(ctx(), "a1", tenant, true, T{"postgresql", dbB}, false).error(),
                 ErrPITRTargetTaken));
  EXPECT_EQ(config(), want);
  ASSERT_TRUE(store().SetAgentPITRSettings(ctx(), "a1", tenant, true, T{"postgresql", dbB}, true).ok());
  want.PITRTargets["postgresql"] = dbB;
  EXPECT_EQ(config(), want);
  // The switch alone keeps the targets.
  ASSERT_TRUE(store().SetAgentPITRSettings(ctx(), "a1", tenant, false, std::nullopt, false).ok());
  want.WALArchive = false;
  EXPECT_EQ(config(), want);
  EXPECT_TRUE(
      is(store().SetAgentPITRSettings(ctx(), "a1", other, true, std::nullopt, false).error(), ErrAgentNotFound));
  // Asking to replace does not help when the agent is missing: the answer is still
  // ErrAgentNotFound.
  EXPECT_TRUE(is(store().SetAgentPITRSettings(ctx(), "nobody", tenant, true, T{"postgresql", dbA}, true).error(),
                 ErrAgentNotFound));
  EXPECT_EQ(config(), want);
}

TEST_F(AgentRows, GetAgentReadsTheRowOrNothing) {
  ASSERT_TRUE(beat("a1", {.Version = "1.3.2", .Health = {{"engine_unreachable", "5432"}}}).ok());
  // Puts the row in the state that is harder to read: a NULL display name must fall back to the
  // host name, a NULL discovery error must read as "", and a fixture agent must still be found by
  // this lookup, although the listing leaves fixtures out.
  ASSERT_TRUE(
      pool().exec(ctx(), "UPDATE agents SET display_name = NULL, discovery_error = NULL, is_fixture = true").ok());
  auto got = store().GetAgent(ctx(), "a1", tenant);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::optional<Agent> a = *got;
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ID, "a1");
  EXPECT_EQ(a->TenantID, tenant);
  EXPECT_EQ(a->MachineID, "m-a1");
  EXPECT_EQ(a->Name(), "host-a1");
  EXPECT_EQ(a->Version, "1.3.2");
  EXPECT_EQ(a->LifecycleStatus, "active");
  EXPECT_EQ(a->DiscoveryError, "");
  EXPECT_EQ(a->UpgradeChannel, "stable");
  EXPECT_TRUE(a->LastSeenAt.has_value());
  // The heartbeat gave no count, so it reads as absent, which differs from a reported 0.
  EXPECT_FALSE(a->DiscoveredCount.has_value());
  EXPECT_EQ(a->Health, (std::vector<HealthIssue>{{"engine_unreachable", "5432"}}));
  EXPECT_EQ(a->MySQLBinlogArchiveError, "");

  // The heartbeat's own statement stores the binlog archiver's error too.
  AgentHeartbeat hb{.TenantID = tenant, .Version = "1.3.2"};
  hb.MySQLBinlogArchiveError = "binlog purged before upload";
  ASSERT_TRUE(
      store()
          .RegisterAgentHeartbeat(ctx(), "a1", "m-a1", "host-a1", hb, std::nullopt, std::chrono::system_clock::now())
          .ok());
  a = *store().GetAgent(ctx(), "a1", tenant);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->MySQLBinlogArchiveError, "binlog purged before upload");

  // The lookup itself succeeds here and holds an empty optional, in contrast to the cancelled one
  // below, which gives no result at all.
  EXPECT_FALSE(store().GetAgent(ctx(), "a1", other)->has_value());
  EXPECT_FALSE(store().GetAgent(ctx(), "nobody", tenant)->has_value());
  // A lookup that fails says so rather than reading as no agent.
  auto [gone, cancel] = ctx().with_cancel();
  cancel();
  EXPECT_FALSE(store().GetAgent(gone, "a1", tenant).ok());
  EXPECT_TRUE(is(store().SetAgentLifecycle(ctx(), "nobody", "paused", tenant).error(), ErrAgentNotFound));

  // The stored health list, read leniently.
  struct Case {
    std::string text;
    std::vector<HealthIssue> want;
  };
  // Unknown keys are ignored and a missing message becomes "", but a code of the wrong type, an
  // object in place of the list or broken text gives an empty list and no error.
  const Case cases[] = {
      {"", {}},
      {"[]", {}},
      {R"([{"code":"disk_full","message":"x","extra":1},{"code":"c"}])", {{"disk_full", "x"}, {"c", ""}}},
      {"not json", {}},
      {R"({"code":"disk_full"})", {}},
      {R"([{"code":5}])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unmarshalAgentHealth(c.text), c.want) << c.text;
}

TEST_F(AgentRows, InstallationTenantIsTheOldestTenant) {
  // Makes `other` clearly the older tenant, so the result depends on created_at and not on the
  // order in which the fixture created the two.
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE tenants SET created_at = now() - interval '1 year' WHERE id = $1", other).ok());
  auto t = store().InstallationTenantID(ctx());
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t, other);
  // The hash covers the exact stored text, here the two characters {} that a newly registered
  // agent has, cut to the first 12 hex digits.
  EXPECT_EQ(agentConfigHash("{}"), "44136fa355b3");
}

}  // namespace
}  // namespace pellomar::authifadapter
