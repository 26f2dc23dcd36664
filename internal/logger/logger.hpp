// The logging interface of the native dump engine: a message with
// alternating keys and values ("table", "public.orders", "rows", "12").
//
// The engine never writes to the process log itself; whoever builds it
// decides where its events go. NullLogger drops them, which is what the
// agent gives every engine: a dump's progress is reported by the backup
// road, and table names are customer data that do not belong in the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellomar::logger {

using KeysAndValues = std::vector<std::string>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, const KeysAndValues& kv = {}) = 0;
  virtual void Error(std::string_view msg, const KeysAndValues& kv = {}) = 0;
  virtual void Info(std::string_view msg, const KeysAndValues& kv = {}) = 0;
  virtual void Warn(std::string_view msg, const KeysAndValues& kv = {}) = 0;
};

class NullLogger final : public Logger {
 public:
  void Debug(std::string_view, const KeysAndValues&) override {}
  void Error(std::string_view, const KeysAndValues&) override {}
  void Info(std::string_view, const KeysAndValues&) override {}
  void Warn(std::string_view, const KeysAndValues&) override {}
};

}  // namespace pellomar::logger
