// A restoring client run with a dump on its standard input: the input is
// written on a task of its own, through an optional stage, while the
// client's output (standard output and error together) is kept as its
// last 64 KiB. When the input cannot be fed (the stage refuses it, the
// dump cannot be read) the client's group is stopped before its input
// ends, so it never runs a half-fed last statement; a client that stops
// taking its input has ended, and its exit status tells why. Bound by
// `ctx`. The client carries the agent's child marker and gets SIGKILL
// when the agent dies; the calling thread is the one that waits for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::agent::verify {

struct childRun {
  Status run;    // the client's outcome ("exit status 1", the context's end)
  Status input;  // the feeding's, when it failed
  std::string output;
  bool outputCut = false;  // more came than `output` kept
};

// `prefix` goes first, unfiltered; then `input` through `stage` (when not
// null). Without input (null) the client's standard input is empty. The
// client's output passes `outputStage` (when not null) before its tail is
// kept.
childRun runRestoreClient(const Context& ctx, platform::proc::Command cmd, std::string_view prefix, Reader* input,
                          std::unique_ptr<platform::io::Filter> stage,
                          std::unique_ptr<platform::io::Filter> outputStage = nullptr);

// Trimmed, and its last 400 bytes behind "..." when longer.
std::string restoreOutputTail(std::string_view output);

}  // namespace pellomar::agent::verify
