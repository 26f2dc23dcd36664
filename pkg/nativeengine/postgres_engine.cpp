/*
 * Opens, sizes and closes the connections of a dump and runs its named catalogue statements.
 * Connect builds one connection string, learns max_connections over a short probe, sizes and fills
 * the pool, and opens the metadata connection last; it does not call ValidateConfiguration itself.
 * Statement names are remembered under a mutex once prepared. The huge-page part only informs: it
 * compares the host's memory facts with the server's setting over the metadata connection, and its
 * failures never fail Connect.
 */
#include "pkg/nativeengine/postgres_engine.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"
#include "pkg/nativeengine/dump_object.hpp"

namespace pellomar::pkg::nativeengine {

namespace pg = platform::pg;

namespace {

// libpq takes a host that begins with a slash as the directory of a Unix socket.
bool isSocketDir(const std::string& host) { return host.starts_with("/"); }

}  // namespace

// Each dump gets at least 4 workers' worth of connections plus 2 spare, held to 80% of the
// server's limit. Parallel 8 against 100 gives 10 at most and 8 at least; parallel 16 against 15
// asks for 18, is capped to 12 and keeps 11.
PoolSize poolSizeFor(int parallel, int maxConnections) {
  const int p = parallel < 4 ? 4 : parallel;
  PoolSize out;
  out.maxConns = p + 2;
  if (maxConnections > 0) {
    int cap = static_cast<int>(maxConnections * 0.8);
    // The floor wins over the 80% share: a limit of 3 gives 2, raised to 4.
    if (cap < 4) cap = 4;
    if (cap < out.maxConns) {
      out.maxConns = cap;
      out.capped = true;
    }
  }
  // Keeps the minimum below the maximum when the cap falls under the worker count.
  out.minConns = out.maxConns < p ? out.maxConns - 1 : p;
  return out;
}

std::string conninfoValue(std::string_view v) {
  // An empty value must be quoted, or libpq would skip the blank and take the next setting as this
  // value.
  bool quote = v.empty();
  for (char c : v) {
    // The cast matters: isspace is undefined for the negative values a plain char can hold.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '\\') quote = true;
  }
  if (!quote) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// A null logger becomes a NullLogger, so log can be used without a check.
PostgreSQLNativeEngine::PostgreSQLNativeEngine(PostgreSQLNativeConfig c, std::shared_ptr<logger::Logger> l)
    : cfg(std::move(c)), log(l ? std::move(l) : std::make_shared<logger::NullLogger>()) {}

PostgreSQLNativeEngine::~PostgreSQLNativeEngine() { (void)Close(); }

// Reports the first problem only. An empty password or SSL mode is accepted.
Status PostgreSQLNativeEngine::ValidateConfiguration() const {
  if (cfg.Host.empty()) return Error("host is required");
  if (cfg.User.empty()) return Error("user is required");
  if (cfg.Database.empty()) return Error("database is required");
  if (cfg.Port <= 0) return errorf("invalid port: %d", cfg.Port);
  // libpq ends a value at a NUL: the rest would silently vanish.
  for (const std::string* v : {&cfg.Host, &cfg.User, &cfg.Password, &cfg.Database, &cfg.SSLMode}) {
    if (v->find('\0') != std::string::npos) return Error("invalid character in connection setting");
  }
  return Status();
}

std::string PostgreSQLNativeEngine::buildConnectionString() const {
  const bool socket = isSocketDir(cfg.Host);
  std::string s = "host=" + conninfoValue(cfg.Host);
  s += " port=" + std::to_string(cfg.Port);
  s += " user=" + conninfoValue(cfg.User);
  s += " dbname=" + conninfoValue(cfg.Database);
  // Without this setting libpq looks for a password in its own places, such as the environment or
  // the password file.
  if (!cfg.Password.empty()) s += " password=" + conninfoValue(cfg.Password);
  if (socket) {
    // A socket connection overrides the configured SSL mode, as libpq uses no SSL there.
    s += " sslmode=disable";
  } else if (!cfg.SSLMode.empty()) {
    s += " sslmode=" + conninfoValue(cfg.SSLMode);
  }
  if (!socket) s += " connect_timeout=30";
  s += " options=" + conninfoValue(kEngineSessionOptions);
  return s;
}

// The five seconds cover connecting and asking together. Every failure becomes 0, which
// poolSizeFor reads as no cap, so a failed probe does not stop Connect.
int PostgreSQLNativeEngine::queryMaxConnections(const Context& ctx, const std::string& connStr) {
  auto [probe, cancel] = ctx.with_timeout(platform::base::seconds(5));
  auto c = pg::Conn::connect(probe, connStr, engineConnOptions());
  if (!c.ok()) return 0;
  auto n = c->query_value<int32_t>(probe, "SELECT current_setting('max_connections')::int");
  c->close();
  return n.ok() ? *n : 0;
}

Status PostgreSQLNativeEngine::Connect(const Context& ctx) {
  const std::string connStr = buildConnectionString();
  // Parsing first reports a malformed string as such; the probe after it would turn the same fault
  // into 0.
  if (auto parsed = pg::parse_url(connStr); !parsed.ok()) {
    return errorf("failed to parse connection string: %w", parsed.error());
  }
  const int maxConnections = queryMaxConnections(ctx, connStr);
  const PoolSize size = poolSizeFor(cfg.Parallel, maxConnections);
  if (size.capped) {
    log->Warn("Capping pool size to stay within max_connections",
              {"requested", std::to_string((cfg.Parallel < 4 ? 4 : cfg.Parallel) + 2), "capped",
               std::to_string(size.maxConns), "max_connections", std::to_string(maxConnections)});
  }
  pg::PoolOptions po;
  po.max_conns = size.maxConns;
  po.min_conns = size.minConns;
  po.max_lifetime = platform::base::kHour;
  po.max_idle_time = platform::base::kMinute * 5;
  po.health_check_period = platform::base::kMinute;
  po.conn = engineConnOptions();
  auto p = pg::Pool::open(connStr, po);
  if (!p.ok()) return errorf("failed to create connection pool: %w", p.error());
  pool = std::move(*p);
  // If this or the next step fails, the pool stays in the member until Close or the destructor
  // ends it.
  if (Status st = pool.fill(ctx); !st.ok()) return errorf("failed to create connection pool: %w", st.error());
  auto c = pg::Conn::connect(ctx, connStr, engineConnOptions());
  if (!c.ok()) return errorf("failed to create connection: %w", c.error());
  conn.emplace(std::move(*c));
  // Has to follow the emplace, since it asks through conn and returns at once without it.
  warnHugePagesIfAvailable();
  return Status();
}

// A second call finds an empty pool and no conn, so the destructor may follow an explicit Close.
Status PostgreSQLNativeEngine::Close() {
  pool.close();
  pool = pg::Pool();
  if (conn) {
    conn->close();
    conn.reset();
  }
  return Status();
}

Result<pg::Rows> PostgreSQLNativeEngine::queryPrepared(const Context& ctx, pg::Conn& c, std::string_view name,
                                                       std::string_view sql, std::span<const pg::Param> args) {
  bool prepared = false;
  {
    // The lock covers only the lookup, not the round trip to the server that may follow.
    std::lock_guard<std::mutex> lock(preparedMu);
    prepared = preparedStmts.find(name) != preparedStmts.end();
  }
  if (!prepared) {
    if (Status st = c.prepare(ctx, name, sql); !st.ok()) {
      log->Debug("Prepared statement creation failed, falling back to unprepared",
                 {"name", std::string(name), "error", st.error().message()});
      return c.query_params(ctx, sql, args);
    }
    std::lock_guard<std::mutex> lock(preparedMu);
    // Recorded only after prepare succeeded, so a name that failed is tried again at its next use.
    preparedStmts.emplace(name);
  }
  return c.query_named_params(ctx, name, args);
}

Result<pg::Rows> PostgreSQLNativeEngine::queryRowPrepared(const Context& ctx, pg::Conn& c, std::string_view name,
                                                          std::string_view sql, std::span<const pg::Param> args) {
  PLM_ASSIGN_OR_RETURN(pg::Rows rows, queryPrepared(ctx, c, name, sql, args));
  if (rows.empty()) return Error(pg::ErrNoRows);
  return rows;
}

// Reads lines of key, colon and number; a line with fewer than two fields is skipped. A
// Hugepagesize line of 2048 kB gives 2048 * 1024 = 2097152 bytes.
void PostgreSQLNativeEngine::parseHugePagesFromContent(SystemProfile& profile, std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value)) continue;
    while (!key.empty() && key.back() == ':') key.pop_back();
    auto parse = [&](auto& out) {
      std::remove_reference_t<decltype(out)> v = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The whole field must be a number that fits the target's type; otherwise the result is 0,
      // never a partial value.
      out = (ec == std::errc() && end == value.data() + value.size()) ? v : 0;
    };
    if (key == "HugePages_Total") {
      parse(profile.HugePagesTotal);
    } else if (key == "HugePages_Free") {
      parse(profile.HugePagesFree);
    } else if (key == "Hugepagesize") {
      uint64_t kib = 0;
      parse(kib);
      profile.HugePageSize = kib * 1024;
    }
  }
  profile.HugePagesAvailable = profile.HugePagesTotal > 0;
}

void PostgreSQLNativeEngine::detectHugePages(SystemProfile& profile) {
  std::ifstream f("/proc/meminfo");
  // On a host without this file the profile keeps its defaults, which means no huge pages.
  if (!f) return;
  std::stringstream buf;
  buf << f.rdbuf();
  parseHugePagesFromContent(profile, buf.str());
}

// Divides without rounding: 2097152 bytes give 2 MB, and 1.5 GiB gives 1 GB.
std::string PostgreSQLNativeEngine::formatBytesHuman(uint64_t bytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (bytes < kGiB) return std::to_string(bytes / kMiB) + " MB";
  return std::to_string(bytes / kGiB) + " GB";
}

void PostgreSQLNativeEngine::warnHugePagesIfAvailable() {
  SystemProfile profile;
  detectHugePages(profile);
  if (!profile.HugePagesAvailable || !conn) return;
  // Bounded by its own three seconds and independent of the context given to Connect.
  auto [ctx, cancel] = Context::background().with_timeout(platform::base::seconds(3));
  auto v = conn->query_value<std::string>(ctx, "SHOW huge_pages");
  if (!v.ok()) {
    log->Debug("Could not check PostgreSQL huge_pages setting", {"error", v.error().message()});
    return;
  }
  std::string value;
  for (char ch : *v) {
    if (!std::isspace(static_cast<unsigned char>(ch))) value += static_cast<char>(std::tolower(ch));
  }
  // White space and case are already removed; on and try pass without a warning.
  if (value != "off") return;
  log->Warn("HugePages available but PostgreSQL huge_pages=off",
            {"hugepages_total", std::to_string(profile.HugePagesTotal), "hugepage_size",
             formatBytesHuman(profile.HugePageSize), "total_hugepage_memory",
             formatBytesHuman(static_cast<uint64_t>(profile.HugePagesTotal) * profile.HugePageSize), "hint",
             "Set huge_pages=on in postgresql.conf for 30-50% shared_buffers improvement"});
}

}  // namespace pellomar::pkg::nativeengine
