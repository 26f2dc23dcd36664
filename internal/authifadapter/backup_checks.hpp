// The backups whose completion report is being checked and recorded in
// this process now. The completion holds a backup's place while it reads
// the artifact and records the verdict; the request store asks whether a
// place is held before it settles a request that backup serves. One set
// for the process, safe to use from several threads.
#pragma once

#include "internal/platform/id/uuid.hpp"

namespace pellomar::authifadapter {

// A backup's place among the checks in flight, held from construction
// until destruction when no other call held it (held()).
class BackupCheckSlot {
 public:
  explicit BackupCheckSlot(const platform::id::UUID& backup);
  ~BackupCheckSlot();
  BackupCheckSlot(const BackupCheckSlot&) = delete;
  BackupCheckSlot& operator=(const BackupCheckSlot&) = delete;
  bool held() const { return held_; }

 private:
  const platform::id::UUID backup_;
  bool held_ = false;
};

// Whether a slot of `backup` is held now.
bool BackupBeingChecked(const platform::id::UUID& backup);

}  // namespace pellomar::authifadapter
