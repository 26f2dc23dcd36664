// The engines' drivers of BasebackupIngest: the job queues of PostgreSQL
// base backups and MySQL base dumps, and how each engine's report is read
// and recorded.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/archiveingest/basebackup_ingest.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/pitr/store.hpp"

namespace pellomar::archiveingest {

class PGBasebackupJobs final : public BasebackupJobs {
 public:
  explicit PGBasebackupJobs(pitr::BasebackupStore store) : store_(std::move(store)) {}
  bool servesEngine(std::string_view engine) const override { return engine == "postgresql"; }
  Result<bool> HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const override {
    return store_.HasActiveJob(ctx, tenant, database);
  }
  Result<BasebackupJobState> Create(const Context& ctx, const UUID& tenant, const UUID& database) const override;
  Result<BasebackupJobState> Get(const Context& ctx, const UUID& tenant, const UUID& id) const override;
  // storage::ObjectKey of the job.
  std::string ArtifactKey(const UUID& tenant, const BasebackupJobState& job) const override;
  // The job handed to `agent` (again for the same `token`); none when
  // nothing waits.
  Result<std::optional<pitr::Basebackup>> Claim(const Context& ctx, const UUID& tenant, std::string_view agent,
                                                std::string_view token) const;
  // The job as its reader may have it: the agent its database is bound to,
  // or the claimant of a running restore (in `restores`) that starts from
  // it; ErrJobNotFound for any other.
  Result<pitr::Basebackup> ForReader(const Context& ctx, const UUID& tenant, const UUID& id, std::string_view agent,
                                     const pitr::Store& restores) const;
  const pitr::BasebackupStore& store() const { return store_; }

 private:
  pitr::BasebackupStore store_;
};

// An agent's report on a PostgreSQL base-backup job, as the completion
// route reads it.
struct basebackupReport {
  std::string Status;
  bool Success = false;
  int64_t SizeBytes = 0;
  int64_t BytesUploaded = 0;
  std::string Checksum;
  std::string Error;
  std::string LSNStart;
  std::string LSNEnd;
};

// What a report turns into: a refusal (400 and its text), the release of a
// failed claim, or a completion with the outcome, the size and the LSNs
// (both 0 for a failure).
struct basebackupCompletion {
  enum class Action { Refuse, Release, Complete };
  Action Kind = Action::Refuse;
  std::string Refusal;
  bool Success = false;
  int64_t Size = 0;
  uint64_t LSNStart = 0, LSNEnd = 0;
};
basebackupCompletion decideBasebackupCompletion(const basebackupReport& r);

class PGBasebackupReport final : public BasebackupReport {
 public:
  PGBasebackupReport(const PGBasebackupJobs& jobs, basebackupReport report)
      : store_(jobs.store()), report_(std::move(report)), d_(decideBasebackupCompletion(report_)) {}
  Status Refuse() const override;
  bool Success() const override { return d_.Success; }
  // Every part the manifest lists, or one file or object: a plain one of
  // the reported size, a sealed one only there.
  Result<bool> Matches(const Context& ctx, const storage::ArtifactStore& store, const std::string& key) const override;
  // A failure that may be tried again hands the job back.
  Result<std::string> Record(const Context& ctx, const UUID& tenant, const UUID& id,
                             std::string_view agent) const override;

 private:
  const pitr::BasebackupStore& store_;
  basebackupReport report_;
  basebackupCompletion d_;
};

class MySQLBasebackupJobs final : public BasebackupJobs {
 public:
  // `key` is the dump's key on the target for (tenant, database, job).
  MySQLBasebackupJobs(mysqlpitr::MySQLBasebackupStore store,
                      std::function<std::string(const UUID&, const UUID&, const UUID&)> key)
      : store_(std::move(store)), key_(std::move(key)) {}
  bool servesEngine(std::string_view engine) const override { return engine == "mysql" || engine == "mariadb"; }
  Result<bool> HasActiveJob(const Context& ctx, const UUID& tenant, const UUID& database) const override {
    return store_.HasActiveJob(ctx, tenant, database);
  }
  Result<BasebackupJobState> Create(const Context& ctx, const UUID& tenant, const UUID& database) const override;
  Result<BasebackupJobState> Get(const Context& ctx, const UUID& tenant, const UUID& id) const override;
  std::string ArtifactKey(const UUID& tenant, const BasebackupJobState& job) const override {
    return key_(tenant, job.DatabaseID, job.ID);
  }
  // The job handed to `agent` (again for the same `token`); none when
  // nothing waits.
  Result<std::optional<mysqlpitr::MySQLBasebackup>> Claim(const Context& ctx, const UUID& tenant,
                                                          std::string_view agent, std::string_view token) const;
  const mysqlpitr::MySQLBasebackupStore& store() const { return store_; }

 private:
  mysqlpitr::MySQLBasebackupStore store_;
  std::function<std::string(const UUID&, const UUID&, const UUID&)> key_;
};

// An agent's report on a MySQL base dump.
struct mysqlBasebackupReport {
  std::string Status, Checksum, GTIDExecuted, BinlogFile, Error;
  int64_t SizeBytes = 0, BinlogPos = 0;
};

class MySQLBasebackupReport final : public BasebackupReport {
 public:
  MySQLBasebackupReport(const MySQLBasebackupJobs& jobs, mysqlBasebackupReport report)
      : store_(jobs.store()), report_(std::move(report)) {}
  // A success needs the executed GTID set.
  Status Refuse() const override;
  bool Success() const override { return report_.Status == "success"; }
  // A well-formed checksum, and the dump of the reported size (a sealed
  // one only there).
  Result<bool> Matches(const Context& ctx, const storage::ArtifactStore& store, const std::string& key) const override;
  Result<std::string> Record(const Context& ctx, const UUID& tenant, const UUID& id,
                             std::string_view agent) const override;

 private:
  const mysqlpitr::MySQLBasebackupStore& store_;
  mysqlBasebackupReport report_;
};

}  // namespace pellomar::archiveingest
