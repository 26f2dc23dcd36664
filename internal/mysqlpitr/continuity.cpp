/*
 * Judges from base backup and binlog file records what can be restored. Text is first reduced to
 * numbers: a file name to its sequence, a GTID set to its highest number per source. The window
 * calculation and both coverage checks then sort pointers to the file records by sequence, find
 * the file where a base backup begins and walk upwards from it. The window keeps the widest span
 * these walks yield, while the checks stop at the first break and describe it. Nothing is shared
 * between calls.
 */
#include "internal/mysqlpitr/continuity.hpp"

#include <algorithm>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::mysqlpitr {

using platform::base::Error;
using platform::base::errorf;
using platform::base::strf;
namespace ptext = platform::text;

namespace {

// The result points into the caller's records, so it must not outlive them. The stable sort leaves
// records with equal sequences in the order they were given.
std::vector<const MySQLBinlogSegmentRecord*> bySeq(std::span<const MySQLBinlogSegmentRecord> files) {
  std::vector<const MySQLBinlogSegmentRecord*> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->FileSeq < b->FileSeq; });
  return out;
}

// The index of the last file whose sequence is not above `seq`; none when
// every file lies above it.
std::optional<size_t> startFile(const std::vector<const MySQLBinlogSegmentRecord*>& files, int64_t seq) {
  // Relies on ascending order, as the loop stops at the first file above `seq`. With sequences 3,
  // 5, 5, 8 and `seq` 6 the answer is index 2, the later of the two equal records; with `seq` 2
  // there is none.
  std::optional<size_t> at;
  for (size_t i = 0; i < files.size() && files[i]->FileSeq <= seq; ++i) at = i;
  return at;
}

// The end of the unbroken chain that starts at files[at]: the newest last
// event in it. A file's archive time says only when the console received
// it, not how far its events reach, so a chain whose files carry no event
// times has no end.
std::optional<TimePoint> chainEnd(const std::vector<const MySQLBinlogSegmentRecord*>& files, size_t at) {
  int64_t cur = files[at]->FileSeq;
  std::optional<TimePoint> end = files[at]->LastEventAt;
  for (size_t i = at + 1; i < files.size(); ++i) {
    const int64_t seq = files[i]->FileSeq;
    // A second record of the same sequence is passed over, event time included, so that it does
    // not look like a break. Sequences 7, 8, 8, 10 form a chain that ends with 8.
    if (seq <= cur) continue;
    if (seq != cur + 1) break;
    cur = seq;
    // Compares instead of taking the last value, because a later file may carry no event time or
    // an older one.
    if (const auto& t = files[i]->LastEventAt; t && (!end || *t > *end)) end = t;
  }
  return end;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and text without the separator comes back
// as one piece. The pieces are views into `s`, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A tag of a tagged GTID set starts with a letter or an underscore;
// anything else in that place is an interval (or unreadable).
bool isTag(std::string_view s) {
  const char c = s.empty() ? '0' : s[0];
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

Result<int64_t> ParseBinlogFileSeq(std::string_view name) {
  const size_t dot = name.rfind('.');
  // The second condition turns down a name that ends in the dot, where no digits would be left to
  // parse.
  if (dot == std::string_view::npos || dot + 1 == name.size()) {
    return Error(strf("binlog file %q has no numeric .NNN suffix", name));
  }
  const std::string_view suffix = name.substr(dot + 1);
  auto n = ptext::parse_int64(suffix);
  if (!n.ok()) return errorf("binlog file %q has non-numeric suffix %q: %w", name, suffix, n.error());
  return *n;
}

std::optional<singleGTID> parseSingleGTID(std::string_view text) {
  const std::string_view t = ptext::trim_space(text);
  if (t.empty()) return std::nullopt;
  // Splitting at the last colon leaves a tag with the source: "UUID:tag:5" becomes source
  // "uuid:tag" and sequence 5.
  const size_t colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == t.size()) return std::nullopt;
  const std::string_view seq = t.substr(colon + 1);
  // The dash is looked for after the colon alone, since the dashes inside a UUID are no sign of a
  // range.
  if (seq.find('-') != std::string_view::npos) return std::nullopt;
  auto n = ptext::parse_int64(seq);
  if (!n.ok()) return std::nullopt;
  return singleGTID{ptext::ascii_lower(t.substr(0, colon)), *n};
}

std::map<std::string, int64_t> parseGTIDExecutedMaxima(std::string_view set) {
  std::string text;
  // Drops whitespace anywhere in the set, line breaks between members included. Bytes from 0x80 up
  // are kept without asking is_space. The views made below point into `text`, so it has to live
  // until the loop ends.
  for (char c : set) {
    if (static_cast<unsigned char>(c) >= 0x80 || !ptext::is_space(static_cast<unsigned char>(c))) text.push_back(c);
  }
  std::map<std::string, int64_t> out;
  if (text.empty()) return out;
  for (std::string_view member : split(text, ',')) {
    const std::vector<std::string_view> parts = split(member, ':');
    if (parts.size() < 2) continue;
    const std::string source = ptext::ascii_lower(ptext::trim_space(parts[0]));
    if (source.empty()) continue;
    std::map<std::string, int64_t> mine;
    std::string key = source;
    // `key` moves on when a tag is met and holds for the intervals after it. "UUID:1-5:10:tag:1-3"
    // gives "uuid" 10 and "uuid:tag" 3.
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string_view p = ptext::trim_space(parts[i]);
      if (p.empty()) continue;
      if (isTag(p)) {
        key = source + ":" + ptext::ascii_lower(p);
        continue;
      }
      const size_t dash = p.find('-');
      // The upper end of an interval is what counts: "1-5" yields 5, and a lone "7" yields 7.
      const std::string_view hi = dash == std::string_view::npos ? p : p.substr(dash + 1);
      auto n = ptext::parse_int64(hi);
      if (!n.ok()) continue;
      auto [it, fresh] = mine.emplace(key, -1);
      it->second = std::max(it->second, *n);
    }
    // A source may appear in several members of the set, so the maxima are merged rather than
    // overwritten. An entry still at its starting value of -1 is left out.
    for (const auto& [k, v] : mine) {
      if (v < 0) continue;
      auto [it, fresh] = out.emplace(k, v);
      if (!fresh) it->second = std::max(it->second, v);
    }
  }
  return out;
}

// windowFromChains dereferences the completion time and the parsed sequence without checking
// again, so both conditions must stay here.
bool usableForWindow(const MySQLBasebackup& b) {
  return b.Status == "uploaded" && b.CompletedAt && !ptext::trim_space(b.GTIDExecuted).empty() &&
         ParseBinlogFileSeq(b.BinlogFile).ok();
}

MySQLRestoreWindow ComputeMySQLPITRRestoreWindow(std::span<const MySQLBasebackup> basebackups,
                                                 std::span<const MySQLBinlogSegmentRecord> files) {
  const auto ordered = bySeq(files);
  // The lambda holds `ordered` by reference, which works because windowFromChains calls it before
  // returning and does not keep it.
  return windowFromChains(basebackups, !files.empty(), [&](int64_t seq) {
    const auto at = startFile(ordered, seq);
    if (!at) return binlogChain{};
    return binlogChain{.Found = true, .End = chainEnd(ordered, *at)};
  });
}

MySQLRestoreWindow windowFromChains(std::span<const MySQLBasebackup> basebackups, bool anyFiles,
                                    const std::function<binlogChain(int64_t)>& chainAt) {
  std::vector<const MySQLBasebackup*> candidates;
  for (const auto& b : basebackups) {
    if (usableForWindow(b)) candidates.push_back(&b);
  }
  if (candidates.empty()) {
    return {.Reason = basebackups.empty() ? "no basebackup" : "no uploaded basebackup with GTID/binlog coordinate"};
  }
  if (!anyFiles) return {.Reason = "no binlog segments"};
  // Oldest completion first, so that the first base backup with a usable chain supplies the start
  // of the window.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](auto* a, auto* b) { return *a->CompletedAt < *b->CompletedAt; });
  std::optional<TimePoint> start, end;
  bool matched = false;
  for (const MySQLBasebackup* b : candidates) {
    const binlogChain chain = chainAt(*ParseBinlogFileSeq(b->BinlogFile));
    if (!chain.Found) continue;
    matched = true;
    // Such a base backup counts as matched but must not set the start; `start` and `end` are thus
    // set together, and the final return can dereference both. Chains from 10:00 to 12:00 and from
    // 13:00 to 15:00 give 10:00 to 15:00.
    if (!chain.End) continue;
    if (!start) start = *b->CompletedAt;
    if (!end || *chain.End > *end) end = chain.End;
  }
  if (!matched) return {.Reason = "no basebackup binlog coordinate matches archived segments"};
  if (!start) return {.Reason = "no binlog event times in archived segments"};
  return {.Start = *start, .End = *end};
}

Status ValidateContiguousBinlogCoverage(std::span<const MySQLBinlogSegmentRecord> files, int64_t base, int64_t target) {
  if (files.empty()) return Error(strf("no binlog segments available to cover file_seq %d..%d", base, target));
  const auto ordered = bySeq(files);
  const auto at = startFile(ordered, base);
  if (!at) return Error(strf("missing base binlog segment: no archived file_seq <= %d", base));
  int64_t cur = ordered[*at]->FileSeq;
  // A target at or below the starting file needs no further file. Otherwise the walk goes up one
  // by one: with files 4, 5, 7 and base 4, target 5 passes, while target 7 fails and names 6 as
  // missing.
  if (cur >= target) return Status();
  for (size_t i = *at + 1; i < ordered.size(); ++i) {
    const int64_t seq = ordered[i]->FileSeq;
    if (seq <= cur) continue;
    if (seq != cur + 1) return Error(strf("binlog gap: missing file_seq %d (next archived is %d)", cur + 1, seq));
    cur = seq;
    if (cur >= target) return Status();
  }
  return Error(
      strf("binlog coverage ends at file_seq %d before target %d (missing file_seq %d)", cur, target, cur + 1));
}

Status ValidateContiguousGTIDCoverage(std::span<const MySQLBinlogSegmentRecord> files, std::string_view baseSet,
                                      int64_t base, int64_t target) {
  const std::map<std::string, int64_t> maxima = parseGTIDExecutedMaxima(baseSet);
  const auto ordered = bySeq(files);
  const auto at = startFile(ordered, base);
  // No file at or below `base` counts as success here, whereas ValidateContiguousBinlogCoverage
  // returns an error for it. Success from this function alone therefore does not show that the
  // files are there.
  if (!at) return Status();
  const std::span<const MySQLBinlogSegmentRecord* const> chain(ordered.data() + *at, ordered.size() - *at);

  // Looks for the first file whose opening GTID can be read and compares that one with the base's
  // set. Files without one are passed over, but not beyond the target.
  for (const MySQLBinlogSegmentRecord* f : chain) {
    const auto first = parseSingleGTID(f->GTIDFirst);
    if (!first) {
      if (f->FileSeq < target) continue;
      break;
    }
    const auto m = maxima.find(first->Source);
    if (m == maxima.end()) {
      return Error(
          strf("gtid timeline mismatch: first archived transaction %s:%d belongs to a server UUID absent from base "
               "gtid_executed \u2014 base was taken from a different timeline (RESET MASTER, server rebuild, or "
               "wrong base)",
               first->Source, first->Seq));
    }
    // Overlap is allowed, a gap is not. If the base ends at 100, a first transaction of 101 or
    // lower passes, while 105 is refused with 101..104 reported as missing.
    if (first->Seq > m->second + 1) {
      return Error(
          strf("gtid gap at base seam: first archived transaction is %s:%d but base gtid_executed for that server ends "
               "at %d (transactions %d..%d were never archived)",
               first->Source, first->Seq, m->second, m->second + 1, first->Seq - 1));
    }
    break;
  }

  // Compares neighbouring files. The bound applies to the left file of a pair, so the step into
  // the target file is still checked and later ones are not.
  for (size_t k = 0; k + 1 < chain.size() && chain[k]->FileSeq < target; ++k) {
    const auto last = parseSingleGTID(chain[k]->GTIDLast);
    const auto next = parseSingleGTID(chain[k + 1]->GTIDFirst);
    if (!last || !next) continue;
    const int64_t a = chain[k]->FileSeq, b = chain[k + 1]->FileSeq;
    // Stricter than the comparison with the base: after 50 from the same source just 51 will do,
    // so a repeated or lower number is refused too.
    if (last->Source == next->Source && next->Seq != last->Seq + 1) {
      return Error(strf(
          "gtid discontinuity across file boundary (file_seq %d\u2192%d): last commit %s:%d then first commit %s:%d "
          "\u2014 expected %s:%d (RESET MASTER, server rebuild, truncated binlog, or a legitimate rotation-boundary "
          "GTID hole \u2014 conservatively refused fail-closed)",
          a, b, last->Source, last->Seq, next->Source, next->Seq, last->Source, last->Seq + 1));
    }
    // A change of source is accepted when the new one begins at 1; a start at 4 is refused, with
    // 1..3 reported as missing.
    if (last->Source != next->Source && next->Seq != 1) {
      return Error(strf(
          "gtid discontinuity across file boundary (file_seq %d\u2192%d): server UUID changes from %s to %s but the "
          "new timeline's first commit is %s:%d, not :1 \u2014 a legitimate failover/fork must start the new server "
          "UUID at :1, so transactions %s:1..%d were never archived (RESET MASTER, server rebuild, or "
          "non-contiguous fork \u2014 conservatively refused fail-closed)",
          a, b, last->Source, next->Source, next->Source, next->Seq, next->Source, next->Seq - 1));
    }
  }
  return Status();
}

Result<restoreSequences> chooseRestoreSequences(const MySQLBasebackup& base,
                                                std::span<const MySQLBinlogSegmentRecord> files,
                                                const MySQLBinlogSegmentRecord* covering) {
  restoreSequences s;
  if (!ptext::trim_space(base.BinlogFile).empty()) {
    PLM_ASSIGN_OR_RETURN(s.Base, ParseBinlogFileSeq(base.BinlogFile));
  } else {
    // `files` is not sorted here, unlike in the checks above, so front() is the lowest and back()
    // the highest because the caller passes them in ascending order. On an empty span either call
    // would be undefined behaviour.
    s.Base = files.front().FileSeq;
  }
  s.Target = covering != nullptr ? covering->FileSeq : files.back().FileSeq;
  return s;
}

}  // namespace pellomar::mysqlpitr
