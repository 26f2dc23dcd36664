// The setup tool's command-line flags, parsed by the classic rules that
// operators of such tools expect: one or two leading dashes ("-mode" and
// "--mode" are the same), the value after "=" or as the next argument,
// parsing ends at "--" or at the first argument that is not a flag, and a
// later occurrence of a flag wins. "-h" and "-help" ask for the usage
// listing.
//
// Only string flags exist; a value is taken as it stands (an empty one
// too). A plain value type, used by one thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar::setupcmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a flag; `shown_default`, when given, is what the usage listing
  // shows instead of the default (a default with a secret in it).
  void define(std::string name, std::string default_value, std::string usage,
              std::optional<std::string> shown_default = std::nullopt);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;              // the parser's message, for Outcome::Error
    std::vector<std::string> rest;  // the arguments after the flags
  };
  ParseResult parse(const std::vector<std::string>& args);

  const std::string& get(std::string_view name) const;
  // True when the command line set the flag.
  bool was_set(std::string_view name) const;

  // "Usage of <program>:" and every flag, sorted by name, with its help
  // text and a non-empty default.
  std::string usage() const;

 private:
  struct Flag {
    std::string value;
    std::string default_value;
    std::string usage;
    std::optional<std::string> shown_default;
    bool set = false;
  };
  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace pellomar::setupcmd
