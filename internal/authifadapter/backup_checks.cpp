/*
 * Keeps a mutex-guarded set of backup ids that a slot's constructor inserts into, its destructor
 * erases from and BackupBeingChecked looks up.
 */
#include "internal/authifadapter/backup_checks.hpp"

#include <mutex>
#include <unordered_set>

namespace pellomar::authifadapter {

namespace {

std::mutex checkingMu;
std::unordered_set<platform::id::UUID> checking;

}  // namespace

BackupCheckSlot::BackupCheckSlot(const platform::id::UUID& backup) : backup_(backup) {
  std::lock_guard lock(checkingMu);
  held_ = checking.insert(backup_).second;
}

BackupCheckSlot::~BackupCheckSlot() {
  // A slot whose insert found the id already present must leave it for the slot that holds it.
  if (!held_) return;
  std::lock_guard lock(checkingMu);
  checking.erase(backup_);
}

bool BackupBeingChecked(const platform::id::UUID& backup) {
  std::lock_guard lock(checkingMu);
  return checking.contains(backup);
}

}  // namespace pellomar::authifadapter
