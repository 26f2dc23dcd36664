#include "cmd/agent/pitr/mysql_restore_gtid.hpp"

#include <charconv>
#include <regex>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/pitr/mysql_basebackup.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::pitr {

using platform::text::trim_space;

namespace {

std::optional<uint64_t> parseU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string last120(std::string_view s) { return dbclient::cutToTail(trim_space(s), 120); }

}  // namespace

Result<TimePoint> parseMySQLRestoreTarget(std::string_view text) {
  const std::string_view t = trim_space(text);
  if (t.empty()) return Error("mysql restore claim has empty target_time");
  auto parsed = platform::text::parse_rfc3339(t);
  if (!parsed.ok()) return errorf("invalid target_time %q: %w", t, parsed.error());
  return *parsed;
}

std::string mysqlStopDatetime(TimePoint target) { return recoveryTargetText(target).substr(0, 19); }

Result<std::string> mysqlResetGTIDStateSQL(std::string_view version) {
  const std::string_view v = trim_space(version);
  if (v.empty()) return Error("empty server version string");
  const std::string lower = platform::text::ascii_lower(v);
  if (lower.find("mariadb") != std::string::npos) return std::string("RESET MASTER");
  auto mm = parseMySQLMajorMinor(v);
  if (!mm.ok()) {
    const std::string shown(v.size() > 120 ? v.substr(v.size() - 120) : v);
    return errorf("parse mysql version %q: %w", shown, mm.error());
  }
  const auto [major, minor] = *mm;
  if (major > 8 || (major == 8 && minor >= 2)) return std::string("RESET BINARY LOGS AND GTIDS");
  return std::string("RESET MASTER");
}

std::optional<std::map<uint64_t, uint64_t>> parseMariaDBGTIDPosition(std::string_view text) {
  std::map<uint64_t, uint64_t> out;
  const std::string_view t = trim_space(text);
  if (t.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = t.find(',', start);
    const std::string_view elem = trim_space(t.substr(start, comma == std::string_view::npos ? t.npos : comma - start));
    const size_t d1 = elem.find('-');
    const size_t d2 = d1 == std::string_view::npos ? d1 : elem.find('-', d1 + 1);
    if (d2 == std::string_view::npos || elem.find('-', d2 + 1) != std::string_view::npos) return std::nullopt;
    auto domain = parseU64(elem.substr(0, d1));
    auto server = parseU64(elem.substr(d1 + 1, d2 - d1 - 1));
    auto seq = parseU64(elem.substr(d2 + 1));
    if (!domain || !server || !seq) return std::nullopt;
    auto [it, fresh] = out.emplace(*domain, *seq);
    if (!fresh && *seq > it->second) it->second = *seq;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool looksLikeMariaDBGTIDSet(std::string_view text) {
  const std::string_view t = trim_space(text);
  if (t.empty() || t.find(':') != std::string_view::npos) return false;
  auto pos = parseMariaDBGTIDPosition(t);
  return pos && !pos->empty();
}

std::string mysqlRestoreNormalizeGTID(std::string_view text) {
  const std::string_view t = trim_space(text);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    const platform::text::Rune r = platform::text::decode_rune(t, i);
    const char c = t[i];
    i += r.size;
    if (r.size == 1 && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
    platform::text::append_rune(out, r.value);
  }
  return out;
}

std::string mysqlRestoreEscapeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') out += '\\';
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

std::optional<uint64_t> parseBinlogAtOffset(std::string_view line) {
  const std::string_view t = trim_space(line);
  if (!t.starts_with("# at ")) return std::nullopt;
  return parseU64(trim_space(t.substr(5)));
}

std::optional<binlogGTID> parseBinlogGTIDHeader(std::string_view line) {
  static const std::regex kGTID(R"(\bGTID (\d+)-(\d+)-(\d+)\b)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, kGTID)) return std::nullopt;
  auto domain = parseU64(std::string_view(&*m[1].first, static_cast<size_t>(m[1].length())));
  auto seq = parseU64(std::string_view(&*m[3].first, static_cast<size_t>(m[3].length())));
  if (!domain || !seq) return std::nullopt;
  return binlogGTID{*domain, *seq};
}

Status validateMariaDBPositionalReplayProof(std::string_view base, size_t stagedFiles) {
  if (!looksLikeMariaDBGTIDSet(base)) {
    return Error(
        strf("target NOT reached: invalid MariaDB base gtid position %q — refusing to report success", last120(base)));
  }
  if (stagedFiles == 0) {
    return Error("target NOT reached: no MariaDB binlog segments were staged — refusing to report success");
  }
  return Status();
}

Status validateMariaDBPositionReached(std::string_view base, std::string_view after) {
  auto b = parseMariaDBGTIDPosition(base);
  auto a = parseMariaDBGTIDPosition(after);
  bool behind = !b || !a;
  if (!behind) {
    for (const auto& [domain, seq] : *b) {
      auto it = a->find(domain);
      if (it == a->end() || it->second < seq) behind = true;
    }
  }
  if (behind) {
    return Error(strf("target NOT reached: gtid_current_pos %q is behind base %q — refusing to report success",
                      mysqlRestoreNormalizeGTID(after), mysqlRestoreNormalizeGTID(base)));
  }
  return Status();
}

Status mysqlRestoreTargetReached(const std::vector<mysqlBinlogEntry>& staged, TimePoint target) {
  std::optional<TimePoint> newest;
  for (const auto& e : staged) {
    if (e.lastEventAt && (!newest || *e.lastEventAt > *newest)) newest = e.lastEventAt;
  }
  const std::string targetText = platform::text::format_rfc3339(target);
  if (!newest) {
    return Error(
        strf("target NOT reached: no archived binlog carries an event time at or after the target %s — "
             "refusing to report success",
             targetText));
  }
  if (*newest < target) {
    return Error(
        strf("target NOT reached: the newest archived binlog ends at %s, before the target %s — refusing to "
             "report success",
             platform::text::format_rfc3339(*newest), targetText));
  }
  return Status();
}

}  // namespace pellomar::agent::pitr
