#include "cmd/agent/dbclient/captured_run.hpp"

#include <thread>

#include "internal/platform/base/format.hpp"

namespace pellomar::agent::dbclient {

namespace proc = platform::proc;

namespace {

// Reads `r` to its end. The first `keepHead` bytes are kept, or with
// `tail` the last ones; what is beyond is read away so the writer never
// blocks, and `overflow` tells that it happened.
struct Drain {
  std::string data;
  bool overflow = false;
  Status status;
};

void drain(platform::io::Reader& r, size_t limit, bool tail, Drain& out) {
  char buf[16 * 1024];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n.ok()) {
      out.status = n.error();
      return;
    }
    if (*n == 0) return;
    out.data.append(buf, *n);
    if (out.data.size() > limit) {
      out.overflow = true;
      if (tail) {
        out.data.erase(0, out.data.size() - limit);
      } else {
        out.data.resize(limit);
      }
    }
  }
}

}  // namespace

CapturedRun runCaptured(const Context& ctx, proc::Command cmd, CaptureLimits limits) {
  CapturedRun run;
  cmd.stdout_mode = proc::Stdio::Pipe;
  cmd.stderr_mode = proc::Stdio::Pipe;
  auto started = proc::Process::start(cmd);
  if (!started.ok()) {
    run.status = std::move(started).error();
    return run;
  }
  proc::Process p = std::move(started).value();
  Drain out, err;
  {
    // Standard error on a thread of its own; both end when the program's
    // group is gone (exit, or stopped when ctx ends).
    std::jthread errReader([&] { drain(*p.stderr_pipe(), limits.err, true, err); });
    std::jthread outReader([&] { drain(*p.stdout_pipe(), limits.out, false, out); });
    auto exited = p.wait(ctx);
    if (!exited.ok()) {
      run.status = std::move(exited).error();
    } else if (!exited->ok()) {
      run.status = Error(exited->text()).with_detail(std::make_shared<proc::ExitError>(*exited));
    }
  }
  run.out = std::move(out.data);
  run.err = std::move(err.data);
  if (run.status.ok() && !out.status.ok()) run.status = out.status;
  if (run.status.ok() && out.overflow) run.status = errorf("output larger than %d bytes", limits.out);
  return run;
}

std::string cutToTail(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return "..." + std::string(text.substr(text.size() - n));
}

}  // namespace pellomar::agent::dbclient
