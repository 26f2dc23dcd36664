// What every native dump engine offers the entry in pkg/nativeengine: one
// engine object per dump, checked, connected, used once and closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::engine::native {

// An engine's account of one dump. The engines fill the counts, the format
// and the duration; the caller of the entry knows the engine's name and the
// server's version better than the engine's own summary, so these stay
// empty here.
struct BackupResult {
  int64_t BytesProcessed = 0;
  int64_t ObjectsProcessed = 0;
  platform::base::Duration Duration{};
  std::string Format;
  std::string EngineUsed;
  std::string DatabaseVersion;
  std::vector<std::string> Warnings;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Writes the whole dump to `w`; what was written before a failure stays
  // written and is the caller's to discard.
  virtual Result<BackupResult> Backup(const Context& ctx, platform::io::Writer& w) = 0;
  // Releases every connection; safe after a partial or failed Connect.
  virtual Status Close() = 0;
  virtual Status Connect(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
  virtual Status ValidateConfiguration() const = 0;
};

}  // namespace pellomar::engine::native
