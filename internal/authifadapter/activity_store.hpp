// ActivityStore: the activity feed, derived on request from the rows other
// features write — on-demand backup requests, backups, PostgreSQL
// point-in-time restore jobs, agents that stopped sending heartbeats, and
// the audit log. Nothing is stored for it. The contract every store keeps
// is in store.hpp.
//
// ListActivityEvents reads the five sources one after the other, each as a
// statement of its own (no common snapshot). Each source hands over at most
// kActivityLimit rows, the newest by the time of its event and only of the
// asked level, so the merge of the five is exactly the newest
// kActivityLimit events however many rows the window holds. A source's
// level and event time are computed in its statement, from its status;
// label and detail texts are built here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/scope_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

inline constexpr size_t kActivityLimit = 200;
// An active agent silent for longer than this is listed.
inline constexpr Duration kActivityAgentSilence = base::kMinute * 10;

struct ActivityEvent {
  TimePoint Time{};
  std::string Level;   // "queued", "running", "done", "warn", "error"
  std::string Source;  // "backup_request", "backup", "pitr_job", "agent", "audit"
  std::string SourceID;
  std::string Label;
  std::string Detail;      // empty: none
  std::string DatabaseID;  // no source sets it
  std::string AgentID;     // agent events only
  // The database a backup, backup request or PITR event is of (by name, as
  // the requests know it); not part of the event's JSON form. It decides
  // which members' scopes show the event.
  std::string DatabaseName;
  friend bool operator==(const ActivityEvent&, const ActivityEvent&) = default;
};

// Stable sort by Time, newest first (events of one instant keep their
// order: the order of `events` as given), then the events of `level` (all
// when empty), then the first kActivityLimit.
std::vector<ActivityEvent> mergeActivityEvents(std::vector<ActivityEvent> events, std::string_view level);

class ActivityStore {
 public:
  explicit ActivityStore(pg::Pool pool) : pool_(pool) {}

  // The tenant's events since `since` (agents: silent at `now` whatever the
  // window), of `level` (all when empty), newest first, at most
  // kActivityLimit. With `scope`, backup requests, backups and PITR jobs
  // only of its databases, narrowed in each statement so that the limit
  // counts only events the member may read (agents and the audit trail
  // name no database). Errors: "activity <table>: %w" for a source's query
  // and "scan activity <source>: %w" for one of its rows; the first failing
  // source ends the call.
  Result<std::vector<ActivityEvent>> ListActivityEvents(const Context& ctx, const UUID& tenant, TimePoint since,
                                                        std::string_view level, TimePoint now,
                                                        const DatabaseScope* scope = nullptr) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
