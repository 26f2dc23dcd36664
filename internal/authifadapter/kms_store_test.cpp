// The key-management settings and records over a migrated database, the
// one choice of the key provider in effect, and the S3 targets with their
// sealed secret key against the S3 stand-in.
#include "internal/authifadapter/kms_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/service.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/authifadapter/store_testing.hpp"
#include "internal/storage/storage_testing.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::authifadapter {
namespace {

class KMSRecords : public testing::IdentityDB {
 protected:
  // A new store for every call, so a value read back comes from the database and not from an
  // object that did the writing.
  KMSStore store() { return KMSStore(pool()); }
};

// Version and provider settings are written by separate calls. Saving provider, endpoint and key
// id must leave the version alone, because a save that reset it would lose count of earlier
// rotations.
TEST_F(KMSRecords, TheConfigurationKeepsItsVersionAcrossSaves) {
  auto fresh = store().GetKMSConfig(ctx());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->Provider, "off");
  EXPECT_EQ(fresh->KeyVersion, 1);
  EXPECT_FALSE(fresh->LastRotateAt);

  // 4 differs from the default 1, so a save that put the version back to its default would show
  // below.
  ASSERT_TRUE(store().SetKMSVersion(ctx(), 4).ok());
  ASSERT_TRUE(store().SetKMSConfig(ctx(), "vault", "https://vault.example:8200", "backups").ok());
  auto saved = store().GetKMSConfig(ctx());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Provider, "vault");
  EXPECT_EQ(saved->Endpoint, "https://vault.example:8200");
  EXPECT_EQ(saved->KeyID, "backups");
  EXPECT_EQ(saved->KeyVersion, 4);
  // The time was empty at the start and is set now. The check comes after both writes, so it does
  // not tell which of them set it.
  EXPECT_TRUE(saved->LastRotateAt);

  // Without its row (which the schema brings) the reader gives the default
  // and a save brings the row back.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM kms_config").ok());
  // The default equals what the fresh row held, off and 1, so a caller cannot and need not tell a
  // missing row from an untouched one.
  auto none = store().GetKMSConfig(ctx());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Provider, "off");
  EXPECT_EQ(none->KeyVersion, 1);
  // An empty provider is stored as it is and not turned into "off". Readers have to treat both as
  // nothing chosen.
  ASSERT_TRUE(store().SetKMSConfig(ctx(), "", "e", "k").ok());
  EXPECT_EQ(store().GetKMSConfig(ctx())->KeyID, "k");
  EXPECT_EQ(store().GetKMSConfig(ctx())->Provider, "");
}

// The mode change is addressed by a backup id but lands on backup requests, which carry a database
// name instead. The test shows that tenant, name and status all take part in finding the request.
TEST_F(KMSRecords, KeyRefAndModeStayWithTheirTenantAndDatabase) {
  // Two tenants own a database named "app", so a lookup by name alone would reach the wrong one.
  // "shop" does the same for a lookup by tenant alone.
  const UUID tenant = seed_tenant(), other = seed_tenant();
  const UUID app = seed_database({.tenant = tenant, .name = "app"});
  seed_database({.tenant = tenant, .name = "shop"});
  seed_database({.tenant = other, .name = "app"});
  auto backup = pool().query_value<UUID>(ctx(),
                                         "INSERT INTO backups (tenant_id, database_id, status, agent_id) "
                                         "VALUES ($1, $2, 'pending', 'a') RETURNING id",
                                         tenant, app);
  ASSERT_TRUE(backup.ok()) << backup.error().message();

  // A backup that exists without a key ref reads as "", which is distinct from the error a foreign
  // backup gives further down.
  EXPECT_EQ(*store().GetBackupKeyRef(ctx(), tenant, *backup), "");
  ASSERT_TRUE(store().SetBackupKeyRef(ctx(), tenant, *backup, "kms:v3").ok());
  EXPECT_EQ(*store().GetBackupKeyRef(ctx(), tenant, *backup), "kms:v3");
  // A write under the wrong tenant reports success and changes nothing: the ref stays kms:v3. An
  // ok result is therefore no proof that a row was hit.
  ASSERT_TRUE(store().SetBackupKeyRef(ctx(), other, *backup, "kms:v9").ok());
  EXPECT_EQ(*store().GetBackupKeyRef(ctx(), tenant, *backup), "kms:v3");
  auto foreign = store().GetBackupKeyRef(ctx(), other, *backup);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(is(foreign.error(), ErrBackupNotFound));

  // Just the first row matches the backup's tenant, its database name and the status claimed. Each
  // of the others differs in exactly one of the three, so dropping any one condition from the
  // update would turn a row's expected "agent" into "kms".
  struct Request {
    UUID tenant;
    const char* database;
    const char* status;
    const char* mode;  // after the change
  } requests[] = {
      {tenant, "app", "claimed", "kms"},
      {tenant, "app", "pending", "agent"},
      {tenant, "shop", "claimed", "agent"},
      {other, "app", "claimed", "agent"},
  };
  // The insert leaves encryption_mode out, so the rows expected to stay "agent" show the column's
  // default as well.
  for (const Request& q : requests) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by) "
                                 "VALUES ($1, $2, $3, 'a')",
                                 q.tenant, q.database, q.status)
                    .ok());
  }
  ASSERT_TRUE(store().SetBackupRequestEncryptionMode(ctx(), tenant, *backup, "kms").ok());
  // Tenant, name and status together are unique in the table above, so this query finds a single
  // row per entry.
  for (const Request& q : requests) {
    SCOPED_TRACE(std::string(q.database) + " " + q.status);
    auto mode = pool().query_value<std::string>(ctx(),
                                                "SELECT encryption_mode FROM backup_requests WHERE tenant_id = $1 "
                                                "AND database_name = $2 AND status = $3",
                                                q.tenant, q.database, q.status);
    ASSERT_TRUE(mode.ok()) << mode.error().message();
    EXPECT_EQ(*mode, q.mode);
  }
  // A mode the store does not accept comes back as an error, even for a backup that exists.
  EXPECT_FALSE(store().SetBackupRequestEncryptionMode(ctx(), tenant, *backup, "plain").ok());
}

// A stored provider other than "" or "off" is taken with its own endpoint and key id; otherwise
// the settings are used as a whole. The two sources are not mixed, except that the key version
// comes from the stored side in both cases.
TEST(ResolveKMSProvider, StoredSettingsComeFirstAndTheVersionIsAlwaysStored) {
  // The two local cases name master.key relative to this directory, so the file is written before
  // they are resolved.
  storage::testing::TempDir keys;
  { std::ofstream(keys / "master.key") << std::string(64, 'a') << "\n"; }
  auto stored = [](std::string p, std::string e, std::string k, int64_t v) {
    KMSConfig c;
    c.Provider = std::move(p);
    c.Endpoint = std::move(e);
    c.KeyID = std::move(k);
    c.KeyVersion = v;
    return c;
  };
  // The settings side takes no version here, so an expected version can follow from the stored one
  // alone.
  auto settings = [](std::string p, std::string e, std::string k) {
    config::KMSConfig c;
    c.Provider = std::move(p);
    c.Endpoint = std::move(e);
    c.KeyID = std::move(k);
    return c;
  };
  // In "stored wins" the key id is master.key and not key-1, which shows that nothing of the
  // settings leaks in. In "settings when stored empty" a stored version 0 comes out as 1, so a
  // version below the first one is not handed on.
  struct Case {
    const char* what;
    KMSConfig stored;
    config::KMSConfig settings;
    std::string name, keyID, error;  // name "": no provider
    int64_t version;
  } cases[] = {
      {"nothing anywhere", stored("off", "", "", 3), settings("", "", ""), "", "", "", 3},
      {"settings when stored off", stored("off", "", "", 2), settings("aws", "eu-west-1", "key-1"), "aws", "key-1", "",
       2},
      {"settings when stored empty", stored("", "", "", 0), settings("local", "", "master.key"), "local", "master.key",
       "", 1},
      {"stored wins", stored("local", "", "master.key", 5), settings("aws", "", "key-1"), "local", "master.key", "", 5},
      {"settings off", stored("off", "", "", 1), settings("off", "x", "y"), "", "", "", 1},
      {"clear endpoint", stored("vault", "http://vault.example:8200", "t", 1), settings("", "", ""), "", "",
       "kms: endpoint http://vault.example:8200 muss https verwenden", 1},
      {"unknown", stored("hsm", "", "k", 1), settings("", "", ""), "", "", "kms: unbekannter provider \"hsm\"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = resolveKMSProvider(c.stored, c.settings, {}, keys.path());
    // For a refused case the message is all that counts: name, key id and version of those rows
    // are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Name, c.name);
    // Having no provider is a success with an empty pointer, not an error. Callers have to test
    // Provider before they use it.
    EXPECT_EQ(static_cast<bool>(got->Provider), !c.name.empty());
    EXPECT_EQ(got->KeyID, c.keyID);
    EXPECT_EQ(got->KeyVersion, c.version);
  }
}

// After a change of key file, artifacts sealed under the old one must stay readable. The key id
// the artifact names decides which file is used, not the key id now configured.
TEST(ResolveKMSProvider, ReadsTakeTheArtifactsOwnKeyFile) {
  storage::testing::TempDir keys;
  const std::string oldKey(64, 'a'), newKey(64, 'b');
  {
    std::ofstream(keys / "old.key") << oldKey << "\n";
    std::ofstream(keys / "new.key") << newKey << "\n";
  }
  KMSConfig stored;
  stored.Provider = "local";
  stored.KeyID = "old.key";
  auto before = resolveKMSProvider(stored, {}, {}, keys.path());
  ASSERT_TRUE(before.ok()) << before.error().message();
  // The wrapped key made here under old.key is what both reads below try to open.
  auto wrapped = before->Provider->Wrap(Context::background(), std::string(32, 'k'));
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message();

  // Provider and directory stay the same and just the key id moves on, so the failure that follows
  // is due to the key alone.
  stored.KeyID = "new.key";
  auto after = resolveKMSProvider(stored, {}, {}, keys.path());
  ASSERT_TRUE(after.ok());
  // The wrong key gives an error and not some other 32 bytes, so a caller notices before it
  // decrypts anything with the result.
  EXPECT_FALSE(after->Provider->Unwrap(Context::background(), 1, *wrapped).ok());
  auto own = after->forKeyID("old.key");
  ASSERT_TRUE(own.ok()) << own.error().message();
  auto key = (*own)->Unwrap(Context::background(), 1, *wrapped);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(std::string(key->view()), std::string(32, 'k'));
  // The key id of an artifact cannot lead outside the key directory.
  EXPECT_FALSE(after->forKeyID("../elsewhere.key").ok());

  // old.key still lies in the directory, but without a provider in effect there is nothing to read
  // it with, so the lookup fails although the resolve succeeded.
  auto none = resolveKMSProvider({}, {}, {}, keys.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->forKeyID("old.key").ok());
}

// Uploads, write checks and the KMS page resolve the provider in effect
// without reading the providers the page kept: a resolve works while that
// history cannot be read. Only opening an artifact whose row names no
// sealer reads it, and there finds the provider that sealed it.
TEST_F(KMSRecords, OnlyAnArtifactWithoutARecordedSealerReadsTheKeptProviders) {
  storage::testing::TempDir keys;
  { std::ofstream(keys / "old.key") << std::string(64, 'a') << "\n"; }
  Service svc(pool());
  // With empty settings nothing takes over once the stored provider is switched off, so the later
  // resolve ends with no provider at all.
  svc.SetKMSSettings({}, keys.path());
  ASSERT_TRUE(store().SetKMSConfig(ctx(), "local", "", "old.key").ok());
  auto sealer = svc.ResolveKMSProvider(ctx());
  ASSERT_TRUE(sealer.ok() && sealer->Provider) << (sealer.ok() ? "no provider" : sealer.error().message());
  auto wrapped = sealer->Provider->Wrap(ctx(), std::string(32, 'k'));
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message();
  // The metadata carries the key id alone. Which provider and endpoint go with it has to come from
  // the backup's record or from the kept providers.
  kms::Metadata sealed;
  sealed.KeyID = "old.key";
  // The provider goes into the history before the configuration is switched off. The last step of
  // the test finds it there.
  ASSERT_TRUE(store().RecordReplacedProvider(ctx(), "local", "", "old.key").ok());
  ASSERT_TRUE(store().SetKMSConfig(ctx(), "off", "", "").ok());

  // The records differ in whether a provider is named. An empty Endpoint beside a named provider
  // is a valid record, as the local provider was saved without one.
  const BackupKeyRecord recorded{.KeyRef = "kms", .Provider = "local", .Endpoint = ""};
  const BackupKeyRecord unrecorded{.KeyRef = "kms"};
  // Answers with text in every case, so a failed comparison shows whether the lookup, the
  // unwrapping or the key itself went wrong.
  const auto opens = [&](const storage::ReadKeyProvider& keysFor) {
    auto provider = keysFor(sealed);
    if (!provider.ok()) return provider.error().message();
    auto key = (*provider)->Unwrap(ctx(), 1, *wrapped);
    if (!key.ok()) return key.error().message();
    return std::string(key->view()) == std::string(32, 'k') ? std::string("opened") : std::string("wrong key");
  };

  // While the table is renamed any read of it fails, so each success below proves that the history
  // was not touched.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE kms_provider_history RENAME TO kms_provider_history_away").ok());
  auto inEffect = svc.ResolveKMSProvider(ctx());
  ASSERT_TRUE(inEffect.ok()) << inEffect.error().message();
  EXPECT_FALSE(inEffect->Provider);
  auto byRecord = inEffect->readKeysFor(ctx(), recorded);
  ASSERT_TRUE(byRecord.ok()) << byRecord.error().message();
  EXPECT_EQ(opens(*byRecord), "opened");
  // The failure comes from readKeysFor itself, before any key is asked for. The text is checked so
  // that another error cannot pass for the failed read of the history.
  auto blind = inEffect->readKeysFor(ctx(), unrecorded);
  ASSERT_FALSE(blind.ok());
  EXPECT_NE(blind.error().message().find("get past kms providers"), std::string::npos) << blind.error().message();

  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE kms_provider_history_away RENAME TO kms_provider_history").ok());
  // The same resolved value is used again, made while the table was away. That it works now shows
  // the history is read at this call and not kept from the resolve.
  auto byKept = inEffect->readKeysFor(ctx(), unrecorded);
  ASSERT_TRUE(byKept.ok()) << byKept.error().message();
  EXPECT_EQ(opens(*byKept), "opened");
}

class S3Targets : public testing::IdentityDB {
 protected:
  void SetUp() override {
    IdentityDB::SetUp();
    // A fatal assertion ends just the function it stands in, so a failed base setup would
    // otherwise run on and seed into a database that is not there.
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
    auth::Key32 k{};
    // A fixed key lets every store made in a test open what another one sealed.
    k.fill(7);
    box = std::make_shared<const auth::SecretBox>(k);
  }
  // With `withBox` false the store has no means to seal or open. The lambda holds its own shared
  // pointer, so the box lives as long as the store does.
  StorageTargetStore store(bool withBox = true) {
    StorageTargetStore s(pool());
    if (withBox) s.setSecretBox([b = box]() -> Result<std::shared_ptr<const auth::SecretBox>> { return b; });
    return s;
  }
  // The secret is a text that is easy to search for, which the tests use to prove that it does not
  // turn up in the stored columns.
  storage::S3Config settings(const test::S3StandIn& s) {
    storage::S3Config c;
    c.Endpoint = s.endpoint();
    c.Bucket = s.bucket();
    c.Region = "eu-central-1";
    c.AccessKey = "AK";
    c.SecretKey = "SK-secret";
    c.UseSSL = false;
    return c;
  }
  // Reads the column past the store, which would open the value, so the tests see what really lies
  // in the table.
  std::string storedSecret() {
    return *pool().query_value<std::string>(ctx(), "SELECT s3_secret_key FROM storage_targets WHERE tenant_id = $1",
                                            tenant);
  }
  UUID tenant;
  std::shared_ptr<const auth::SecretBox> box;
};

TEST_F(S3Targets, ASaveProbesTheBucketAndSealsTheSecret) {
  struct Case {
    const char* what;
    bool lockConfigured;
    bool lockEnabled;
  } cases[] = {{"lock enabled", true, true}, {"no lock configuration", false, false}};
  // Both rounds save for the same tenant, so the second one also shows the lock flag going from
  // true back to false. A bucket without a lock configuration is accepted and reported as not
  // locked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::S3StandIn::Options o;
    o.lock_configured = c.lockConfigured;
    test::S3StandIn s3(o);
    auto saved = store().SetS3StorageTarget(ctx(), tenant, settings(s3));
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(saved->Kind, "s3");
    EXPECT_EQ(saved->Path, "");
    EXPECT_TRUE(saved->Active);
    EXPECT_EQ(saved->Status, "preflight_ok");
    // The caller gets the secret back in clear, while the column read below holds the sealed form.
    EXPECT_EQ(saved->S3SecretKey, "SK-secret");
    EXPECT_EQ(saved->S3ObjectLockEnabled, c.lockEnabled);
    const std::string sealed = storedSecret();
    EXPECT_TRUE(auth::SecretBox::LooksSealed(sealed)) << sealed;
    EXPECT_EQ(sealed.find("SK-secret"), std::string::npos);
    // The settings are also kept as JSON, a second place where the secret could slip through
    // unsealed.
    auto config =
        pool().query_value<std::string>(ctx(), "SELECT config::text FROM storage_targets WHERE tenant_id = $1", tenant);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->find("SK-secret"), std::string::npos) << *config;
    EXPECT_NE(config->find("\"s3_bucket\": \"locked\""), std::string::npos) << *config;

    auto cfg = store().S3ConfigForActiveTarget(ctx(), tenant);
    // Two checks are needed: the call may fail, or succeed without an S3 target to report.
    ASSERT_TRUE(cfg.ok() && *cfg) << (cfg.ok() ? "none" : cfg.error().message());
    EXPECT_EQ((*cfg)->SecretKey, "SK-secret");
    EXPECT_EQ((*cfg)->Endpoint, s3.endpoint());
    EXPECT_EQ((*cfg)->Region, "eu-central-1");
    EXPECT_FALSE((*cfg)->UseSSL);
  }
}

TEST_F(S3Targets, AFailedPreflightOrAMissingBoxWritesNothing) {
  storage::testing::TempDir dir;
  // A local target is in place first, so the end of the test can show that no refused save
  // replaced it or left S3 values in it.
  ASSERT_TRUE(store().SetStorageTarget(ctx(), tenant, "local", dir.path()).ok());
  test::S3StandIn s3;
  storage::S3Config missing = settings(s3);
  missing.Bucket = "absent";
  auto refused = store().SetS3StorageTarget(ctx(), tenant, missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "s3 preflight: bucket existiert nicht: absent");
  // Now the bytes read back differ from those written, which the probe has to notice: being able
  // to write and read is not enough.
  s3.alter_content(true);
  auto altered = store().SetS3StorageTarget(ctx(), tenant, settings(s3));
  ASSERT_FALSE(altered.ok());
  EXPECT_EQ(altered.error().message(), "s3 preflight: probe inhalt weicht vom geschriebenen ab");
  // With the content honest again, the missing box is the one thing left that can refuse this
  // save.
  s3.alter_content(false);
  EXPECT_FALSE(store(false).SetS3StorageTarget(ctx(), tenant, settings(s3)).ok());
  storage::S3Config blank = settings(s3);
  // A single blank counts as empty. The message names the field and lacks the "s3 preflight"
  // prefix of the refusals above.
  blank.Bucket = " ";
  EXPECT_EQ(store().SetS3StorageTarget(ctx(), tenant, blank).error().message(),
            "s3_bucket: Bucket darf nicht leer sein");

  auto active = store().GetActiveStorageTarget(ctx(), tenant);
  ASSERT_TRUE(active.ok() && *active);
  EXPECT_EQ((*active)->Kind, "local");
  EXPECT_EQ((*active)->S3Bucket, "");
  // An active target of another kind is a success with an empty value, not an error.
  auto none = store().S3ConfigForActiveTarget(ctx(), tenant);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(S3Targets, ClearSecretsAreReadAsTheyStandAndSealedAtStart) {
  test::S3StandIn s3;
  ASSERT_TRUE(store().SetS3StorageTarget(ctx(), tenant, settings(s3)).ok());
  // Kept for two later checks: the sealing run must leave this text as it is, and it is then
  // copied into the other tenant's row.
  const std::string sealed = storedSecret();
  // Saving through the store seals the secret, so the clear one is put in by SQL.
  const UUID other = seed_tenant();
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO storage_targets (tenant_id, kind, active, config, s3_endpoint, s3_bucket, "
                               "s3_secret_key) VALUES ($1, 's3', true, '{}', 'e:9000', 'b', 'clear-secret')",
                               other)
                  .ok());
  auto clear = store(false).GetActiveStorageTarget(ctx(), other);
  ASSERT_TRUE(clear.ok() && *clear);
  EXPECT_EQ((*clear)->S3SecretKey, "clear-secret");
  // A sealed value needs the box to be read.
  EXPECT_FALSE(store(false).GetActiveStorageTarget(ctx(), tenant).ok());

  // Two rows hold a secret and one is sealed already, so the count is 1. The second run finds none
  // left and gives 0, which makes it harmless to repeat at every start.
  auto n = store().SealStoredS3Secrets(ctx());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(storedSecret(), sealed);
  EXPECT_EQ(*store().SealStoredS3Secrets(ctx()), 0);
  auto opened = store().GetActiveStorageTarget(ctx(), other);
  ASSERT_TRUE(opened.ok() && *opened);
  EXPECT_EQ((*opened)->S3SecretKey, "clear-secret");

  // A sealed value copied into another tenant's row does not open there.
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(), "UPDATE storage_targets SET s3_secret_key = $2 WHERE tenant_id = $1", other, sealed)
          .ok());
  auto copied = store().GetActiveStorageTarget(ctx(), other);
  ASSERT_FALSE(copied.ok());
  // Finding the text at position 0 means the message starts with it; the cause behind the prefix
  // is left open.
  EXPECT_EQ(copied.error().message().rfind("scan storage target: ", 0), 0u);
}

// Going from S3 to local and back must not lose the bucket, the sealed secret or the KMS flag,
// although a save of one kind does not mention the other's values.
TEST_F(S3Targets, SwitchingKindsKeepsTheOtherKindsColumns) {
  test::S3StandIn s3;
  ASSERT_TRUE(store().SetS3StorageTarget(ctx(), tenant, settings(s3)).ok());
  // The flag is set by its own call and appears in neither save below, so both have to carry it
  // over.
  ASSERT_TRUE(store().SetStorageTargetKMS(ctx(), tenant, true).ok());
  storage::testing::TempDir dir;
  auto local = store().SetStorageTarget(ctx(), tenant, "local", dir.path());
  ASSERT_TRUE(local.ok() && local->Target);
  EXPECT_EQ(local->Target->Kind, "local");
  EXPECT_EQ(local->Target->S3Bucket, s3.bucket());
  EXPECT_EQ(local->Target->S3SecretKey, "SK-secret");
  EXPECT_TRUE(local->Target->Kms);
  auto back = store().SetS3StorageTarget(ctx(), tenant, settings(s3));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Path, "");
  EXPECT_EQ(back->RoundTripSizeBytes, 32);
  EXPECT_TRUE(back->Kms);
}

}  // namespace
}  // namespace pellomar::authifadapter
