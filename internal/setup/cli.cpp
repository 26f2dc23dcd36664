/*
 * Drives the whole installation in one pass and stops at the first error, which it returns under a
 * German prefix naming the step. The schema is migrated first, because the state read next lives
 * in the database. That state is loaded once and decides which of the administrator and storage
 * steps run; the configuration file and the completion mark follow on every run that gets so far.
 */
#include "internal/setup/cli.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/setup/admin.hpp"
#include "internal/setup/envfile.hpp"
#include "internal/setup/migrations.hpp"
#include "internal/setup/state.hpp"
#include "internal/setup/storage.hpp"

namespace pellomar::setup {

namespace pg = platform::pg;

namespace {

// Closes the pool on every way out of RunCLI.
struct PoolCloser {
  // A reference, so the closer must be declared after the pool it closes: locals are destroyed in
  // reverse order, and the pool is then still alive.
  pg::Pool& pool;
  ~PoolCloser() { pool.close(); }
};

}  // namespace

Status RunCLI(const Context& ctx, const std::string& databaseURL, const std::string& adminEmail,
              const std::string& adminPassword, const std::string& adminName, const std::string& storagePath,
              const std::string& configPath) {
  log::printf("[setup] === Pellomar Viredevuru Setup (CLI) ===");

  log::printf("[setup] Schritt 1/4: Migrationen ausfuehren ...");
  if (auto st = RunMigrations(databaseURL); !st.ok()) return errorf("migrationen: %w", st.error());
  log::printf("[setup] Migrationen abgeschlossen.");

  auto opened = pg::Pool::open(databaseURL, pg::PoolOptions{.max_conns = 2});
  if (!opened.ok()) return errorf("datenbank: %w", opened.error());
  pg::Pool pool = std::move(opened).value();
  PoolCloser closer{pool};

  auto state = LoadState(ctx, pool);
  if (!state.ok()) return errorf("setup-state: %w", state.error());

  // With the mark set, the administrator's address, password and name passed to this run are not
  // used at all.
  if (state->HasAdmin()) {
    log::printf("[setup] Schritt 2/4: Admin bereits erstellt — übersprungen.");
  } else {
    const std::string email = normalizeEmail(adminEmail);
    log::printf("[setup] Schritt 2/4: Admin erstellen (%s) ...", email);
    auto outcome = CreateAdmin(ctx, pool, email, adminPassword, adminName);
    if (!outcome.ok()) return errorf("admin: %w", outcome.error());
    // Marked for an existing account too. If a run ends between creating the account and this
    // mark, the next one gets Existed from CreateAdmin and sets the mark then.
    if (auto st = markAdminCreated(ctx, pool); !st.ok()) return errorf("admin-status: %w", st.error());
    if (*outcome == AdminOutcome::Existed) {
      log::printf("[setup] Admin %s existiert bereits — Passwort unverändert.", email);
    } else {
      log::printf("[setup] Admin erstellt.");
    }
  }

  if (state->HasStorage()) {
    log::printf("[setup] Schritt 3/4: Storage bereits verifiziert — übersprungen.");
  } else {
    log::printf("[setup] Schritt 3/4: Storage-Preflight (%s) ...", storagePath);
    if (auto st = EnsureStoragePath(storagePath); !st.ok()) return errorf("storage-pfad: %w", st.error());
    auto result = StoragePreflight(storagePath);
    if (!result.ok()) return errorf("storage-preflight: %w", result.error());
    // Two separate failures: the check above means the preflight returned an error, this one that
    // it ran and found the storage unfit, with its findings in Errors.
    if (!result->OK) return errorf("storage-preflight fehlgeschlagen: %s", errorList(result->Errors));
    if (auto st = markStorageVerified(ctx, pool); !st.ok()) return errorf("storage-status: %w", st.error());
    if (auto st = CreateDefaultStorageTarget(ctx, pool, storagePath); !st.ok()) {
      return errorf("default storage target: %w", st.error());
    }
    // Bytes to units of 1024 * 1024, rounded down: 5000000000 bytes are shown as 4768 MB.
    log::printf("[setup] Storage OK (frei: %d MB)", result->FreeBytes / 1048576);
  }

  auto secret = newJWTSecret();
  if (!secret.ok()) return errorf("config-datei: %w", secret.error());
  if (auto st = WriteEnvFile(configPath, kEnvPort, kEnvListenAddr, kEnvBaseURL, databaseURL, *secret, kEnvStorageType,
                             storagePath);
      !st.ok()) {
    // Without its configuration the console cannot start: not a warning
    // but a failed setup, which the next run repeats.
    return errorf("config-datei: %w", st.error());
  }
  log::printf("[setup] Config geschrieben: %s", configPath);

  // Comes last so that a set completion mark implies a configuration file that was written.
  if (auto st = markCompleted(ctx, pool); !st.ok()) return errorf("abschluss: %w", st.error());

  log::printf("[setup] === Setup abgeschlossen ===");
  log::printf("[setup] Config: %s", configPath);
  log::printf("[setup] Starten: systemctl start pellomar-console");
  return Status();
}

}  // namespace pellomar::setup
