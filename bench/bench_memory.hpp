// What the benchmarks report of their own memory: a field of
// /proc/self/status in KiB ("VmHWM:" for the peak, "VmRSS:" for now).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace pellomar::bench {

inline long proc_status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

inline long vm_hwm_kib() { return proc_status_kib("VmHWM:"); }

}  // namespace pellomar::bench
