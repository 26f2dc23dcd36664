/*
 * Hands out PostgreSQL databases copied from a migrated template, and seeds rows in them. The
 * template's name carries a hash of the migrations and its build time; it is looked up in the
 * cluster or else built in a scratch database under an advisory lock, published by a rename and
 * remembered for the process. Sweeping takes the same lock and drops dead builds and old templates
 * of other migrations. The seed functions insert through a pool and return errors, which the
 * fixture's methods turn into test failures.
 */
#include "test/support/console_db_testing.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/platform/pg/lock.hpp"
#include "internal/platform/pg/quote.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/setup/migrations.hpp"

namespace pellomar::test {

namespace pg = platform::pg;

namespace {

// Starts the scratch names as well, so one query by this prefix finds all that a sweep has to
// judge.
constexpr std::string_view kPrefix = "plm_console_";
constexpr std::string_view kBuildPrefix = "plm_console_build_";
// With 12 characters of prefix, 16 of hash, an underscore and 10 digits of seconds a name has 39
// bytes, within PostgreSQL's limit of 63, past which names are cut.
constexpr size_t kHashDigits = 16;
// Held by the session that builds or sweeps; other test support takes no
// advisory lock on the "postgres" database.
constexpr int64_t kBuildLock = 0x706c6d5f746d706c;  // "plm_tmpl"
// Templates of other migrations are spared this long, as a parallel run may still be copying them.
constexpr auto kStaleAfter = std::chrono::hours(24);
// PostgreSQL's SQLSTATE for a database that does not exist.
constexpr std::string_view kUndefinedDatabase = "3D000";

// The first digits of the SHA-256 over every up migration's name and text:
// a changed, added or removed migration names another template.
Result<std::string> migrations_hash() {
  PLM_ASSIGN_OR_RETURN(setup::migrationSource source, setup::newMigrationSource());
  platform::crypto::Sha256 md;
  // The order counts: the same migrations hashed in another order would give another name.
  for (uint64_t v : source.versions) {
    PLM_ASSIGN_OR_RETURN(auto m, source.ReadUp(v));
    // The NUL bytes keep "ab"+"c" apart from "a"+"bc".
    for (std::string_view part :
         {std::string_view(m.identifier), std::string_view("\0", 1), m.sql, std::string_view("\0", 1)}) {
      md.update(part);
    }
  }
  return platform::crypto::digest_hex(md.finish()).substr(0, kHashDigits);
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct TemplateName {
  std::string hash;
  int64_t built = 0;  // Unix seconds
};

// plm_console_<hash>_<seconds>; nullopt for every other name (a scratch
// database included).
std::optional<TemplateName> parse_template_name(std::string_view name) {
  // substr stops at the end of the name, so a shorter one simply compares unequal.
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  // At least 18 characters must be left: 16 of hash, the underscore and one digit. A scratch name
  // fails here: of "build_00000000000000ff" the character at index 16 is "0", not "_".
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '_') return std::nullopt;
  TemplateName out;
  out.hash = std::string(name.substr(0, kHashDigits));
  if (out.hash.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  auto built = platform::text::parse_uint64(name.substr(kHashDigits + 1));
  if (!built.ok()) return std::nullopt;
  out.built = static_cast<int64_t>(*built);
  return out;
}

Status drop_database(const std::string& server, const std::string& name) {
  PLM_ASSIGN_OR_RETURN(std::string quoted, pg::quote_identifier(name));
  // A template cannot be dropped; a database that is gone already is fine.
  Status unmark = server_exec(server, "ALTER DATABASE " + quoted + " WITH IS_TEMPLATE false");
  // Just the "no such database" error is passed over; after any other the drop would fail as well.
  if (!unmark.ok() && pg::sqlstate(unmark.error()) != kUndefinedDatabase) return unmark;
  // FORCE ends sessions that are still connected, which would otherwise block the drop.
  return server_exec(server, "DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)");
}

// The template of `hash` the cluster has, "" when none. Renaming is what
// publishes one, so a name found here is fully migrated.
Result<std::string> find_template(pg::Conn& conn, const Context& ctx, const std::string& hash) {
  // starts_with takes the underscores literally, where LIKE would match any character. Build times
  // have equally many digits, so descending text order puts the newest first.
  auto name = conn.query_value<std::string>(
      ctx, "SELECT datname::text FROM pg_database WHERE starts_with(datname, $1) ORDER BY datname DESC LIMIT 1",
      std::string(kPrefix) + hash + "_");
  // No row is a normal answer here and must not look like a failed query.
  if (!name.ok() && is(name.error(), pg::ErrNoRows)) return std::string();
  return name;
}

// Needs kBuildLock: a scratch database seen then belongs to a build that
// died.
Status sweep(pg::Conn& conn, const Context& ctx, const std::string& server, const std::string& hash) {
  PLM_ASSIGN_OR_RETURN(
      pg::Rows rows,
      conn.query(ctx, "SELECT datname::text FROM pg_database WHERE starts_with(datname, $1)", std::string(kPrefix)));
  std::vector<std::string> names;
  for (int i = 0; i < rows.size(); ++i) {
    PLM_ASSIGN_OR_RETURN(std::string name, rows.get<std::string>(i, 0));
    names.push_back(std::move(name));
  }
  const int64_t now = unix_now();
  const int64_t stale = std::chrono::duration_cast<std::chrono::seconds>(kStaleAfter).count();
  for (const std::string& name : names) {
    // A scratch name is dropped at any age, and does not parse as a template, so the next line
    // leaves that decision standing. A template goes when both its hash is foreign and its age is
    // over the limit: at 90000 seconds it is dropped, at 3600 kept, and one with our own hash
    // stays however old it is.
    bool drop = name.rfind(kBuildPrefix, 0) == 0;
    if (auto t = parse_template_name(name)) drop = t->hash != hash && now - t->built > stale;
    if (!drop) continue;
    // The first failure ends the sweep, and a build that called it.
    if (Status st = drop_database(server, name); !st.ok()) return errorf("sweep %s: %w", name, st.error());
  }
  return Status();
}

// Holds kBuildLock on `conn`.
Result<std::string> build(pg::Conn& conn, const Context& ctx, const std::string& server, const std::string& hash) {
  // Comes first because a dead build of the same migrations has left a database under the very
  // scratch name created below.
  PLM_TRY(sweep(conn, ctx, server, hash));
  // Carries no time: the lock allows one builder at a time, so the name cannot clash with a live
  // build.
  const std::string scratch = std::string(kBuildPrefix) + hash;
  const int64_t now = unix_now();
  const std::string name = strf("%s%s_%d", kPrefix, hash, now);
  PLM_ASSIGN_OR_RETURN(std::string quoted_scratch, pg::quote_identifier(scratch));
  PLM_ASSIGN_OR_RETURN(std::string quoted_name, pg::quote_identifier(name));
  PLM_ASSIGN_OR_RETURN(std::string url, url_with(server, scratch));
  PLM_TRY(server_exec(server, "CREATE DATABASE " + quoted_scratch));
  Status st = setup::RunMigrations(url);
  // Connections are closed off after the migrations, which need them, and before the rename, so
  // that whatever bears the final name is complete and has no sessions. PostgreSQL refuses to copy
  // or rename a database others are connected to.
  if (st.ok()) {
    st = server_exec(server, "ALTER DATABASE " + quoted_scratch + " WITH IS_TEMPLATE true ALLOW_CONNECTIONS false");
  }
  if (st.ok()) st = server_exec(server, "ALTER DATABASE " + quoted_scratch + " RENAME TO " + quoted_name);
  // Removes the half-built scratch database. The build's error stays the wrapped one; a failed
  // drop is added as text.
  if (!st.ok()) {
    Status dropped = drop_database(server, scratch);
    if (!dropped.ok())
      return errorf("build the console template: %w (and drop %s: %s)", st.error(), scratch, dropped.error().message());
    return errorf("build the console template: %w", st.error());
  }
  return name;
}

// Bounds connecting, the lookups and the wait for another process's build; server_exec and
// RunMigrations are not handed this context.
constexpr platform::base::Duration kBuildTimeout = platform::base::kMinute * 5;

Result<std::string> find_or_build() {
  PLM_ASSIGN_OR_RETURN(std::string server, test_server_url());
  PLM_ASSIGN_OR_RETURN(std::string hash, migrations_hash());
  auto [ctx, cancel] = Context::background().with_timeout(kBuildTimeout);
  PLM_ASSIGN_OR_RETURN(pg::Conn conn, pg::Conn::connect(ctx, server));
  // The usual case, answered without the lock, so runs that find a template do not queue behind
  // each other.
  PLM_ASSIGN_OR_RETURN(std::string found, find_template(conn, ctx, hash));
  if (!found.empty()) return found;
  // The session's lock goes with the connection, also when a step fails.
  PLM_TRY(pg::advisory_lock(conn, ctx, kBuildLock));
  // Asked again under the lock: another process may have published the template while this one
  // waited.
  PLM_ASSIGN_OR_RETURN(found, find_template(conn, ctx, hash));
  if (!found.empty()) return found;
  return build(conn, ctx, server, hash);
}

// `mu` guards `name`, which is empty until a template has been found and again after it turned out
// to be gone.
struct TemplateCache {
  std::mutex mu;
  std::string name;
};

TemplateCache& cache() {
  // Constructed on first use, which C++ makes safe between threads.
  static TemplateCache c;
  return c;
}

std::atomic<int> tenant_seq{0};

}  // namespace

Result<std::string> console_template() {
  TemplateCache& c = cache();
  // Held through the whole lookup or build, so other threads of this process wait for the result
  // instead of starting their own.
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.name.empty()) {
    PLM_ASSIGN_OR_RETURN(c.name, find_or_build());
  }
  return c.name;
}

Result<std::unique_ptr<TestDatabase>> new_console_database(const pg::PoolOptions& options) {
  for (int attempt = 1;; ++attempt) {
    PLM_ASSIGN_OR_RETURN(std::string name, console_template());
    auto db = TestDatabase::create_from(name, options);
    // Returns on success, on any error but a missing template, and after the second attempt in any
    // case, so the loop ends.
    if (db.ok() || attempt == 2 || pg::sqlstate(db.error()) != kUndefinedDatabase) return db;
    // Swept by a run of other migrations since this process looked it up.
    TemplateCache& c = cache();
    // The lock ends with this block, before console_template takes the same mutex again;
    // std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(c.mu);
    // Another thread may have stored a newer name by now, which has to stay.
    if (c.name == name) c.name.clear();
  }
}

Status sweep_console_templates() {
  PLM_ASSIGN_OR_RETURN(std::string server, test_server_url());
  PLM_ASSIGN_OR_RETURN(std::string hash, migrations_hash());
  auto [ctx, cancel] = Context::background().with_timeout(kBuildTimeout);
  PLM_ASSIGN_OR_RETURN(pg::Conn conn, pg::Conn::connect(ctx, server));
  // Without the lock, a build under way elsewhere would look like a dead one and be dropped.
  PLM_TRY(pg::advisory_lock(conn, ctx, kBuildLock));
  return sweep(conn, ctx, server, hash);
}

Result<UUID> seed_tenant(pg::Pool& pool, const Context& ctx, const TenantSeed& seed) {
  const std::string email = seed.email.empty() ? strf("tenant-%d@example.test", ++tenant_seq) : seed.email;
  // The password hash is a fixed 'x'; the key hash is random, so tenants differ in it. With no
  // creation time given, COALESCE falls back to the server's now().
  PLM_ASSIGN_OR_RETURN(
      std::string id,
      pool.query_value<std::string>(ctx,
                                    "INSERT INTO tenants (email, password_hash, name, tier, api_key_hash, created_at) "
                                    "VALUES ($1, 'x', $2, $3, encode(gen_random_bytes(32), 'hex'), "
                                    "COALESCE($4::timestamptz, now())) RETURNING id::text",
                                    email, seed.name, seed.tier, seed.created_at));
  return UUID::parse(id);
}

Result<SeededUser> seed_user(pg::Pool& pool, const Context& ctx, const UserSeed& seed) {
  SeededUser out;
  out.email = seed.email;
  out.tenant = seed.tenant;
  if (out.tenant.is_nil()) {
    PLM_ASSIGN_OR_RETURN(out.tenant, seed_tenant(pool, ctx, {.email = "tenant-" + seed.email}));
  }
  // An empty password hash is stored as NULL, which means no password rather than an empty one.
  const std::optional<std::string> hash =
      seed.password_hash.empty() ? std::nullopt : std::optional<std::string>(seed.password_hash);
  // The default name applies when none was given; a display name set to "" is kept.
  PLM_ASSIGN_OR_RETURN(
      std::string id, pool.query_value<std::string>(ctx,
                                                    "INSERT INTO users (tenant_id, email, password_hash, display_name) "
                                                    "VALUES ($1, $2, $3, $4) RETURNING id::text",
                                                    out.tenant.str(), seed.email, hash,
                                                    seed.display_name.value_or("Name of " + seed.email)));
  PLM_ASSIGN_OR_RETURN(out.id, UUID::parse(id));
  // Without a role there is no membership row. The inserts are separate statements, so a failure
  // here leaves the user and tenant in place.
  if (!seed.role.empty()) PLM_TRY(seed_membership(pool, ctx, out.id, out.tenant, seed.role));
  return out;
}

Status seed_membership(pg::Pool& pool, const Context& ctx, const UUID& user, const UUID& tenant,
                       const std::string& role) {
  PLM_TRY(pool.exec_params(ctx, "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3)", user.str(),
                           tenant.str(), role));
  return Status();
}

Result<UUID> seed_database(pg::Pool& pool, const Context& ctx, const DatabaseSeed& seed) {
  // The cast to the enum type makes the server refuse an unknown lifecycle, which comes back as an
  // error.
  PLM_ASSIGN_OR_RETURN(
      std::string id,
      pool.query_value<std::string>(ctx,
                                    "INSERT INTO databases (tenant_id, name, engine, lifecycle_status, is_fixture) "
                                    "VALUES ($1, $2, $3, $4::database_lifecycle_status, $5) RETURNING id::text",
                                    seed.tenant.str(), seed.name, seed.engine, seed.lifecycle, seed.is_fixture));
  return UUID::parse(id);
}

UUID ConsoleDBTest::seed_tenant(const TenantSeed& seed) {
  // The "test::" is needed, since inside the class the method's own name hides the free function.
  auto id = test::seed_tenant(pool(), ctx(), seed);
  if (!id.ok()) ADD_FAILURE() << "seed tenant: " << id.error().message();
  // ADD_FAILURE does not end the test, so after a failure the caller goes on with a nil id.
  return id.ok() ? *id : UUID();
}

SeededUser ConsoleDBTest::seed_user(const UserSeed& seed) {
  auto u = test::seed_user(pool(), ctx(), seed);
  if (!u.ok()) ADD_FAILURE() << "seed user " << seed.email << ": " << u.error().message();
  // On failure the caller gets an empty user, with the address missing too.
  return u.ok() ? *u : SeededUser{};
}

void ConsoleDBTest::seed_membership(const UUID& user, const UUID& tenant, const std::string& role) {
  Status st = test::seed_membership(pool(), ctx(), user, tenant, role);
  if (!st.ok()) ADD_FAILURE() << "seed membership: " << st.error().message();
}

UUID ConsoleDBTest::seed_database(const DatabaseSeed& seed) {
  auto id = test::seed_database(pool(), ctx(), seed);
  if (!id.ok()) ADD_FAILURE() << "seed database " << seed.name << ": " << id.error().message();
  // As for tenants, a nil id follows the recorded failure.
  return id.ok() ? *id : UUID();
}

}  // namespace pellomar::test
