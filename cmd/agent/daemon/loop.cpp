#include <cmath>

#include "cmd/agent/daemon/schedule.hpp"
#include "cmd/agent/daemon/state.hpp"
#include "cmd/agent/link/archive_supervisor.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::daemon {

namespace {

// A periodic clock on a fixed grid. A tick that falls due while the loop
// is busy stays pending; the ones after it are dropped, so a long piece of
// work is followed by at most one immediate tick.
struct Ticker {
  bool active = false;
  TimePoint next{};
  Duration period{};

  void start(TimePoint now, Duration p) {
    active = true;
    period = p;
    next = now + p;
  }
  // After the pending tick was taken at `now`: the next grid point after it.
  void advance(TimePoint now) {
    if (now < next) return;
    next += period * ((now - next) / period + 1);
  }
};

// Fires once at its time until armed again.
struct Timer {
  bool armed = false;
  TimePoint at{};
  void arm(TimePoint t) {
    armed = true;
    at = t;
  }
};

enum class Event { Heartbeat, FirstBackup, Backup, TopOfHour, RestorePoll };

Duration roundToSecond(Duration d) {
  const double s = std::round(static_cast<double>(d.count()) / 1e9);
  return base::seconds(static_cast<int64_t>(s));
}

class Loop {
 public:
  explicit Loop(Daemon& d) : d_(d), c_(d.cfg), clock_(*d.rt.clock) {}

  int run() {
    setUp();
    for (;;) {
      if (d_.ctx.done()) return shutdown();
      TimePoint due{};
      std::optional<Event> next = nextEvent(&due);
      if (clock_.now() < due) {
        // Woken by the process context: shut down at the top of the loop.
        clock_.sleep_until(d_.ctx, due);
        continue;
      }
      handle(*next);
    }
  }

 private:
  void setUp() {
    // 20.1: archiving pinned by the options.
    if (c_.WALArchive && c_.Upload) {
      if (auto id = platform::text::trim_space(c_.DatabaseID); !id.empty()) {
        // The first heartbeat's answer may already have switched it off;
        // a run now would take a slot and ask for a base backup against it.
        if (d_.agent->walArchive->switchedOff()) {
          log::line("wal-archive: switched off on the console — not starting the pinned archiver");
        } else {
          d_.agent->walArchive->start(std::string(id));
        }
      } else {
        log::line("wal-archive: no pinned database_id — waiting for console pitr_targets via heartbeat");
      }
      if (link::mysqlEnvConfigured(d_.rt.env)) {
        log::line("mysql-binlog-archive: waiting for console pitr_targets via heartbeat");
      }
    }
    // 20.2: the current list.
    if (auto fromConsole = d_.ops.discoverFromCloud(); fromConsole.ok()) {
      d_.current = d_.ops.mergeDatabases(d_.registered, *fromConsole);
      d_.ops.setKnownDatabases(d_.current);
    } else {
      d_.current = d_.registered;
      log::printf("warning: startup cloud refresh failed: %v", fromConsole.error());
    }
    // 20.3 to 20.6: the clocks.
    const TimePoint now = clock_.now();
    heartbeat_.start(now, c_.HeartbeatInterval);
    if (c_.BackupInterval < Duration(1)) {
      log::line("backup loop disabled (--backup-interval=0)");
    } else {
      d_.ops.resumeAgent();
      platform::base::RandomSource& random =
          d_.rt.random != nullptr ? *d_.rt.random : platform::crypto::system_random();
      const Duration delay = initialBackupDelay(c_, random);
      if (delay > Duration::zero()) {
        log::printf("  backup splay:       first backup in %v (max %v)", roundToSecond(delay), c_.BackupSplay);
      }
      firstBackup_.arm(clock_.now() + delay);
    }
    if (c_.Upload && c_.RestorePollInterval > Duration::zero()) restorePoll_.start(now, c_.RestorePollInterval);
    if (c_.BackupInterval > Duration::zero()) topOfHour_.arm(now + durationUntilNextHour(now));
  }

  // The event due first (ties in a fixed order); `*due` is its time.
  std::optional<Event> nextEvent(TimePoint* due) const {
    std::optional<Event> best;
    auto consider = [&](bool on, TimePoint t, Event e) {
      if (on && (!best || t < *due)) {
        best = e;
        *due = t;
      }
    };
    consider(heartbeat_.active, heartbeat_.next, Event::Heartbeat);
    consider(firstBackup_.armed, firstBackup_.at, Event::FirstBackup);
    consider(backup_.active, backup_.next, Event::Backup);
    consider(topOfHour_.armed, topOfHour_.at, Event::TopOfHour);
    consider(restorePoll_.active, restorePoll_.next, Event::RestorePoll);
    return best;
  }

  void handle(Event e) {
    const TimePoint now = clock_.now();
    switch (e) {
      case Event::Heartbeat:
        heartbeat_.advance(now);
        onHeartbeat();
        break;
      case Event::FirstBackup:
        firstBackup_.armed = false;
        backup_.start(now, c_.BackupInterval);
        d_.ops.runBackups(d_.ctx, d_.current);
        break;
      case Event::Backup:
        backup_.advance(now);
        onBackupTick();
        break;
      case Event::TopOfHour:
        onTopOfHour(now);
        break;
      case Event::RestorePoll:
        restorePoll_.advance(now);
        if (c_.PITRRestore) {
          d_.ops.runPendingRestore(d_.ctx);
          d_.ops.runPendingMySQLRestore(d_.ctx);
        }
        d_.ops.runPendingRestoreToDB(d_.ctx);
        break;
    }
  }

  void onHeartbeat() {
    if (auto st = d_.ops.heartbeat(); !st.ok()) log::printf("warning: heartbeat failed: %v", st.error());
    if (!c_.Upload) return;
    d_.ops.runPendingDrill(d_.ctx, d_.current);
    d_.ops.runPendingBackupRequests(d_.ctx, d_.current);
    d_.ops.pollPendingBasebackups(d_.ctx, d_.current);
  }

  void onBackupTick() {
    if (auto fromConsole = d_.ops.discoverFromCloud(); fromConsole.ok()) {
      d_.current = d_.ops.mergeDatabases(d_.registered, *fromConsole);
      d_.ops.setKnownDatabases(d_.current);
    }
    if (c_.Upload) {
      d_.ops.runPendingDrill(d_.ctx, d_.current);
      d_.ops.runPendingBackupRequests(d_.ctx, d_.current);
      d_.ops.runPendingBasebackup(d_.ctx);
      if (d_.ops.shouldPollMySQLPITR(d_.current)) d_.ops.runPendingMySQLBasebackup(d_.ctx);
    }
    d_.ops.runBackups(d_.ctx, d_.current);
  }

  void onTopOfHour(TimePoint now) {
    topOfHour_.arm(now + durationUntilNextHour(now));
    const int hour = utcHour(now);
    const DatabaseList due = d_.ops.selectScheduledBackups(d_.current, d_.ops.discoverFromCloud, hour);
    if (due.empty()) return;
    log::printf("scheduled backup: %d database(s) with backup_schedule_hour=%d", due.size(), hour);
    d_.ops.runBackups(d_.ctx, due);
  }

  int shutdown() {
    log::line("shutting down");
    d_.cancel();
    // A drill or restore that runs ends with the process context; its
    // report is sent or queued before the locks go.
    if (d_.ops.finishJobRunners) d_.ops.finishJobRunners();
    backup_.active = false;
    if (d_.agent->walArchive && d_.agent->walArchive->isRunning()) {
      d_.ops.dropWALSlot(Context::background());
    }
    topOfHour_.armed = false;
    restorePoll_.active = false;
    firstBackup_.armed = false;
    heartbeat_.active = false;
    d_.backupLock.release();
    d_.daemonLock.release();
    return 0;
  }

  Daemon& d_;
  const link::Config& c_;
  const Clock& clock_;
  Ticker heartbeat_, backup_, restorePoll_;
  Timer firstBackup_, topOfHour_;
};

}  // namespace

int runLoop(Daemon& d) { return Loop(d).run(); }

}  // namespace pellomar::agent::daemon
