// Test support for code over the agent registry: installation keys and
// agents with keys of their own, seeded with bound parameters into a copy of
// the console template (test/support/console_db_testing.hpp).
#pragma once

#include <optional>
#include <string>

#include "internal/authifadapter/store.hpp"
#include "internal/authifadapter/store_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::authifadapter::testing {

// Makes `key` the tenant's installation key.
inline Status setInstallationKey(pg::Pool& pool, const Context& ctx, const UUID& tenant, const std::string& key) {
  auto n = pool.exec_params(ctx, "UPDATE tenants SET api_key_hash = $2, api_key_prefix = left($3, 8) WHERE id = $1",
                            tenant, platform::crypto::sha256_hex(key), key);
  if (!n.ok()) return n.error();
  return Status();
}

struct AgentSeed {
  UUID tenant;
  std::string id;         // the identity
  std::string key;        // the agent's own key; empty: none
  bool confirmed = true;  // the key has been used before
  std::string lifecycle = "active";
  std::string hostname = "db1";
};

// Inserts the agent's row, last seen a day ago.
inline Status seedAgent(pg::Pool& pool, const Context& ctx, const AgentSeed& s) {
  std::optional<std::string> hash;
  if (!s.key.empty()) hash = platform::crypto::sha256_hex(s.key);
  auto n = pool.exec_params(ctx,
                            "INSERT INTO agents (id, tenant_id, hostname, lifecycle_status, last_seen_at, "
                            "agent_key_hash, agent_key_confirmed_at) VALUES ($1, $2, $3, $4, now() - interval '1 day', "
                            "$5, CASE WHEN $5::text IS NOT NULL AND $6::boolean THEN now() - interval '1 day' END)",
                            s.id, s.tenant, s.hostname, s.lifecycle, hash, s.confirmed);
  if (!n.ok()) return n.error();
  return Status();
}

// A copy of the console template with two tenants: `tenant` and `other`.
class AgentDB : public IdentityDB {
 protected:
  void SetUp() override {
    IdentityDB::SetUp();
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
    other = seed_tenant();
  }
  UUID tenant, other;
};

}  // namespace pellomar::authifadapter::testing
