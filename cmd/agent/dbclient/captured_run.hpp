// One run of a client program with its output captured: the program's
// standard output kept whole (up to a bound), its standard error kept as
// its last bytes, both pipes read while the program runs so that neither
// can fill up and stall it.
//
// The run is bound by the caller's context: when it ends, the program's
// process group is stopped and the run fails with the context's error.
// Used by one thread at a time per call; calls are independent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::agent::dbclient {

struct CapturedRun {
  // Success, or why the run failed: the program could not be started, it
  // exited with a status other than 0 ("exit status 2", carrying
  // proc::ExitError), the context ended, or its output exceeded the bound.
  Status status;
  std::string out;
  std::string err;  // the last bytes of standard error (see below)
};

struct CaptureLimits {
  size_t out = size_t{64} << 20;
  // Standard error beyond this keeps only its last `err` bytes.
  size_t err = size_t{64} << 10;
};

// Runs `cmd` (its stdout and stderr modes are replaced by pipes).
CapturedRun runCaptured(const Context& ctx, platform::proc::Command cmd, CaptureLimits limits = {});

// `text` when it is at most `n` bytes long, else "..." and its last `n`
// bytes.
std::string cutToTail(std::string_view text, size_t n);

}  // namespace pellomar::agent::dbclient
