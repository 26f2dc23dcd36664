// The fields of a /proc/<pid>/stat line that process sweeps and test
// harnesses read. A process can end between the open and the read of its
// stat file, and the kernel then fails the read (ESRCH); readers here see
// that as an unknown process instead of an exception.
#pragma once

#include <sys/types.h>

#include <string>

namespace pellomar::platform::proc {

// Read after the last ") ", so that a command name holding blanks or
// parentheses does not shift the fields; a field that cannot be read keeps
// its default, and nothing is known when the file cannot be read whole.
struct StatFields {
  bool known = false;        // the line was read up to the state field
  char state = 0;            // field 3 ('Z' zombie, 'X' dead, ...)
  int ppid = -1;             // field 4
  long long startTime = -1;  // field 22, in clock ticks since boot
};

StatFields read_stat(const std::string& statPath);
StatFields stat_of(pid_t pid);

// True when the process is gone or only a zombie waiting to be reaped.
bool ended(pid_t pid);

}  // namespace pellomar::platform::proc
