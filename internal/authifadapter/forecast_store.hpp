// ForecastStore: what the capacity forecast reads and writes — the quota
// and object-lock settings of the tenant's active storage target, the bytes
// the tenant stores now and added per day, and the forecast snapshots. The
// projection itself is internal/forecast's. The contract every store keeps
// is in store.hpp.
//
// Every operation is scoped by tenant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The settings of the tenant's active target that the forecast uses.
struct StorageForecastConfig {
  int64_t QuotaBytes = 0;  // 0: no quota
  std::string WormRetentionMode;
  bool S3ObjectLockEnabled = false;
};

// One calendar day (its start as the database counts days) and the bytes
// of the artifacts completed on it.
struct DailyNewBytes {
  TimePoint Day{};
  int64_t Bytes = 0;
};

// The counts of one forecast run.
struct ForecastSnapshotValues {
  int64_t UsedBytes = 0, WormLockedBytes = 0, QuotaBytes = 0, DailyGrowthBytes = 0;
  std::optional<int64_t> DaysUntilFull;
};

struct ForecastSnapshot {
  TimePoint MeasuredAt{};
  int64_t UsedBytes = 0, WormLockedBytes = 0, DailyGrowthBytes = 0;
  std::optional<int64_t> DaysUntilFull;
};

// The days of history the growth is taken from.
inline constexpr int kForecastHistoryDays = 90;

class ForecastStore {
 public:
  explicit ForecastStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The active target's settings (NULL quota 0, NULL mode "GOVERNANCE",
  // NULL lock false); without an active target all zero values.
  Result<StorageForecastConfig> GetStorageForecastConfig(const Context& ctx, const UUID& tenant) const;
  // The bytes added per day over the last kForecastHistoryDays days,
  // oldest day first: successful backups by completion, uploaded base
  // backups of both engines by creation. "usage history: %w"; a row that
  // does not scan is left out.
  Result<std::vector<DailyNewBytes>> ListDailyNewBytes(const Context& ctx, const UUID& tenant) const;
  // What the tenant stores now: its successful backups not pruned and its
  // uploaded base backups of both engines. "stored bytes: %w".
  Result<int64_t> StoredBytes(const Context& ctx, const UUID& tenant) const;
  // The successful backups completed in the last 365 days, which object
  // lock may still hold. "worm locked bytes: %w".
  Result<int64_t> WormLockedBytes(const Context& ctx, const UUID& tenant) const;
  // One snapshot measured now, threshold 14. "insert forecast snapshot: %w".
  Status InsertForecastSnapshot(const Context& ctx, const UUID& tenant, const ForecastSnapshotValues& v) const;
  // The newest `limit` snapshots (30 for 0 and less), newest first; a row
  // that does not scan is left out. "list forecast snapshots: %w".
  Result<std::vector<ForecastSnapshot>> ListForecastSnapshots(const Context& ctx, const UUID& tenant, int limit) const;
  // The quota on the active target; without one nothing changes and no
  // error. "set storage quota: %w".
  Status SetStorageQuota(const Context& ctx, const UUID& tenant, int64_t bytes) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
