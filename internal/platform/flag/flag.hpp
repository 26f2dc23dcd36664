// Command-line flags, parsed by the classic rules that operators of the
// programs' tools expect: one or two leading dashes ("-mode" and "--mode"
// are the same), the value after "=" or as the next argument, parsing ends
// at "--" or at the first argument that is not a flag, and a later
// occurrence of a flag wins. A boolean flag alone means true; false is
// written "-name=false". "-h" and "-help" ask for the usage listing unless
// a flag of that name exists.
//
// A flag's value is a Value: the set's own string values (define/get), or
// a Value bound to the caller's variable (string_var, bool_var, int64_var,
// duration_var, or any implementation of Value). Values are written only by
// parse(), in the order the arguments come.
//
// Messages of the parser read as such tools have always written them:
//   flag provided but not defined: -x
//   flag needs an argument: -x
//   bad flag syntax: ---x
//   invalid value "3x" for flag -n: parse error
//   invalid boolean value "maybe" for -b: parse error
//
// A FlagSet is a plain value type, used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::flag {

// The error a Value returns for text it cannot read; the parser's message
// then ends in "parse error".
inline constexpr Sentinel ErrParse{"parse error"};
inline constexpr Sentinel ErrRange{"value out of range"};

class Value {
 public:
  virtual ~Value() = default;
  virtual Status set(std::string_view text) = 0;
  // The value as the usage listing shows a default.
  virtual std::string display() const = 0;
  // Whether display() names the type's zero value (no default is shown).
  virtual bool is_zero() const = 0;
  // The word after the flag's name in the listing: "string", "int",
  // "duration", "value"; empty for a boolean flag.
  virtual std::string_view type_name() const { return "value"; }
  // A boolean flag may stand alone (it then means true).
  virtual bool is_bool() const { return false; }
  // The listing quotes the default ("tools" rather than tools).
  virtual bool quoted() const { return false; }
};

// Integer text as the command line accepts it: an optional sign, then
// decimal digits, or a base prefix (0x, 0o, 0b, or a leading 0 for octal);
// "_" may separate digits, and a prefix from the first digit.
Result<int64_t> parse_int(std::string_view text);
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> parse_bool(std::string_view text);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A string flag whose value the set keeps; `shown_default`, when given,
  // is what the usage listing shows instead of the default (a default with
  // a secret in it).
  void define(std::string name, std::string default_value, std::string usage,
              std::optional<std::string> shown_default = std::nullopt);
  // A flag whose value is `value`. The listing shows the default as the
  // value displays itself now.
  void define_value(std::string name, std::unique_ptr<Value> value, std::string usage);

  // Flags bound to the caller's variables, which start as `default_value`
  // and must outlive the set.
  void string_var(std::string name, std::string* target, std::string default_value, std::string usage);
  void bool_var(std::string name, bool* target, bool default_value, std::string usage);
  void int64_var(std::string name, int64_t* target, int64_t default_value, std::string usage);
  void duration_var(std::string name, Duration* target, Duration default_value, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;              // the parser's message, for Outcome::Error
    std::vector<std::string> rest;  // the arguments after the flags
  };
  ParseResult parse(const std::vector<std::string>& args);

  // The value of a flag made by define(); empty for any other name.
  const std::string& get(std::string_view name) const;
  // True when the command line set the flag.
  bool was_set(std::string_view name) const;

  // "Usage of <program>:" and every flag, sorted by name, with its help
  // text and a default that is not the zero value.
  std::string usage() const;

 private:
  struct Flag {
    std::unique_ptr<Value> value;
    std::string usage;
    std::string shown_default;
    bool show_default = false;
    bool set = false;
  };
  void add(std::string name, std::unique_ptr<Value> value, std::string usage, std::optional<std::string> shown_default);
  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace pellomar::platform::flag
