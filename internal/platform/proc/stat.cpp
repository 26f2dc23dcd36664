/*
 * Reads a process's state, parent and start time from its /proc stat line and judges from the
 * state whether it has ended; a line that cannot be read counts as ended.
 */
#include "internal/platform/proc/stat.hpp"

#include <charconv>
#include <sstream>

#include "internal/platform/fs/fs.hpp"

namespace pellomar::platform::proc {

namespace {

template <typename T>
bool parseNumber(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be a number, so "12x" and an empty string fail.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

StatFields read_stat(const std::string& statPath) {
  StatFields out;
  // A stat line is far below a page; the bound only keeps a wrong path
  // from being read whole.
  auto data = fs::read_file(statPath, 64 * 1024);
  if (!data.ok()) return out;
  const std::string& text = data.value();
  const size_t end = text.rfind(") ");
  if (end == std::string::npos) return out;
  // What follows the name starts with field 3, hence the loop's first index.
  std::istringstream rest(text.substr(end + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return out;
    if (i == 3) {
      if (field.size() != 1) return out;
      out.state = field[0];
      out.known = true;
    } else if (i == 4) {
      // Parsed into a local because from_chars stores 12 for "12x", and ppid must then stay -1.
      int v = 0;
      if (parseNumber(field, v)) out.ppid = v;
    }
  }
  // After the loop, field still holds field 22.
  long long v = 0;
  if (parseNumber(field, v)) out.startTime = v;
  return out;
}

StatFields stat_of(pid_t pid) { return read_stat("/proc/" + std::to_string(pid) + "/stat"); }

bool ended(pid_t pid) {
  const StatFields s = stat_of(pid);
  return !s.known || s.state == 'Z' || s.state == 'X';
}

}  // namespace pellomar::platform::proc
