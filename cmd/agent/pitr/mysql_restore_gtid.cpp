/*
 * Works out how far archived MySQL or MariaDB binlogs must be replayed on top of a base backup,
 * and refuses with an error when the evidence does not show that the target was reached. GTID text
 * of both flavours is first reduced to a highest sequence per source or domain, and the later
 * checks compare those numbers. The target time becomes a whole-second stop instant, which fixes
 * the last file of the replay range, while the base's GTIDs fix the first. The chain check then
 * walks that range looking for gaps. Staged entries are taken in list order, so the caller must
 * pass them sorted by file sequence.
 */
#include "cmd/agent/pitr/mysql_restore_gtid.hpp"

#include <charconv>
#include <regex>

#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/pitr/mysql_basebackup.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "internal/mysqlpitr/continuity.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::pitr {

using platform::text::trim_space;

namespace {

// Accepts a string only if all of it is decimal digits that fit 64 bits. from_chars stops at the
// first other character, so "12x" is caught by comparing p with the end; a sign, a space or an
// overflow also gives nullopt.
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

// Targets of 12:00:05.000 and 12:00:05.700 both give 12:00:06. Without the floor the second would
// give 12:00:06.700, and events stamped 12:00:06, after the target, would fall before the stop.
TimePoint mysqlStopInstant(TimePoint target) {
  // Events carry whole seconds and the decoders stop at the first one
  // stamped at or after the stop: one second past the target's keeps every
  // event stamped at or before the target, the window's last included.
  return std::chrono::floor<std::chrono::seconds>(target) + std::chrono::seconds(1);
}

// Nineteen characters hold a date and time down to the second. Cutting there loses no precision,
// because the stop instant has no fraction.
std::string mysqlStopDatetime(TimePoint target) { return recoveryTargetText(mysqlStopInstant(target)).substr(0, 19); }

Result<std::string> mysqlResetGTIDStateSQL(std::string_view version) {
  const std::string_view v = trim_space(version);
  if (v.empty()) return Error("empty server version string");
  const std::string lower = platform::text::ascii_lower(v);
  // MariaDB must be recognised before the numbers are compared: "10.11.6-MariaDB" has a major
  // above 8 and would otherwise be given a MySQL statement that MariaDB does not know.
  if (lower.find("mariadb") != std::string::npos) return std::string("RESET MASTER");
  auto mm = parseMySQLMajorMinor(v);
  if (!mm.ok()) {
    const std::string shown(v.size() > 120 ? v.substr(v.size() - 120) : v);
    return errorf("parse mysql version %q: %w", shown, mm.error());
  }
  const auto [major, minor] = *mm;
  // The newer statement exists from MySQL 8.2 on, so 8.0.36 gets RESET MASTER and 8.4.0 gets RESET
  // BINARY LOGS AND GTIDS.
  if (major > 8 || (major == 8 && minor >= 2)) return std::string("RESET BINARY LOGS AND GTIDS");
  return std::string("RESET MASTER");
}

// Maps each domain to its highest sequence. Blank text is a valid position with no domains and
// gives an empty map, while one malformed element, including the empty one after a trailing comma,
// makes the whole result nullopt. Callers rely on that difference.
std::optional<std::map<uint64_t, uint64_t>> parseMariaDBGTIDPosition(std::string_view text) {
  std::map<uint64_t, uint64_t> out;
  const std::string_view t = trim_space(text);
  if (t.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = t.find(',', start);
    const std::string_view elem = trim_space(t.substr(start, comma == std::string_view::npos ? t.npos : comma - start));
    const size_t d1 = elem.find('-');
    // A missing first dash carries over into d2, so the next test covers both dashes and also
    // rejects a third one.
    const size_t d2 = d1 == std::string_view::npos ? d1 : elem.find('-', d1 + 1);
    if (d2 == std::string_view::npos || elem.find('-', d2 + 1) != std::string_view::npos) return std::nullopt;
    auto domain = parseU64(elem.substr(0, d1));
    auto server = parseU64(elem.substr(d1 + 1, d2 - d1 - 1));
    auto seq = parseU64(elem.substr(d2 + 1));
    if (!domain || !server || !seq) return std::nullopt;
    // A domain may appear once per server. "0-1-100,0-2-105" becomes {0: 105}; the server id has
    // to be a number but is not kept.
    auto [it, fresh] = out.emplace(*domain, *seq);
    if (!fresh && *seq > it->second) it->second = *seq;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Unlike the parser, this rejects blank text, so a true result means at least one domain was read.
bool looksLikeMariaDBGTIDSet(std::string_view text) {
  const std::string_view t = trim_space(text);
  if (t.empty() || t.find(':') != std::string_view::npos) return false;
  auto pos = parseMariaDBGTIDPosition(t);
  return pos && !pos->empty();
}

// Removes whitespace inside the text as well as around it, since MySQL prints long GTID sets with
// line breaks after the commas. Without this, equal sets could look different and the parsers
// could fail on them.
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

// Doubles backslashes and single quotes, so it's becomes it''s. The enclosing quotes are not added
// here.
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

// Reads the offset from a marker line of the decoder, so "# at 1234" gives 1234. Any text after
// the number makes it nullopt.
std::optional<uint64_t> parseBinlogAtOffset(std::string_view line) {
  const std::string_view t = trim_space(line);
  if (!t.starts_with("# at ")) return std::nullopt;
  return parseU64(trim_space(t.substr(5)));
}

// Finds a MariaDB GTID anywhere in a line: "GTID 0-1-42" gives domain 0 and sequence 42, and the
// server id is dropped. The pattern does not limit the number of digits, so parseU64 can still
// fail on overflow.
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

// The position after replay must hold each domain of the base at the same or a higher sequence.
// With base 0-1-100, 0-1-99 or a position lacking domain 0 is behind. Domains found only in the
// new position are ignored, and an unreadable position on either side counts as behind.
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

// Takes the latest event time over all staged files, skipping entries without one. It is compared
// with the exact target, not with the stop instant, and an equal time counts as reached.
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

namespace {

// A single GTID of either flavour: MySQL "uuid:n" (the source lower-cased)
// or MariaDB "domain-server-n" (the source is the domain).
struct fileEndGTID {
  std::string source;
  uint64_t seq = 0;
};

std::string mariadbDomainSource(uint64_t domain) { return "domain " + std::to_string(domain); }

std::optional<fileEndGTID> parseFileEndGTID(std::string_view text) {
  const std::string t = mysqlRestoreNormalizeGTID(text);
  if (auto g = mysqlpitr::parseSingleGTID(t)) {
    // A negative sequence must be dropped before the cast, which would turn it into a huge
    // unsigned number.
    if (g->Seq < 0) return std::nullopt;
    return fileEndGTID{g->Source, static_cast<uint64_t>(g->Seq)};
  }
  auto pos = t.find(':') == std::string::npos ? parseMariaDBGTIDPosition(t) : std::nullopt;
  // The comma test is needed besides the size test: "0-1-5,0-2-7" collapses to one domain but is
  // not a single GTID.
  if (!pos || pos->size() != 1 || t.find(',') != std::string::npos) return std::nullopt;
  return fileEndGTID{mariadbDomainSource(pos->begin()->first), pos->begin()->second};
}

// The highest sequence of every source (MySQL) or domain (MariaDB) in the
// base; what does not read is left out, and so not checked.
std::map<std::string, uint64_t> baseMaxima(std::string_view base) {
  std::map<std::string, uint64_t> out;
  const std::string b = mysqlRestoreNormalizeGTID(base);
  // A colon marks the MySQL form. The keys built here must match the sources from
  // parseFileEndGTID, because the two are looked up against each other.
  if (b.find(':') != std::string::npos) {
    for (const auto& [source, seq] : mysqlpitr::parseGTIDExecutedMaxima(b)) {
      if (seq >= 0) out[source] = static_cast<uint64_t>(seq);
    }
  } else if (auto pos = parseMariaDBGTIDPosition(b)) {
    for (const auto& [domain, seq] : *pos) out[mariadbDomainSource(domain)] = seq;
  }
  return out;
}

std::string binlogBaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

binlogReplayRange mysqlReplayRange(const std::vector<mysqlBinlogEntry>& staged, TimePoint target,
                                   std::string_view base) {
  binlogReplayRange r;
  if (staged.empty()) return r;
  // The decoder reads no file after the first whose last event stops it.
  const TimePoint stop = mysqlStopInstant(target);
  r.last = staged.size() - 1;
  for (size_t i = 0; i < staged.size(); ++i) {
    if (staged[i].lastEventAt && *staged[i].lastEventAt >= stop) {
      r.last = i;
      break;
    }
  }
  // The last file that ends at or before the base holds nothing the
  // replay needs; the chain starts there. So does the last file whose
  // first transaction is in the base or the one right after it: in the
  // server's one binlog everything before that transaction is in the base,
  // so files missing before it (purged before the archive captured them,
  // which is why a new chain starts with a base dump) are not needed.
  const std::map<std::string, uint64_t> maxima = baseMaxima(base);
  // True if the GTID is at most past sequences beyond the base's maximum for its source. An
  // unreadable GTID or a source unknown to the base does not match.
  auto inBase = [&](const std::string& gtid, uint64_t past) {
    auto at = parseFileEndGTID(gtid);
    if (!at) return false;
    auto m = maxima.find(at->source);
    return m != maxima.end() && at->seq <= m->second + past;
  };
  // Later matches overwrite earlier ones. With a base at 100, a file covering 50 to 100 matches by
  // its last GTID, then one covering 101 to 150 matches by its first and becomes the start.
  // startsAtBase stays true only when the chosen file ends within the base.
  for (size_t i = 0; i <= r.last; ++i) {
    if (inBase(staged[i].gtidLast, 0)) {
      r.first = i;
      r.startsAtBase = true;
    } else if (inBase(staged[i].gtidFirst, 1)) {
      r.first = i;
      r.startsAtBase = false;
    }
  }
  return r;
}

// Checks in turn that names agree with sequences, that neighbours in the replay range follow on,
// and that the range joins the base. Names are checked for all staged files, gaps only inside the
// range.
Status mysqlRestoreChainContiguous(const std::vector<mysqlBinlogEntry>& staged, TimePoint target,
                                   std::string_view base) {
  for (size_t i = 0; i < staged.size(); ++i) {
    const std::string name = binlogBaseName(staged[i].file);
    auto n = mysqlpitr::ParseBinlogFileSeq(name);
    if (!n.ok() || *n != staged[i].seq) {
      return Error(
          strf("binlog chain: %s is listed with file_seq %d, which its name does not carry — refusing to "
               "replay",
               name, staged[i].seq));
    }
  }
  if (staged.empty()) return Status();
  const binlogReplayRange range = mysqlReplayRange(staged, target, base);
  const size_t start = range.first, end = range.last;
  const bool startsAtBase = range.startsAtBase;
  const std::map<std::string, uint64_t> maxima = baseMaxima(base);
  for (size_t i = start + 1; i <= end; ++i) {
    const auto& prev = staged[i - 1];
    const auto& cur = staged[i];
    if (cur.seq == prev.seq) {
      return Error(strf("binlog chain: file_seq %d is listed twice (%s, %s) — refusing to replay", cur.seq,
                        binlogBaseName(prev.file), binlogBaseName(cur.file)));
    }
    // This also catches files listed out of order, not just missing ones.
    if (cur.seq != prev.seq + 1) {
      return Error(strf("binlog chain has a gap: file_seq %d is missing between %s and %s — refusing to replay",
                        prev.seq + 1, binlogBaseName(prev.file), binlogBaseName(cur.file)));
    }
    auto last = parseFileEndGTID(prev.gtidLast);
    auto first = parseFileEndGTID(cur.gtidFirst);
    // File numbers can be consecutive while transactions are missing: a file ending at 0-1-100
    // followed by one beginning at 0-1-102 lacks 101. Ends from different sources cannot be
    // compared and are passed over.
    if (last && first && last->source == first->source && first->seq != last->seq + 1) {
      return Error(strf("binlog chain has a gap: %s ends at GTID %s but %s begins at %s — refusing to replay",
                        binlogBaseName(prev.file), mysqlRestoreNormalizeGTID(prev.gtidLast), binlogBaseName(cur.file),
                        mysqlRestoreNormalizeGTID(cur.gtidFirst)));
    }
  }
  // Between the base and the first archived transaction after it.
  for (size_t i = startsAtBase ? start + 1 : start; i <= end && i < staged.size(); ++i) {
    auto first = parseFileEndGTID(staged[i].gtidFirst);
    if (!first) continue;
    auto m = maxima.find(first->source);
    if (m != maxima.end() && first->seq > m->second + 1) {
      return Error(strf(
          "binlog chain has a gap: the base ends at sequence %d of %s but the next archived file %s "
          "begins at %s — refusing to replay",
          m->second, first->source, binlogBaseName(staged[i].file), mysqlRestoreNormalizeGTID(staged[i].gtidFirst)));
    }
    break;
  }
  return Status();
}

}  // namespace pellomar::agent::pitr
