// The demonstration data set of `pellomar-console seed-demo`: a tenant with
// an owner and an auditor, two agents, six databases with a month of
// successful backups, restore tests, drills, point-in-time jobs, base
// backups and a few audit entries. Every row's id is a name-based UUID of a
// fixed key, so seeding again gives the same rows; resetDemo removes them.
//
// The set goes only into an empty installation or into its own tenant: an
// installation with a tenant of its own is refused before anything is
// written, so its audit trail and backup history never hold made-up
// evidence. The credentials come from the caller (the environment), never
// from the program, and are neither printed nor logged.
//
// Every time stamp is the run's moment (`now`) minus an age; rows that
// exist keep the times of the run that made them. Steps run one after
// another without an enclosing transaction and stop at the first error.
// One run at a time per database is the caller's affair (a one-shot
// command).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::api {

using platform::id::UUID;

struct demoCredentials {
  std::string InstallationKey;
  std::string OwnerPassword;
  std::string AuditorPassword;
};

// The environment variables the credentials come from, in the order they
// are checked.
inline constexpr std::string_view kDemoInstallationKeyVar = "PELLOMAR_DEMO_INSTALLATION_KEY";
inline constexpr std::string_view kDemoOwnerPasswordVar = "PELLOMAR_DEMO_OWNER_PASSWORD";
inline constexpr std::string_view kDemoAuditorPasswordVar = "PELLOMAR_DEMO_AUDITOR_PASSWORD";

// The fixed values of the set. The mail domain and the host names lie in
// reserved name spaces, so they never match a real account or host.
inline constexpr std::string_view kDemoOwnerEmail = "owner@demo.pellomar.invalid";
inline constexpr std::string_view kDemoAuditorEmail = "auditor@demo.pellomar.invalid";
// The marker every seeded audit entry carries under "seed".
inline constexpr std::string_view kDemoSeedMarker = "demo-seed";

UUID demoNamespace();
UUID demoTenantID();
UUID demoOwnerID();
UUID demoAuditorID();
// The id of the set's row with this key ("backup-2-5-1", "db-prod-pg").
UUID demoRowID(std::string_view key);

// Migrations, a pool for `databaseURL`, then resetDemo or seedDemo at
// `clock.now()`. A seed without one of the credentials fails before the
// migrations with "<variable> must be set". Errors: "run migrations: %w",
// "connect: %w", or the step's own.
Status RunSeedDemo(const Context& ctx, const std::string& databaseURL, bool reset, const demoCredentials& creds,
                   const Clock& clock = real_clock());

Status seedDemo(const Context& ctx, platform::pg::Pool& pool, const demoCredentials& creds, TimePoint now);
Status resetDemo(const Context& ctx, platform::pg::Pool& pool);

// The steps of seedDemo, in its order.
Result<UUID> resolveOrCreateTenant(const Context& ctx, platform::pg::Pool& pool, const demoCredentials& creds);
Status ensureOwner(const Context& ctx, platform::pg::Pool& pool, const UUID& tenant, const demoCredentials& creds);
Status ensureAuditor(const Context& ctx, platform::pg::Pool& pool, const UUID& tenant, const demoCredentials& creds);
// Host name -> agent id.
Result<std::map<std::string, std::string>> seedAgents(const Context& ctx, platform::pg::Pool& pool, const UUID& tenant,
                                                      TimePoint now);
// The six database ids in table order.
Result<std::vector<UUID>> seedDatabases(const Context& ctx, platform::pg::Pool& pool,
                                        const std::map<std::string, std::string>& agents, const UUID& tenant);
// The backup ids in creation order (database, day, slot).
Result<std::vector<UUID>> seedBackups(const Context& ctx, platform::pg::Pool& pool, const std::vector<UUID>& databases,
                                      const UUID& tenant, TimePoint now);
Status seedRestoreTests(const Context& ctx, platform::pg::Pool& pool, const std::vector<UUID>& backups,
                        const UUID& tenant, TimePoint now);
Status seedDrillRuns(const Context& ctx, platform::pg::Pool& pool, const UUID& tenant, TimePoint now);
Status seedPITRJobs(const Context& ctx, platform::pg::Pool& pool, const UUID& tenant, TimePoint now);
Status seedMySQLPITRJobs(const Context& ctx, platform::pg::Pool& pool, const UUID& tenant, TimePoint now);
Status seedBasebackups(const Context& ctx, platform::pg::Pool& pool, const std::vector<UUID>& databases,
                       const UUID& tenant, TimePoint now);
Status seedAuditLog(const Context& ctx, platform::pg::Pool& pool, const UUID& tenant, TimePoint now);
Status pruneDemoNoise(const Context& ctx, platform::pg::Pool& pool, const UUID& tenant);

}  // namespace pellomar::api
