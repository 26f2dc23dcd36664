/*
 * Converts a coverage result into a template record and reads one back, with the field names as
 * the contract between the two directions. CoverageValue writes every field it knows, using nil
 * for absent times, records and empty lists. CoverageFromValue looks each name up through small
 * readers that turn a missing or wrongly typed field into a default. The round trip is not
 * complete: the LSN fields are written but not read back, so a name changed on one side must be
 * changed on the other as well.
 */
#include "web/coverage_value.hpp"

namespace pellomar::web {

namespace {

using platform::tmpl::Field;
using platform::tmpl::Value;

Value optionalTime(const std::optional<pitr::TimePoint>& t) { return t ? Value(*t) : Value(); }

// This and the two readers below accept the null pointer that find gives for a missing field, so
// callers can pass its result on unchecked. A value of another kind counts as missing too.
std::optional<pitr::TimePoint> timeOf(const Value* v) {
  if (v == nullptr || v->kind() != Value::Kind::Time) return std::nullopt;
  return v->as_time();
}
std::string textOf(const Value* v) { return v != nullptr && v->is_string() ? std::string(v->as_string()) : ""; }
int64_t intOf(const Value* v) { return v != nullptr && v->is_number() ? v->as_int() : 0; }

}  // namespace

Value CoverageValue(const pitr::CoverageResult& c) {
  std::vector<Value> segments;
  segments.reserve(c.Segments.size());
  for (const pitr::CoverageSegment& s : c.Segments) {
    segments.push_back(Value::record({{"Name", s.Name},
                                      {"ArchivedAt", s.ArchivedAt},
                                      {"LSNStart", s.LSNStart},
                                      {"LSNEnd", s.LSNEnd},
                                      {"FileSeq", s.FileSeq}}));
  }
  std::vector<Value> gaps;
  gaps.reserve(c.Gaps.size());
  for (const pitr::CoverageGap& g : c.Gaps) {
    gaps.push_back(Value::record(
        {{"AfterSegment", g.AfterSegment}, {"BeforeSegment", g.BeforeSegment}, {"Description", g.Description}}));
  }
  return Value::record({
      {"Engine", c.Engine},
      {"RetentionDays", c.RetentionDays},
      {"HasArchive", c.HasArchive},
      {"Segments", segments.empty() ? Value() : Value::list(std::move(segments))},
      {"Gaps", gaps.empty() ? Value() : Value::list(std::move(gaps))},
      {"LatestPosition", c.LatestPosition},
      {"LatestArchivedAt", optionalTime(c.LatestArchivedAt)},
      {"OldestSafePoint", optionalTime(c.OldestSafePoint)},
      {"RPOSeconds", c.RPOSeconds},
      {"Basebackup", c.Basebackup
                         ? Value::record({{"CompletedAt", c.Basebackup->CompletedAt}, {"LSNEnd", c.Basebackup->LSNEnd}})
                         : Value()},
      {"LastDrill", c.LastDrill ? Value::record({{"CompletedAt", c.LastDrill->CompletedAt}}) : Value()},
  });
}

// Builds the result from defaults and overwrites only what the value offers, so an empty record
// gives a result with empty lists, no times and an RPOSeconds of -1.
pitr::CoverageResult CoverageFromValue(const Value& v) {
  pitr::CoverageResult c;
  c.Engine = textOf(v.find("Engine"));
  c.RetentionDays = static_cast<int>(intOf(v.find("RetentionDays")));
  if (const Value* h = v.find("HasArchive")) c.HasArchive = h->as_bool();
  // An empty list was written as nil, which is not of kind List; it is skipped here and leaves
  // Segments empty, so the two forms mean the same.
  if (const Value* list = v.find("Segments"); list != nullptr && list->kind() == Value::Kind::List) {
    c.Segments.reserve(list->items().size());
    for (const Value& s : list->items()) {
      // LSNStart and LSNEnd are left at their defaults. A segment without an archive time is kept,
      // with a default TimePoint.
      c.Segments.push_back({.Name = textOf(s.find("Name")),
                            .ArchivedAt = timeOf(s.find("ArchivedAt")).value_or(pitr::TimePoint{}),
                            .FileSeq = intOf(s.find("FileSeq"))});
    }
  }
  if (const Value* list = v.find("Gaps"); list != nullptr && list->kind() == Value::Kind::List) {
    for (const Value& g : list->items()) {
      // Filled by position, so the order must match the declaration of CoverageGap.
      c.Gaps.push_back(
          {textOf(g.find("AfterSegment")), textOf(g.find("BeforeSegment")), textOf(g.find("Description"))});
    }
  }
  c.LatestPosition = textOf(v.find("LatestPosition"));
  c.LatestArchivedAt = timeOf(v.find("LatestArchivedAt"));
  c.OldestSafePoint = timeOf(v.find("OldestSafePoint"));
  // A missing field gives -1, which keeps it apart from a real 0; a field that is there but is not
  // a number gives 0 through intOf.
  c.RPOSeconds = v.find("RPOSeconds") != nullptr ? intOf(v.find("RPOSeconds")) : -1;
  // The completion time decides whether there is a base backup at all: a record without one leaves
  // Basebackup unset. Its LSNEnd is not read, and 0 is put in its place.
  if (const Value* b = v.find("Basebackup"); b != nullptr && b->kind() == Value::Kind::Record) {
    if (auto t = timeOf(b->find("CompletedAt"))) c.Basebackup = pitr::CoverageBasebackup{*t, 0};
  }
  // The same rule as for the base backup: nil, or a record without a time, means no drill.
  if (const Value* d = v.find("LastDrill"); d != nullptr && d->kind() == Value::Kind::Record) {
    if (auto t = timeOf(d->find("CompletedAt"))) c.LastDrill = pitr::CoverageDrill{*t};
  }
  return c;
}

}  // namespace pellomar::web
