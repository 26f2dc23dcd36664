// The two engine drivers of RestoreRequests, built by it from the stores it
// is given (see restore_requests.hpp for what a driver does).
#pragma once

#include <memory>

#include "internal/pitrrequest/restore_requests.hpp"

namespace pellomar::pitrrequest {

// WAL segments: the window and the chain from the base backup's end LSN
// to the segment that holds the target, across timelines.
std::shared_ptr<const engineDriver> newPostgreSQLDriver(pitr::WALSegmentStore wal, pitr::BasebackupStore basebackups,
                                                        pitr::Store jobs);
// Binlog files: the window, the files by sequence from the base backup's
// file to the one that holds the target, and their GTIDs.
std::shared_ptr<const engineDriver> newMySQLDriver(mysqlpitr::MySQLBinlogStore binlogs,
                                                   mysqlpitr::MySQLBasebackupStore basebackups,
                                                   mysqlpitr::MySQLRestoreJobStore jobs);

// The failure `meaning`, its text followed by the cause's, the cause kept
// for is() and its code.
Error failed(const Sentinel& meaning, const Error& cause);
// A job store's failure to create: ErrRestoreActive where it is the
// store's `active` (another request of the same moment got there first:
// the index lets one through), else ErrJobCreateFailed.
Error createFailed(const Error& cause, const Sentinel& active);
// The refusal `meaning` with what its words need.
Error refused(const Sentinel& meaning, Refusal what);

}  // namespace pellomar::pitrrequest
