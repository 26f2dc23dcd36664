// The flag form of the console's maintenance commands: "--name=value" after
// the command word. Arguments of two characters or fewer, and any that do
// not begin with "--", are ignored; a later flag of the same name wins.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellomar::console {

struct FlagParse {
  std::map<std::string, std::string> values;
  std::optional<std::string> error;  // the line to print before exiting 1
};

FlagParse parseLongFlags(const std::vector<std::string>& args, const std::set<std::string>& names);

}  // namespace pellomar::console
