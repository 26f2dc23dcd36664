#include "cmd/setup/tool_testing.hpp"

#include <chrono>

namespace pellomar::setupcmd::testing {

namespace {

std::string drain(Reader* r) {
  std::string out;
  if (r == nullptr) return out;
  char buf[4096];
  for (;;) {
    auto n = r->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

std::vector<std::string> ToolRun::lines() const {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) nl = err.size();
    std::string line = err.substr(pos, nl - pos);
    out.push_back(std::regex_replace(line, logPrefix(), "", std::regex_constants::format_first_only));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> toolEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (const auto& e : proc::environ_copy()) {
    if (e.rfind("DATABASE_URL=", 0) == 0 || e.rfind("PELLOMAR_ADMIN_PASSWORD=", 0) == 0) continue;
    env.push_back(e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ToolRun runTool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  proc::Command cmd;
  cmd.argv.push_back(SETUP_BINARY);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env;
  cmd.stdout_mode = proc::Stdio::Pipe;
  cmd.stderr_mode = proc::Stdio::Pipe;
  ToolRun run;
  auto p = proc::Process::start(cmd);
  if (!p.ok()) {
    ADD_FAILURE() << "start " << SETUP_BINARY << ": " << p.error().message();
    return run;
  }
  std::thread errReader([&] { run.err = drain(p->stderr_pipe()); });
  run.out = drain(p->stdout_pipe());
  errReader.join();
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(240));
  auto exit = p->wait(ctx);
  if (!exit.ok()) {
    ADD_FAILURE() << "wait: " << exit.error().message();
    return run;
  }
  run.code = exit->code;
  return run;
}

RunningTool::RunningTool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  proc::Command cmd;
  cmd.argv.push_back(SETUP_BINARY);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env;
  cmd.stderr_mode = proc::Stdio::Pipe;
  auto p = proc::Process::start(cmd);
  if (!p.ok()) {
    ADD_FAILURE() << "start: " << p.error().message();
    return;
  }
  p_.emplace(std::move(p).value());
  reader_ = std::thread([this, r = p_->stderr_pipe()] {
    char buf[4096];
    for (;;) {
      auto n = r->read(buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu_);
      if (!n.ok() || *n == 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      err_.append(buf, *n);
      cv_.notify_all();
    }
  });
}

RunningTool::~RunningTool() {
  if (p_) p_->stop();
  if (reader_.joinable()) reader_.join();
}

std::optional<std::string> RunningTool::waitFor(const std::regex& re, Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::smatch m;
    if (std::regex_search(err_, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

int RunningTool::stop(int sig) {
  if (!p_) return -1;
  ::kill(p_->pid(), sig);
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  auto exit = p_->wait(ctx);
  if (reader_.joinable()) reader_.join();
  p_.reset();
  return exit.ok() ? exit->code : -1;
}

std::string RunningTool::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

}  // namespace pellomar::setupcmd::testing

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellomar::setupcmd::testing {

int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace pellomar::setupcmd::testing
