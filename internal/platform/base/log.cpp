/*
 * Sends each message, under one mutex, either unchanged to an installed sink or to standard error
 * with a local time prefix and a closing newline. fatal_line() goes through line() first, so a
 * sink also receives the last message before the process exits.
 */
#include "internal/platform/base/log.hpp"

#include <unistd.h>

#include <mutex>

#include "internal/platform/base/time.hpp"

namespace pellomar::platform::base::log {

namespace {

std::mutex& sink_mu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    // A partial write resumes at the first unwritten byte.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string stamped(std::string_view message) {
  std::string out = format_local(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

void line(std::string_view message) {
  std::lock_guard<std::mutex> lock(sink_mu());
  if (sink()) {
    // Runs with the mutex held, so a sink must not call line() or set_sink() itself.
    sink()(message);
    return;
  }
  write_all(STDERR_FILENO, stamped(message));
}

void fatal_line(std::string_view message) {
  line(message);
  ::_exit(1);
}

void set_sink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lock(sink_mu());
  sink() = std::move(s);
}

}  // namespace pellomar::platform::base::log
