// The continuous WAL archive of the local PostgreSQL cluster: pg_receivewal
// streams from a physical replication slot into a spool directory, finished
// segments are encrypted and uploaded to the console in name order, and a
// health loop watches the slot and pushes an idle server's last WAL out.
//
// One run (runWALArchive) belongs to one database id and ends only with its
// context (stop, retarget, shutdown: no error) or with a fatal condition
// that breaks the chain (a WAL gap, a lost slot, a cluster that is not the
// one the spool was filled from); the supervisor of the console link
// restarts it on the next heartbeat that asks for archiving.
//
// Nothing is deleted from the spool that the console does not list and
// whose page header does not name this cluster, so a name-only match never
// drops data. The functions keep no shared state of their own; one run is
// driven by one task (with the three loops it starts), and several runs of
// different slots and spools may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::pitr {

// The conditions that end a run; the supervisor shows their text.
inline constexpr Sentinel ErrWALArchiveFatal{"wal-archive fatal condition"};

// How often the loops of a run act. Tests shorten them; the agent uses the
// defaults.
struct walArchiveTiming {
  Duration uploadEvery = base::seconds(10);
  Duration healthEvery = base::seconds(30);
  // No segment finished for this long: the health loop asks for a switch.
  Duration idleSwitchAfter = base::seconds(60);
  // The receiver's waits between two attempts: first, and at most.
  Duration receiveFirstDelay = base::seconds(2);
  Duration receiveMaxDelay = base::seconds(30);
  const Clock* clock = &real_clock();
};

// --- rules ---------------------------------------------------------------

// Digits with at most one of the units kB, MB, GB, TB (as written), after
// trimming.
bool isValidKeepSize(std::string_view value);
// The first of the six phrases that stop pg_receivewal for good, searched
// in the lower-cased text; none when it holds none.
std::optional<std::string_view> terminalWALError(std::string_view stderrText);
// A drop that failed because the slot is not there.
bool walSlotDropAlreadyGone(const Error& err);
// A finished segment: exactly 24 upper-case hexadecimal digits.
bool isFinishedSegmentName(std::string_view name);
// pg_receivewal's arguments after the program.
std::vector<std::string> pgReceivewalArgs(const dbclient::ToolEnvironment& env, std::string_view slot,
                                          std::string_view spool);
// wal-spool-dir, else <work dir>/pellomar-wal/<slot>.
std::string walSpoolDir(const link::AgentClient& a);
// The system identifier in the long page header at the start of a WAL
// segment file (bytes 24 to 31, little-endian as the server writes it on
// this machine), as decimal text.
Result<std::string> segmentSystemIdentifier(const std::string& path);

// --- the run ---------------------------------------------------------------

// One archiver run for `databaseID` until `ctx` ends (no error) or a fatal
// condition stops it (the error).
Status runWALArchive(link::AgentClient& a, const Context& ctx, const std::string& databaseID,
                     const walArchiveTiming& timing = {});

// The steps of a run, exposed for their tests.
Status ensureWALSlotFloor(link::AgentClient& a, const Context& ctx);
// Whether the slot was created now.
Result<bool> ensureWALSlot(link::AgentClient& a, const Context& ctx);
Result<std::string> showGUC(link::AgentClient& a, const Context& ctx, std::string_view name);
// Moves every entry of `spool` into <spool>.stale-<unix seconds>.
Status retireWALSpool(const std::string& spool, const Clock& clock);
// Removes retired copies of `spool` older than 7 days.
void removeOldRetiredSpools(const std::string& spool, const Clock& clock);
// The set of segment names the console holds for the database from
// `fromLSN` on (empty: all).
Result<std::set<std::string>> listArchivedWAL(link::AgentClient& a, const Context& ctx, const std::string& databaseID,
                                              const std::string& fromLSN);
Status uploadWALSegment(link::AgentClient& a, const Context& ctx, const std::string& spool, const std::string& name,
                        const std::string& databaseID);
// One sweep over the spool; `systemID` is the cluster's identifier every
// segment's header must carry. A mismatch is an ErrWALArchiveFatal error;
// other errors end only this sweep. `finished` counts the segments it
// found finished (uploaded or already archived).
Status uploadSpooledWAL(link::AgentClient& a, const Context& ctx, const std::string& spool,
                        const std::string& databaseID, const std::string& systemID, int* finished = nullptr);
// The name of the partial segment pg_receivewal refused to resume from
// (its size neither 0 nor a whole segment), from its standard error; "".
std::string damagedPartial(std::string_view stderrText);
// pg_receivewal until `ctx` ends (no error) or a terminal failure. A
// damaged partial segment is moved aside (name + ".damaged-<unix>") so the
// next attempt starts again from the slot.
Status walReceiveLoop(link::AgentClient& a, const Context& ctx, const std::string& spool,
                      const walArchiveTiming& timing);

// Best-effort drop of the slot; logs, never fails. A slot still in use is
// asked for again (every 100 ms) within the 30 s limit, since the drop
// comes right after the receiver was told to stop.
void dropWALSlot(link::AgentClient& a, const Context& ctx);

// Whether a PostgreSQL server is configured for the agent: PGHOST set, or
// the default socket directory holding a server socket.
bool postgresServerConfigured(const dbclient::ToolEnvironment& env);

}  // namespace pellomar::agent::pitr
