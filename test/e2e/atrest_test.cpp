// Encryption at rest on the whole road: the operator configures the
// storage target and the key provider on the storage and KMS pages, real
// agents back up real PostgreSQL and MariaDB databases through the real
// console, and the console wraps each artifact in its own encrypted stream
// under the provider, records its key reference and checks the stored
// artifact by decrypting it. S3 targets live on the S3 stand-in, the Vault
// provider on its stand-in; the local provider's key is a file in the
// console's key directory.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/http/url.hpp"
#include "test/e2e/agent_fixture.hpp"
#include "test/support/s3_standin.hpp"
#include "test/support/vault_standin.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

class AtRestRoad : public AgentFixture {
 protected:
  std::map<std::string, std::string> console_env() override { return {{"VAULT_TOKEN", vault.options().token}}; }

  void SetUp() override {
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dbs.postgres("app").ok());
    ASSERT_TRUE(dbs.mariadb_database("shop").ok());
    ASSERT_TRUE(CustomerDatabases::postgres_exec(
                    "app", "CREATE TABLE items (id int); INSERT INTO items SELECT generate_series(1, 500)")
                    .ok());
    auto seeded = CustomerDatabases::mariadb_in("shop", "CREATE TABLE p (id INT); INSERT INTO p VALUES (1), (2)");
    ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  }

  std::string saveKMS(const std::string& provider, const std::string& endpoint, const std::string& keyID) {
    return submit("/admin/kms", "/admin/kms",
                  {{"provider", provider}, {"endpoint", endpoint}, {"key_id", keyID}, {"kms_on_target", "1"}});
  }

  struct Backup {
    std::string id, database, status, error, keyRef;
  };
  // The backups the agent run made, in database order.
  std::vector<Backup> backUp(const std::string& include) {
    AgentProcess* a = start(once("e2e-atrest", include));
    EXPECT_NE(a, nullptr);
    std::vector<Backup> out;
    if (a == nullptr) return out;
    auto exit = a->wait_exit();
    EXPECT_TRUE(exit.ok()) << (exit.ok() ? "" : exit.error().message());
    auto rows = inst_->db().query(ctx(),
                                  "SELECT b.id::text, d.name, b.status, b.error_message, b.key_ref FROM backups b "
                                  "JOIN databases d ON d.id = b.database_id WHERE b.created_at > $1::timestamptz "
                                  "ORDER BY d.name",
                                  since_);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (rows.ok()) {
      for (const auto row : *rows) {
        out.push_back({row.get<std::string>(0).value_or("?"), row.get<std::string>(1).value_or("?"),
                       row.get<std::string>(2).value_or("?"), row.get<std::string>(3).value_or("?"),
                       row.get<std::string>(4).value_or("?")});
      }
    }
    auto now = inst_->db().query_value<std::string>(ctx(), "SELECT clock_timestamp()::text");
    if (now.ok()) since_ = *now;
    return out;
  }
  std::string key(const Backup& b) const { return tenant_ + "/" + b.id + ".backup"; }

  test::S3StandIn s3;
  test::FakeVault vault;
  CustomerDatabases dbs;
  std::string since_ = "-infinity";
};

TEST_F(AtRestRoad, EveryArtifactIsWrappedUnderTheProviderInEffect) {
  // The S3 target on the stand-in, its secret key stored sealed.
  EXPECT_EQ(submit("/admin/storage", "/admin/storage",
                   {{"kind", "s3"},
                    {"s3_endpoint", s3.endpoint()},
                    {"s3_bucket", s3.bucket()},
                    {"s3_region", "eu-central-1"},
                    {"s3_access_key", "AK"},
                    {"s3_secret_key", "SK"}}),
            "/admin/storage?success=saved");
  auto sealed = inst_->db().query_value<std::string>(
      ctx(), "SELECT s3_secret_key FROM storage_targets WHERE tenant_id = $1::uuid", tenant_);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(sealed->rfind("sb1:", 0), 0u) << *sealed;

  // The local provider with a key file in the console's key directory.
  const std::string masterKey = inst_->put_master_key("master.key", std::string(64, '7'));
  ASSERT_EQ(saveKMS("local", "", "master.key"), "/admin/kms?success=saved");

  auto first = backUp("app,shop");
  ASSERT_EQ(first.size(), 2u);
  for (const Backup& b : first) {
    SCOPED_TRACE(b.database);
    EXPECT_EQ(b.status, "success") << b.error;
    EXPECT_EQ(b.keyRef, "kms:v1");
    auto object = s3.object(key(b));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->substr(0, 5), "PMCE1");
    EXPECT_EQ(s3.metadata(key(b)).count("pellomar-kms-metadata"), 1u);
  }

  // A rotation archives the key; the next backup is under version 2.
  EXPECT_EQ(submit("/admin/kms", "/admin/kms/rotate", {}), "/admin/kms?rotate=2");
  struct stat st {};
  ASSERT_EQ(::stat((masterKey + ".v1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto rotated = backUp("app");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0].status, "success") << rotated[0].error;
  EXPECT_EQ(rotated[0].keyRef, "kms:v2");

  // The directory target keeps the switch: files with side files beside.
  const std::string root = inst_->dir() + "/backups";
  EXPECT_EQ(submit("/admin/storage", "/admin/storage", {{"kind", "local"}, {"path", root}}),
            "/admin/storage?success=saved");
  auto onDisk = backUp("app,shop");
  ASSERT_EQ(onDisk.size(), 2u);
  for (const Backup& b : onDisk) {
    SCOPED_TRACE(b.database);
    EXPECT_EQ(b.status, "success") << b.error;
    EXPECT_EQ(b.keyRef, "kms:v2");
    const std::string file = root + "/" + key(b);
    for (const std::string& f : {file, file + ".kms.json"}) {
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
    }
  }

  // Vault Transit on its stand-in: the data key is wrapped there.
  ASSERT_EQ(saveKMS("vault", vault.endpoint(), "pellomar"), "/admin/kms?success=saved");
  auto underVault = backUp("app");
  ASSERT_EQ(underVault.size(), 1u);
  EXPECT_EQ(underVault[0].status, "success") << underVault[0].error;
  EXPECT_EQ(underVault[0].keyRef, "kms:v2");
  std::ifstream side(root + "/" + key(underVault[0]) + ".kms.json");
  const std::string meta((std::istreambuf_iterator<char>(side)), {});
  EXPECT_NE(meta.find("\"key_id\":\"pellomar\""), std::string::npos) << meta;
  bool encrypted = false, decrypted = false;
  for (const auto& seen : vault.seen()) {
    encrypted = encrypted || (seen.raw_path == "/v1/transit/encrypt/pellomar" && seen.status == 200);
    decrypted = decrypted || (seen.raw_path == "/v1/transit/decrypt/pellomar" && seen.status == 200);
  }
  EXPECT_TRUE(encrypted);
  EXPECT_TRUE(decrypted) << "the completion's check unwraps through Vault";

  // Encryption on without any provider: nothing is stored in clear.
  ASSERT_EQ(saveKMS("off", "", ""), "/admin/kms?success=saved");
  auto refused = backUp("app,shop");
  ASSERT_EQ(refused.size(), 2u);
  for (const Backup& b : refused) {
    SCOPED_TRACE(b.database);
    EXPECT_EQ(b.status, "failed");
    EXPECT_FALSE(fs::exists(root + "/" + key(b)));
  }
  EXPECT_TRUE(inst_->console().wait_log("[artifact-write-policy] kms provider not configured"));
  EXPECT_TRUE(agents_.back()->wait_log("storage write policy failed")) << agents_.back()->log();
}

}  // namespace
}  // namespace pellomar::e2e
