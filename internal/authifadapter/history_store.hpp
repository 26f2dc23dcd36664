// HistoryStore: the backup history of a tenant over the last days: totals,
// figures per day and per database and day, optionally narrowed to one
// database or one agent. Each read is one aggregate over the backups
// started since the period's start; fixture databases never count. The
// contract every store keeps is in store.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

struct HistoryFilter {
  int64_t Days = 30;
  std::optional<UUID> DatabaseID;  // none: every database
  std::string AgentID;             // empty: every agent
  // A member's scope: none for every database, else only these.
  std::optional<std::vector<UUID>> ScopeIDs;
  // Now minus Days calendar days, at the same time of day.
  TimePoint since(TimePoint now) const;
};

struct HistorySummary {
  int64_t TotalBytes = 0;  // of the successful backups
  int64_t SuccessCount = 0;
  int64_t FailedCount = 0;
};

// Days are the calendar dates of started_at in the session's time zone,
// "2026-03-01". A day on which only running or pending backups started has
// a row of zeros; a day without any has none.
struct HistoryDayRow {
  std::string Date;
  int64_t SuccessCount = 0;
  int64_t FailedCount = 0;
  int64_t TotalBytes = 0;
  int64_t Databases = 0;  // with a finished backup that day
};

// A day names each database with a finished backup when it has at most
// kHistoryNamedPerDay of them; a day of more names only those with a
// failure, most failures first, at most kHistoryNamedPerDay. The page
// shows the rest of the day as one sum, so its size does not grow with the
// fleet.
inline constexpr int kHistoryNamedPerDay = 8;

struct HistoryDayDatabaseRow {
  std::string Date;
  std::string DatabaseName;
  int64_t Count = 0;  // successful plus failed
  int64_t FailedCount = 0;
};

// The three figures of one period, read together.
struct HistoryOverview {
  HistorySummary Summary;
  std::vector<HistoryDayRow> Daily;
  std::vector<HistoryDayDatabaseRow> ByDatabase;
};

struct DatabaseOption {
  std::string ID;  // canonical UUID text
  std::string Name;
};

// One backup as the token API lists it. DatabaseName is empty when the
// database row no longer exists.
struct BackupRow {
  UUID ID;
  UUID DatabaseID;
  std::string DatabaseName;
  std::string Status;
  int64_t SizeBytes = 0;
  std::optional<TimePoint> StartedAt;
  std::optional<TimePoint> CompletedAt;
  TimePoint CreatedAt{};
  friend bool operator==(const BackupRow&, const BackupRow&) = default;
};

class HistoryStore {
 public:
  explicit HistoryStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The totals, the days ascending and the days by name, from one read of
  // the period's backups. "history overview: %w", "scan history overview:
  // %w".
  Result<HistoryOverview> GetHistoryOverview(const Context& ctx, const UUID& tenant, const HistoryFilter& f,
                                             TimePoint now) const;
  // Its days alone, ascending.
  Result<std::vector<HistoryDayRow>> GetHistoryDaily(const Context& ctx, const UUID& tenant, const HistoryFilter& f,
                                                     TimePoint now) const;
  // The tenant's listed databases by name. "list database options: %w",
  // "scan database option: %w".
  Result<std::vector<DatabaseOption>> ListDatabaseOptions(const Context& ctx, const UUID& tenant) const;

  // The tenant's newest kListedBackups backups by creation (id breaks ties),
  // those of fixture databases left out; a backup whose database row is
  // gone stays listed. With `databases`, the newest of those databases
  // only, so that a member's scope narrows the list before it is cut.
  // "list backups: %w", "scan backup: %w".
  Result<std::vector<BackupRow>> ListBackups(const Context& ctx, const UUID& tenant,
                                             const std::optional<std::vector<UUID>>& databases = std::nullopt) const;
  static constexpr int kListedBackups = 500;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
