// What the agent keeps of a database tool's output: the first and the last
// bytes, so that a tool that writes without end cannot fill memory while
// the start (the cause) and the end (how it ended) stay readable. Written
// by the tool's pipe readers, read once the tool has ended; safe from
// several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/io/io.hpp"

namespace pellomar::agent::pitr {

class outputWindow final : public platform::io::Writer {
 public:
  // Keeps up to `each` bytes at the start and `each` at the end.
  explicit outputWindow(size_t each) : each_(each) {}
  Status write(std::string_view d) override;
  // The start, then "\n...\n" when bytes were dropped, then the end.
  std::string text() const;

 private:
  size_t each_;
  mutable std::mutex mu_;
  std::string head_, tail_;
  bool cut_ = false;
};

// ASCII letters lower-cased.
std::string lowerASCII(std::string_view s);

}  // namespace pellomar::agent::pitr
