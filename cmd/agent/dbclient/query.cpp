/*
 * Builds command lines for psql and for the mysql or mariadb client from the settings in
 * ToolEnvironment, and runs one SQL text through them. Each query function first finds its client,
 * then assembles connection and output flags, then hands both to runClient, which returns standard
 * output or a labelled error. The quoting helpers serve different syntaxes and are not
 * interchangeable. Nothing is kept between calls here.
 */
#include "cmd/agent/dbclient/query.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/postgres_tools.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::dbclient {

namespace text = platform::text;

namespace {

constexpr size_t kStderrShown = 300;

// The client's standard output; a failed run gives "<label>: <run error>:
// <standard error, trimmed and cut to its tail>".
Result<std::string> runClient(const Context& ctx, const ToolEnvironment& env, std::string program,
                              std::vector<std::string> args, std::string_view label) {
  platform::proc::Command cmd;
  cmd.argv.push_back(std::move(program));
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env = env.childEnvironment();
  CapturedRun run = runCaptured(ctx, std::move(cmd));
  if (!run.status.ok()) {
    return errorf("%s: %w: %s", label, run.status.error(), cutToTail(text::trim_space(run.err), kStderrShown));
  }
  // The output is returned untrimmed, final newline included, and standard error is dropped on
  // success. The move is written out because a member of a local is not moved implicitly.
  return std::move(run.out);
}

// Follows symbolic links and does not ask what kind of file it is; an empty path counts as absent.
bool pathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Doubles single quotes: O'Brien becomes 'O''Brien'. Backslashes pass unchanged, so the text reads
// back the same only where the server takes them literally.
std::string sqlLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Connection strings escape with a backslash, not by doubling: a'b\c becomes 'a\'b\\c'.
std::string conninfoQuote(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// libpq reads a --dbname value containing "=" as a whole connection string. Wrapped, a database
// called a=b stays a name: dbname='a=b'.
std::string postgresDatabaseConninfo(std::string_view name) { return "dbname=" + conninfoQuote(name); }

std::vector<std::string> postgresClientArgs(const ToolEnvironment& env, std::string_view database) {
  std::vector<std::string> args;
  const std::pair<const char*, const char*> conn[] = {
      {"--host", "PGHOST"}, {"--port", "PGPORT"}, {"--username", "PGUSER"}};
  for (const auto& [flag, var] : conn) {
    // An empty setting gives no flag, which leaves the choice to the client.
    if (std::string v = env.value(var); !v.empty()) {
      args.emplace_back(flag);
      args.push_back(std::move(v));
    }
  }
  if (!database.empty()) {
    args.emplace_back("--dbname");
    args.push_back(postgresDatabaseConninfo(database));
  }
  return args;
}

std::vector<std::string> psqlArgs(const ToolEnvironment& env, std::string_view database, std::string_view sql) {
  // Bare rows with "|" between columns and no startup file, so the output can be split by a
  // program. ON_ERROR_STOP makes failing SQL end in a failing exit status.
  std::vector<std::string> args{"-tAX", "-F", "|", "-v", "ON_ERROR_STOP=1"};
  const std::string db = database.empty() ? env.value("PGDATABASE") : std::string(database);
  for (auto& a : postgresClientArgs(env, db)) args.push_back(std::move(a));
  args.emplace_back("-c");
  args.emplace_back(sql);
  return args;
}

Result<std::string> psqlQueryWithMajor(const Context& ctx, const ToolEnvironment& env, std::string_view database,
                                       std::string_view sql, int major) {
  // A major of 0 or less accepts whatever client the search path offers; otherwise a mismatch
  // fails here, before any SQL is sent.
  PLM_ASSIGN_OR_RETURN(std::string psql, resolvePostgresClientTool(ctx, env, "psql", major));
  return runClient(ctx, env, std::move(psql), psqlArgs(env, database, sql), "psql");
}

// Doubles backticks: a`b becomes `a``b`.
std::string mysqlQuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::vector<std::string> mysqlCLIConnectArgs(const ToolEnvironment& env) {
  auto trimmed = [&](const char* name) { return std::string(text::trim_space(env.value(name))); };
  const std::string host = trimmed("MYSQL_HOST");
  const std::string port = trimmed("MYSQL_PORT");
  std::string socket = trimmed("MYSQL_SOCKET");
  // A host that is an absolute path names a socket, and wins over MYSQL_SOCKET.
  if (host.starts_with("/")) socket = host;
  std::vector<std::string> args;
  if (!socket.empty()) {
    args = {"--socket", socket};
  } else if (!host.empty() || !port.empty()) {
    // The client takes localhost to mean the Unix socket, so TCP is forced; otherwise a configured
    // port would have no effect.
    args = {"--host", host.empty() ? std::string("localhost") : host, "--protocol", "TCP"};
    if (!port.empty()) {
      args.emplace_back("--port");
      args.push_back(port);
    }
  } else if (pathExists(env.defaultMySQLSocket)) {
    // Used only when neither socket, host nor port is set and the path exists; failing that, the
    // client picks its own default.
    args = {"--socket", env.defaultMySQLSocket};
  }
  if (std::string user = trimmed("MYSQL_USER"); !user.empty()) {
    args.emplace_back("--user");
    args.push_back(std::move(user));
  }
  return args;
}

std::vector<std::string> mysqlClientArgs(const ToolEnvironment& env, std::string_view database, bool batch) {
  std::vector<std::string> args;
  // --raw keeps the client from escaping tabs, newlines and backslashes in values.
  if (batch) args = {"--batch", "--raw", "--skip-column-names"};
  for (auto& a : mysqlCLIConnectArgs(env)) args.push_back(std::move(a));
  if (!database.empty()) args.push_back("--database=" + std::string(database));
  return args;
}

std::vector<std::string> mysqlArgs(const ToolEnvironment& env, std::string_view database, std::string_view sql) {
  std::vector<std::string> args = mysqlClientArgs(env, database, true);
  args.emplace_back("-e");
  args.emplace_back(sql);
  return args;
}

Result<std::string> mysqlClientToolName(const ToolEnvironment& env) {
  if (auto p = lookPath(env, "mysql"); p.ok()) return p;
  if (auto p = lookPath(env, "mariadb"); p.ok()) return p;
  return Error("mysql client not found: install mysql or mariadb client");
}

Result<std::string> mysqlQuery(const Context& ctx, const ToolEnvironment& env, std::string_view database,
                               std::string_view sql) {
  PLM_ASSIGN_OR_RETURN(std::string client, mysqlClientToolName(env));
  // Taken before client is moved from, so that errors are labelled mysql or mariadb, whichever was
  // found.
  const std::string name = std::filesystem::path(client).filename().string();
  return runClient(ctx, env, std::move(client), mysqlArgs(env, database, sql), name);
}

}  // namespace pellomar::agent::dbclient
