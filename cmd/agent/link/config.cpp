/*
 * Turns raw settings into values the agent can act on, and holds small helpers for lists, secrets,
 * engine names and sizes. The Config accessors work out defaults at the moment of the call and
 * leave the stored fields as they were, so callers should go through them instead of reading the
 * field. The environment readers share one shape: look up, use the fallback when nothing is set,
 * otherwise convert. Durations and integers that do not parse come back as errors naming the
 * variable, while an unknown boolean word quietly becomes the fallback.
 */
#include "cmd/agent/link/config.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::link {

namespace text = platform::text;

int64_t Config::dedupUploadWorkers() const { return DedupUploadWorkers <= 0 ? 4 : DedupUploadWorkers; }

int Config::compressionThreads() const {
  // 200 is the most worker threads the zstd library takes.
  if (CompressionThreads > 0) return static_cast<int>(std::min<int64_t>(CompressionThreads, 200));
  // The cores this process may run on: workers beyond them only take
  // turns on the same cores and hold their buffers meanwhile.
  long usable = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask replaces the online count because a process pinned to 2 cores of a 64-core
  // host should get 2 workers. If the call fails, the online count stands.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) usable = CPU_COUNT(&set);
  // The lower bound also covers sysconf returning -1, which becomes 1 thread.
  return static_cast<int>(std::clamp<long>(usable, 1, 8));
}

std::string Config::pitrRestoreSuperuser() const {
  auto v = text::trim_space(PITRRestoreSuperuser);
  return v.empty() ? "postgres" : std::string(v);
}

std::string Config::pitrRestoreOSUser() const {
  auto v = text::trim_space(PITRRestoreOSUser);
  return v.empty() ? "postgres" : std::string(v);
}

std::string Config::pitrRestoreMySQLUser() const {
  auto v = text::trim_space(PITRRestoreMySQLUser);
  return v.empty() ? "mysql" : std::string(v);
}

// Unlike the accessors above, this one does not trim, so a name of blanks is returned as it is.
std::string Config::walSlotName() const { return WALSlot.empty() ? "pellomar_pitr" : WALSlot; }

std::string Config::walKeepSize() const { return std::string(text::trim_space(WALKeepSize)); }

bool Config::reportsPostgresWALArchivingEnabled() const { return WALArchive && Upload; }

const std::map<std::string, std::set<std::string>, std::less<>>& systemDatabases() {
  // The map is allocated once and never freed, so references to it stay valid even while static
  // objects are destroyed at exit. Keys are lower case and matched exactly, which is why both
  // PostgreSQL spellings are listed.
  static const auto* table = [] {
    const std::set<std::string> pg{"postgres", "template0", "template1"};
    const std::set<std::string> my{"mysql", "information_schema", "performance_schema", "sys"};
    return new std::map<std::string, std::set<std::string>, std::less<>>{
        {"postgresql", pg}, {"postgres", pg}, {"mysql", my}, {"mariadb", my}};
  }();
  return *table;
}

Result<Duration> envDuration(const EnvLookup& env, const char* name, Duration fallback) {
  auto v = env(name);
  // No trimming here: a value of blanks goes on to the parser, whereas envInt treats it as unset.
  if (!v || v->empty()) return fallback;
  auto d = text::parse_duration(*v);
  if (!d.ok()) return errorf("%s must be a duration (example: 60s, 1h): %v", name, d.error());
  return *d;
}

Result<int64_t> envInt(const EnvLookup& env, const char* name, int64_t fallback) {
  auto v = env(name);
  if (!v) return fallback;
  auto t = text::trim_space(*v);
  if (t.empty()) return fallback;
  auto n = text::parse_int64(t);
  if (!n.ok()) return errorf("%s must be an integer: %v", name, n.error());
  return *n;
}

bool envBool(const EnvLookup& env, const char* name, bool fallback) {
  auto v = env(name);
  if (!v) return fallback;
  const std::string t = text::ascii_lower(text::trim_space(*v));
  if (t == "1" || t == "yes" || t == "true" || t == "on") return true;
  if (t == "0" || t == "no" || t == "false" || t == "off") return false;
  return fallback;
}

std::string envText(const EnvLookup& env, const char* name, std::string_view fallback) {
  auto v = env(name);
  if (!v || v->empty()) return std::string(fallback);
  return *v;
}

std::vector<std::string> splitTrimmed(std::string_view list, char sep) {
  std::vector<std::string> out;
  if (text::trim_space(list).empty()) return out;
  size_t start = 0;
  // The bound is <= so that a separator at the very end still gets its round. For "a, b," the cuts
  // fall at 1, 4 and 5; the last piece is empty and dropped, then start becomes 6 and the loop
  // ends.
  while (start <= list.size()) {
    size_t cut = list.find(sep, start);
    if (cut == std::string_view::npos) cut = list.size();
    auto piece = text::trim_space(list.substr(start, cut - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = cut + 1;
  }
  return out;
}

std::vector<std::string> parseCSVList(std::string_view list) { return splitTrimmed(list, ','); }

Result<std::string> readSecretFile(const std::string& path) {
  // Read as the file system hands it (no size cap: a key file is small, and
  // the agent's operator chose the path).
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return errorf("open %s: %s", path, base::errno_text(errno));
  std::string data;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at end of file and on error, so ferror has to tell them apart, or a
  // partly read secret would pass as whole.
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int saved = errno;
  std::fclose(f);
  if (failed) return errorf("read %s: %s", path, base::errno_text(saved));
  auto t = text::trim_space(data);
  if (t.empty()) return errorf("secret file %s is empty", path);
  return std::string(t);
}

Status validateDedupChunkSizes(int64_t min, int64_t avg, int64_t max) {
  if (min <= 0 || avg <= 0 || max <= 0) return Error("dedup chunk sizes must be > 0");
  if (min > avg) return Error("dedup chunk min size must be <= avg size");
  if (avg > max) return Error("dedup chunk avg size must be <= max size");
  // A power of two shares no bit with the number below it: 262144 & 262143 is 0. Zero would pass
  // this test too, but the first check has already refused it.
  if ((avg & (avg - 1)) != 0) return Error("dedup chunk avg size must be a power of two");
  return {};
}

bool isPostgresEngine(std::string_view engine) {
  // A prefix match, so "PostgreSQL 16" counts here although canonicalDatabaseEngine would not
  // shorten it to "postgres".
  return text::ascii_lower(text::trim_space(engine)).starts_with("postgres");
}

std::string canonicalDatabaseEngine(std::string_view engine) {
  std::string e = text::ascii_lower(text::trim_space(engine));
  if (e.empty() || e == "postgresql") return "postgres";
  return e;
}

std::string formatBytes(int64_t n) {
  if (n < 1024) return strf("%d B", n);
  int64_t div = 1024;
  int exp = 0;
  // Each round moves up one unit. For 1572864, q starts at 1536, one round makes div 1048576 and
  // exp 1, and the result is "1.5 MB". The largest int64_t takes five rounds, so exp stops at 'E'
  // and div does not overflow.
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  const char unit = "KMGTPE"[exp];
  return strf("%.1f %sB", static_cast<double>(n) / static_cast<double>(div), std::string(1, unit));
}

std::string firstLine(std::string_view t) {
  auto s = text::trim_space(t);
  // Trimming came first, so leading blank lines are skipped; without a line feed, find gives npos
  // and substr keeps the whole text.
  s = s.substr(0, s.find('\n'));
  if (s.empty()) return "(version output empty)";
  return std::string(s);
}

namespace {
// A variable that is set but empty counts as not set.
bool anySet(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto v = env(n);
    if (v && !v->empty()) return true;
  }
  return false;
}
}  // namespace

bool postgresEnvConfigured(const EnvLookup& env) { return anySet(env, {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE"}); }

bool mysqlEnvConfigured(const EnvLookup& env) {
  return anySet(env, {"MYSQL_HOST", "MYSQL_PORT", "MYSQL_SOCKET", "MYSQL_USER", "MYSQL_DATABASE", "MYSQL_PWD"});
}

}  // namespace pellomar::agent::link
