// The binlog chain a database's archive continues, kept as the file
// "chain" in the database's spool directory beside the spooled binlogs
// (its name is no binlog name, so neither the streamer nor the uploader
// takes it for one).
//
// A chain starts where the archive began, or, after the server purged
// binlogs that never reached the console, at the server's earliest file:
// the archive then goes on from there instead of stopping for good, and
// the files before it stay what they are, an earlier chain that ends at the
// gap (which the console's records show as such). A chain is anchored once
// a base dump whose coordinate lies inside it has been uploaded; until then
// each start of the archiver asks the console for one, and after that none
// does, so a restart never dumps the database again.
//
// No record (an archive older than the record, or a lost spool) reads as a
// chain since the archive began that is not anchored. The record is
// replaced atomically; the functions serialise their changes within the
// process, so a base dump finishing while the archiver restarts the chain
// never anchors the new chain with a coordinate of the old one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/wire/agent_files.hpp"

namespace pellomar::agent::pitr {

using mysqlBinlogChain = wire::binlogChainRecord;

// Removes the temporary files of the record that an agent killed in the
// middle of writing it left in the spool.
void removeLeftMySQLBinlogChainTemporaries(const std::string& spool);

// The record of the spool at `spool`; an empty chain when there is none.
// An unreadable or damaged record is an error.
Result<mysqlBinlogChain> readMySQLBinlogChain(const std::string& spool);

// Starts a new chain at `startFile` (sequence `startSeq`) after `afterSeq`.
// It is anchored only by a base dump already uploaded whose coordinate lies
// at or after its start (one that was taken after the purge); the answer
// says whether it is.
Result<bool> restartMySQLBinlogChain(const std::string& spool, const std::string& startFile, int64_t startSeq,
                                     int64_t afterSeq);

// A base dump with its coordinate in `binlogFile` was uploaded: anchors the
// chain of the spool when the file lies inside it. False when it does not
// (or the spool does not exist); an error when the record cannot be
// written.
Result<bool> anchorMySQLBinlogChain(const std::string& spool, const std::string& binlogFile);

}  // namespace pellomar::agent::pitr
