#include "cmd/agent/verify/restore_child.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "cmd/agent/children/process_group.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "internal/platform/io/pipe.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::verify {

namespace io = platform::io;
namespace proc = platform::proc;

namespace {

// The client's standard input; tells a write the client refused (it ended,
// its exit status says why) from a failure of what feeds it.
class clientInput final : public Writer {
 public:
  explicit clientInput(Writer& in) : in_(in) {}
  Status write(std::string_view d) override {
    Status st = in_.write(d);
    if (!st.ok()) refused = true;
    return st;
  }
  bool refused = false;

 private:
  Writer& in_;
};

}  // namespace

childRun runRestoreClient(const Context& ctx, proc::Command cmd, std::string_view prefix, Reader* input,
                          std::unique_ptr<io::Filter> stage, std::unique_ptr<io::Filter> outputStage) {
  childRun r;
  cmd.stdin_mode = input != nullptr || !prefix.empty() ? proc::Stdio::Pipe : proc::Stdio::Null;
  cmd.stdout_mode = proc::Stdio::Pipe;
  cmd.stderr_mode = proc::Stdio::Stdout;
  // A restore must end with the agent that runs it: one left running
  // would finish (or half-finish) a database the console has no word of.
  // This thread waits for the client, so the signal comes with the agent's
  // end, not this task's; the marker lets a later agent find what escapes
  // it (workers the client forked).
  cmd.parent_death_signal = SIGKILL;
  cmd.env = children::ensureAgentChildEnv(cmd.env);
  auto started = proc::Process::start(cmd);
  if (!started.ok()) {
    r.run = std::move(started).error();
    return r;
  }
  proc::Process p = std::move(started).value();
  io::TailWriter output(64 * 1024);
  std::atomic<bool> fed{true};
  // The feeder stops the client through the wait's context: the process
  // is waited for (and stopped) by this thread only.
  auto [waitCtx, stopClient] = ctx.with_cancel();
  {
    std::jthread reader([&] {
      if (!outputStage) {
        (void)io::copy(*p.stdout_pipe(), output);
        return;
      }
      io::FilterWriter staged(std::move(outputStage), output);
      (void)io::copy(*p.stdout_pipe(), staged);
      (void)staged.close();
    });
    std::jthread feeder;
    if (Writer* in = p.stdin_pipe()) {
      feeder = std::jthread([&, in, stopClient = stopClient] {
        // A client that ended early makes the next write fail; with the
        // signal blocked on this task that is an error, not the agent's end.
        sigset_t broken;
        sigemptyset(&broken);
        sigaddset(&broken, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &broken, nullptr);
        clientInput client(*in);
        Status st = client.write(prefix);
        if (st.ok() && input != nullptr) {
          if (stage) {
            io::FilterWriter staged(std::move(stage), client);
            auto copied = io::copy(*input, staged);
            st = copied.ok() ? staged.close() : Status(copied.error());
          } else {
            auto copied = io::copy(*input, client);
            if (!copied.ok()) st = copied.error();
          }
        }
        if (!st.ok() && !client.refused) {
          r.input = st;
          fed = false;
          // Stopped before its input ends: the part fed so far is not
          // taken for a whole script.
          stopClient.cancel();
        }
        (void)in->close();
      });
    }
    auto exited = p.wait(waitCtx);
    if (feeder.joinable()) feeder.join();
    if (!exited.ok()) {
      r.run = std::move(exited).error();
    } else if (!exited->ok()) {
      r.run = Error(exited->text()).with_detail(std::make_shared<proc::ExitError>(*exited));
    }
  }
  r.output = output.str();
  r.outputCut = output.cut();
  // A client that took all its input and exited 0 after a feeding
  // failure cannot count as a success.
  if (!fed && r.run.ok()) r.run = Error("stopped");
  return r;
}

std::string restoreOutputTail(std::string_view output) {
  return dbclient::cutToTail(platform::text::trim_space(output), 400);
}

}  // namespace pellomar::agent::verify
