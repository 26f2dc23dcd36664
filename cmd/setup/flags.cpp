/*
 * Keeps string flags in a sorted map and fills them from an argument list. Flags must be defined
 * before parsing, since a name not in the map is an error. Parsing writes straight into the
 * entries that the getters read, so flags ahead of a fault keep their new values.
 */
#include "cmd/setup/flags.hpp"

#include "internal/platform/base/format.hpp"

namespace pellomar::setupcmd {

void FlagSet::define(std::string name, std::string default_value, std::string usage,
                     std::optional<std::string> shown_default) {
  Flag f;
  // Copied before default_value is moved from on the next line; the other order would start the
  // flag empty.
  f.value = default_value;
  f.default_value = std::move(default_value);
  f.usage = std::move(usage);
  f.shown_default = std::move(shown_default);
  flags_[std::move(name)] = std::move(f);
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    r.outcome = Outcome::Error;
    r.error = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag and counts as an ordinary argument.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag argument ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    // Splits at the first "=", so "mode=a=b" gives the name mode and the value a=b.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Asked only after the lookup failed, so a defined flag named h takes precedence.
      if (name == "h" || name == "help") {
        r.outcome = Outcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    it->second.value = *value;
    it->second.set = true;
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

const std::string& FlagSet::get(std::string_view name) const {
  // Static, so the returned reference stays valid for an undefined name.
  static const std::string empty;
  auto it = flags_.find(name);
  return it == flags_.end() ? empty : it->second.value;
}

bool FlagSet::was_set(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + " string\n    \t";
    for (char c : f.usage) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    const std::string& shown = f.shown_default ? *f.shown_default : f.default_value;
    if (!shown.empty()) out += " (default " + base::quote(shown) + ")";
    out.push_back('\n');
  }
  return out;
}

}  // namespace pellomar::setupcmd
