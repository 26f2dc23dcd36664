// The token API's list of a tenant's jobs that agents claim (restores into
// a new database, table-level restores): each job in its JSON form; a list
// that cannot be read is logged under `tag` and answers 500.
#pragma once

#include <string_view>
#include <vector>

#include "internal/api/core/respond.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {

template <class Job>
void writeAgentJobList(http::ResponseWriter& w, std::string_view tag, const platform::id::UUID& tenant,
                       const Result<std::vector<Job>>& jobs, void (*writeJob)(platform::json::Writer&, const Job&)) {
  if (!jobs.ok()) {
    log::printf("[%s] List (tenant=%s): %v", tag, tenant.str(), jobs.error());
    return writeAPIErrorV1(w, 500, "Jobs konnten nicht geladen werden.");
  }
  platform::json::Writer j;
  j.begin_array();
  for (const Job& job : *jobs) writeJob(j, job);
  j.end_array();
  writeJSON(w, 200, j.take());
}

}  // namespace pellomar::api
