/*
 * Collects migration files from two embedded trees into one sorted list of versions and moves a
 * PostgreSQL database forward along it. A migrationSource is filled by addFS, then sorted, and
 * only then answers questions about order. Runner owns the single connection that carries the
 * lock, the bookkeeping row and the migration SQL; run_up drives it from the stored version to the
 * end of the list. RunMigrations first makes sure the agent role exists, while the version queries
 * read the row without taking the lock.
 */
#include "internal/setup/migrations.hpp"

#include <algorithm>

#include "embedded/migrations_cloud.hpp"
#include "embedded/migrations_viredevuru.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/platform/pg/lock.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/pg/quote.hpp"
#include "internal/platform/text/number.hpp"

namespace pellomar::setup {

namespace pg = platform::pg;
namespace embed = platform::embed;

namespace {

// Builds texts such as "prev .: file does not exist"; the %w keeps ErrNotExist in the chain, so
// callers can test for it with is().
Error not_found(std::string_view op) { return errorf("%s .: %w", op, Error(ErrNotExist)); }

// "^(\d+)_[^.]+\.sql$": the digit run, or "" when the name does not fit.
std::string_view up_version_digits(std::string_view name) {
  // The length check comes first, since size() - 4 would wrap around for shorter names.
  if (name.size() < 4 || name.substr(name.size() - 4) != ".sql") return {};
  const std::string_view stem = name.substr(0, name.size() - 4);
  size_t i = 0;
  while (i < stem.size() && stem[i] >= '0' && stem[i] <= '9') ++i;
  if (i == 0 || i >= stem.size() || stem[i] != '_') return {};
  const std::string_view label = stem.substr(i + 1);
  // "012_.sql" fails on the empty label and "007_a.b.sql" on the dot. The dot rule also keeps
  // "001_init.down.sql" from passing as an up file.
  if (label.empty() || label.find('.') != std::string_view::npos) return {};
  return stem.substr(0, i);
}

}  // namespace

// Names that do not fit the pattern are skipped without an error, but a digit run that cannot be
// parsed stops the load. Versions are appended in listing order, so sort() has to follow the last
// addFS call.
Status migrationSource::addFS(const embed::FS& fs) {
  for (const auto& entry : fs.list("")) {
    if (entry.is_dir) continue;
    const std::string& name = entry.name;
    // A size above 8 keeps size() - 9 from wrapping around.
    if (name.size() > 8 && name.compare(name.size() - 9, 9, ".down.sql") == 0) {
      // Rewrites "001_init.down.sql" to "001_init.sql" so that one rule checks both kinds of name.
      // The digits are a view into this string, which therefore has to live until they are parsed.
      const std::string as_up = name.substr(0, name.size() - 9) + ".sql";
      const std::string_view digits = up_version_digits(as_up);
      if (digits.empty()) continue;
      auto v = platform::text::parse_uint64(digits);
      if (!v.ok()) return errorf("parse down migration version %q: %w", name, v.error());
      // Down files are not entered in versions: a version that has only a down file is never a
      // step of a run.
      downFiles[*v] = migrationFile{fs, name};
      continue;
    }
    const std::string_view digits = up_version_digits(name);
    if (digits.empty()) continue;
    auto v = platform::text::parse_uint64(digits);
    if (!v.ok()) return errorf("parse migration version %q: %w", name, v.error());
    versions.push_back(*v);
    upFiles[*v] = migrationFile{fs, name};
  }
  return Status();
}

// First, Prev, Next and Latest go by position in the vector and give wrong neighbours unless it is
// ascending.
void migrationSource::sort() { std::sort(versions.begin(), versions.end()); }

Result<uint64_t> migrationSource::First() const {
  if (versions.empty()) return not_found("first");
  return versions.front();
}

// An unknown version and the first one give the same error; a caller that must tell them apart
// asks has() beforehand.
Result<uint64_t> migrationSource::Prev(uint64_t v) const {
  auto it = std::find(versions.begin(), versions.end(), v);
  if (it == versions.end() || it == versions.begin()) return not_found("prev");
  return *(it - 1);
}

// Returns the neighbour in the list, not v + 1, so gaps are stepped over: with 1, 10, 100 the
// successor of 10 is 100. An unknown version fails just as the last one does.
Result<uint64_t> migrationSource::Next(uint64_t v) const {
  auto it = std::find(versions.begin(), versions.end(), v);
  if (it == versions.end() || it + 1 == versions.end()) return not_found("next");
  return *(it + 1);
}

// The returned sql is a view, so the text behind the tree must outlive the Migration. The
// identifier drops the four characters of ".sql".
Result<migrationSource::Migration> migrationSource::ReadUp(uint64_t v) const {
  auto it = upFiles.find(v);
  if (it == upFiles.end()) return not_found("open");
  auto data = it->second.fs.read(it->second.name);
  if (!data) return not_found("open");
  return Migration{*data, it->second.name.substr(0, it->second.name.size() - 4)};
}

Result<migrationSource::Migration> migrationSource::ReadDown(uint64_t v) const {
  auto it = downFiles.find(v);
  if (it == downFiles.end()) return not_found("open");
  auto data = it->second.fs.read(it->second.name);
  if (!data) return not_found("open");
  // Nine characters are ".down.sql", so the up and down files of "001_init" share one identifier.
  return Migration{*data, it->second.name.substr(0, it->second.name.size() - 9)};
}

// Relies on sort(); an empty source gives 0.
uint64_t migrationSource::Latest() const { return versions.empty() ? 0 : versions.back(); }

// The second tree must have a "migrations" directory, even when the first holds all the files
// wanted. Sorting waits until both trees are in, because their versions form one sequence.
Result<migrationSource> newMigrationSource(const embed::FS& first, const embed::FS& second_root) {
  migrationSource src;
  if (auto st = src.addFS(first); !st.ok()) return errorf("cloud migrations: %w", st.error());
  if (!second_root.is_dir("migrations")) {
    return errorf("viredevuru migrations subdir: %w", not_found("sub"));
  }
  if (auto st = src.addFS(second_root.sub("migrations")); !st.ok()) {
    return errorf("viredevuru migrations: %w", st.error());
  }
  src.sort();
  return src;
}

Result<migrationSource> newMigrationSource() {
  return newMigrationSource(embedded::migrations_cloud(), embedded::migrations_viredevuru());
}

// Needs no database: it answers from the embedded files alone.
Result<uint64_t> LatestVersion() {
  auto src = newMigrationSource();
  if (!src.ok()) return std::move(src).error();
  return src->Latest();
}

// Checks first and creates second, so a user without the right to create roles succeeds as long as
// the role is there. The hint is used only in the final error, as the command for an
// administrator.
Status ensureRoleExists(const Context& ctx, const std::string& databaseURL, const std::string& role,
                        const std::string& hint) {
  auto pool = pg::Pool::open(databaseURL, pg::PoolOptions{.max_conns = 1});
  if (!pool.ok()) return errorf("connect for agent-role bootstrap: %w", pool.error());
  // Closes the pool on every return path below.
  struct Closer {
    pg::Pool& p;
    ~Closer() { p.close(); }
  } closer{*pool};
  auto roleExists = [&] {
    return pool->query_value<bool>(ctx, "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1)", role);
  };
  auto exists = roleExists();
  if (!exists.ok()) return errorf("check agent role %q: %w", role, exists.error());
  if (*exists) return Status();
  // The role name is the program's own constant, never input.
  auto quoted = pg::quote_identifier(role);
  if (!quoted.ok()) return errorf("check agent role %q: %w", role, quoted.error());
  // CREATE ROLE takes no bind parameters, so the name goes into the text as a quoted identifier.
  // SQLSTATE 42710 means the role already exists, which is the wanted state.
  auto created = pool->exec(ctx, "CREATE ROLE " + *quoted);
  if (created.ok() || pg::sqlstate(created.error()) == "42710") return Status();
  // Two setups on one cluster race between the check and the CREATE; the
  // loser sees a unique violation on the catalogue rather than 42710. The
  // role is there either way, so look again before calling it a failure.
  if (pg::sqlstate(created.error()) == "23505") {
    auto again = roleExists();
    if (again.ok() && *again) return Status();
  }
  return errorf("DB role %q is missing and the current DB user cannot create it: %w — create the role once as DBA: %s",
                role, created.error(), hint);
}

namespace {

// The runner's own connection: one session, so that its advisory lock holds
// for the whole run.
class Runner {
 public:
  static Result<Runner> open(const std::string& url) {
    if (url.empty()) return Error("URL cannot be empty");
    const auto colon = url.find("://");
    if (colon == std::string::npos) return Error("no scheme");
    const std::string scheme = url.substr(0, colon);
    if (scheme != "postgres" && scheme != "postgresql") {
      return errorf("unknown driver %s (forgotten import?)", scheme);
    }
    auto conn = pg::Conn::connect(Context::background(), url);
    if (!conn.ok()) return std::move(conn).error();
    return Runner(std::move(*conn));
  }

  Status lock() {
    // The first 16 hex digits of the md5 make 64 bits, read as a bigint. Database and schema are
    // part of the hashed text, so runs on different schemas use different keys. Changing the text
    // would let old and new programs run side by side without excluding each other.
    auto key = conn_.query_value<int64_t>(
        ctx_,
        "SELECT ('x' || substr(md5('pellomar-migrate:' || current_database() || ':' || current_schema()), "
        "1, 16))::bit(64)::bigint");
    if (!key.ok()) return errorf("try lock failed: %w", key.error());
    key_ = *key;
    if (auto st = pg::advisory_lock(conn_, ctx_, key_); !st.ok()) return errorf("try lock failed: %w", st.error());
    // Set only once the lock is held, so unlock() after a failed lock() sends nothing.
    locked_ = true;
    return Status();
  }

  void unlock() {
    if (locked_) (void)pg::advisory_unlock(conn_, ctx_, key_);
    locked_ = false;
  }

  // Called under the lock: in PostgreSQL, two sessions issuing CREATE TABLE IF NOT EXISTS at the
  // same moment can still collide.
  Status ensure_table() {
    auto st = conn_.exec(ctx_,
                         "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY, "
                         "dirty boolean NOT NULL)");
    if (!st.ok()) return std::move(st).error();
    return Status();
  }

  // Whether the bookkeeping table is there, looked up as the queries
  // below name it.
  Result<bool> has_table() {
    return conn_.query_value<bool>(ctx_, "SELECT to_regclass('schema_migrations') IS NOT NULL");
  }

  // The stored row; version -1 when there is none.
  Result<std::pair<int64_t, bool>> read() {
    auto rows = conn_.query(ctx_, "SELECT version, dirty FROM schema_migrations LIMIT 1");
    if (!rows.ok()) return std::move(rows).error();
    if (rows->empty()) return std::pair<int64_t, bool>{-1, false};
    auto v = rows->template get<int64_t>(0, 0);
    auto d = rows->template get<bool>(0, 1);
    if (!v.ok()) return std::move(v).error();
    if (!d.ok()) return std::move(d).error();
    return std::pair<int64_t, bool>{*v, *d};
  }

  // Replaces the row by delete and insert inside one transaction, so other sessions see the old
  // row or the new one and never an empty table, which would read as "never migrated".
  Status set(uint64_t version, bool dirty) {
    PLM_TRY(conn_.exec(ctx_, "BEGIN"));
    auto del = conn_.exec(ctx_, "DELETE FROM schema_migrations");
    // A failed DELETE is carried over as the result of the INSERT, so one branch rolls back for
    // both. Without the rollback the session would stay in an aborted transaction and refuse
    // further statements, the unlock included.
    auto ins = del.ok() ? conn_.exec_params(ctx_, "INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)",
                                            static_cast<int64_t>(version), dirty)
                        : Result<int64_t>(del.error());
    if (!ins.ok()) {
      (void)conn_.exec(ctx_, "ROLLBACK");
      return std::move(ins).error();
    }
    PLM_TRY(conn_.exec(ctx_, "COMMIT"));
    return Status();
  }

  // The file is sent as one string, so its statements succeed or fail together as long as it holds
  // no transaction commands of its own.
  Status apply(const migrationSource::Migration& m) {
    auto r = conn_.exec(ctx_, m.sql);
    if (r.ok()) return Status();
    const Error& err = r.error();
    // A position above 0 means the server pointed at a place in the text. It is turned into line
    // and column, as an offset into a long file is hard to use.
    if (const auto* pe = as<pg::PgError>(err); pe != nullptr && pe->position > 0) {
      const auto [line, col] = pg::position_line_column(m.sql, pe->position);
      return errorf("migration failed: %s (column %d) in line %d: %v (details: %w)", pe->message, col, line,
                    m.identifier, err);
    }
    return errorf("migration failed in %s: %w", m.identifier, err);
  }

  void close() { conn_.close(); }

 private:
  explicit Runner(pg::Conn conn) : conn_(std::move(conn)) {}
  pg::Conn conn_;
  Context ctx_ = Context::background();
  int64_t key_ = 0;
  bool locked_ = false;
};

// The lock comes before the table and the row are touched: a second process then reads the version
// the first one left, not one that is about to change. The guard releases the lock on every return
// after that.
Status run_up(Runner& runner, const migrationSource& source) {
  PLM_TRY(runner.lock());
  struct Unlock {
    Runner& r;
    ~Unlock() { r.unlock(); }
  } unlock{runner};
  PLM_TRY(runner.ensure_table());
  PLM_ASSIGN_OR_RETURN(auto row, runner.read());
  // Nothing has been applied at this point; only the bookkeeping table may have been created.
  if (row.second) return errorf("Dirty database version %d. Fix and force version.", row.first);
  uint64_t next = 0;
  if (row.first < 0) {
    auto first = source.First();
    if (!first.ok()) return Error(ErrNoChange);
    next = *first;
  } else {
    // The cast is sound only because negative values went to the other branch.
    const auto stored = static_cast<uint64_t>(row.first);
    // Next() fails alike for an unknown version and for the newest one. This check makes the first
    // an error, leaving the second to mean that nothing is left to do.
    if (!source.has(stored)) {
      return errorf("no migration found for version %d: %w", row.first, not_found("read down for version"));
    }
    auto n = source.Next(stored);
    if (!n.ok()) return Error(ErrNoChange);
    next = *n;
  }
  // Mark dirty, apply, mark clean, each committed separately, so a crash in between leaves the
  // dirty mark behind. From stored version 38 with files 1, 38, 39 and 100 the row goes through 39
  // dirty, 39 clean, 100 dirty, 100 clean; file 1 is not applied. The file is read before the
  // mark, so a failed read leaves the row unchanged.
  for (;;) {
    PLM_ASSIGN_OR_RETURN(auto m, source.ReadUp(next));
    PLM_TRY(runner.set(next, true));
    PLM_TRY(runner.apply(m));
    PLM_TRY(runner.set(next, false));
    auto n = source.Next(next);
    // No successor after at least one applied migration is plain success.
    if (!n.ok()) return Status();
    next = *n;
  }
}

}  // namespace

Status RunMigrationsFrom(const std::string& databaseURL, const migrationSource& source) {
  auto runner = Runner::open(databaseURL);
  if (!runner.ok()) return errorf("init migrate: %w", runner.error());
  Status st = run_up(*runner, source);
  runner->close();
  // ErrNoChange is the normal outcome on an up-to-date database and counts as success.
  if (!st.ok() && !is(st.error(), ErrNoChange)) return errorf("run migrations: %w", st.error());
  return Status();
}

Status RunMigrations(const std::string& databaseURL) {
  // Runs on a pool of its own before the runner exists, so a failure here leaves the schema
  // untouched.
  PLM_TRY(ensureRoleExists(Context::background(), databaseURL, kAgentRole, kAgentRoleHint));
  auto source = newMigrationSource();
  if (!source.ok()) return std::move(source).error();
  return RunMigrationsFrom(databaseURL, *source);
}

Result<SchemaVersion> StoredVersion(const std::string& databaseURL) {
  auto source = newMigrationSource();
  // Wrapping keeps the message and adds a sentinel, so callers can tell by is() which step failed.
  if (!source.ok()) return Error::wrap(source.error().message(), source.error(), ErrMigrationSource);
  auto runner = Runner::open(databaseURL);
  if (!runner.ok()) {
    Error e = errorf("init migrate: %w", runner.error());
    return Error::wrap(e.message(), e, ErrMigrationInit);
  }
  // Only reads: a database that was never migrated stays without the
  // bookkeeping table, so whoever inspects it leaves no trace.
  Result<std::pair<int64_t, bool>> row = std::pair<int64_t, bool>{-1, false};
  // The table is looked up first because selecting from a missing one would be an error rather
  // than "no migration".
  if (auto present = runner->has_table(); !present.ok()) {
    row = present.error();
  } else if (*present) {
    row = runner->read();
  }
  runner->close();
  if (!row.ok()) return errorf("read version: %w", row.error());
  if (row->first < 0) return Error(ErrNoMigration);
  return SchemaVersion{static_cast<uint64_t>(row->first), row->second};
}

// Turns "no migration" into version 0, not dirty; other errors pass through unchanged.
Result<SchemaVersion> CurrentVersion(const std::string& databaseURL) {
  auto v = StoredVersion(databaseURL);
  if (!v.ok() && is(v.error(), ErrNoMigration)) return SchemaVersion{0, false};
  return v;
}

}  // namespace pellomar::setup
