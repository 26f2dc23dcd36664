// Crash points for the fault tests: named instants of the backup road at
// which a test can have the process die as a crash would (SIGKILL, no
// unwinding, no flush), to prove that what survives is consistent.
//
// A process arms at most one point, by starting with the environment
// variable PELLOMAR_CRASH_AT set to the point's name; the variable is read
// once per process, at its first point reached (a forked child reads it
// again at its own first point). Unarmed, or armed with another name, a
// point does nothing. Nothing but the fault tests sets the variable: it
// exists to break the process on purpose.
//
// Safe to call from any thread.
#pragma once

#include <string_view>

namespace pellomar::platform::base {

// The variable that arms a point.
inline constexpr const char* kCrashPointVariable = "PELLOMAR_CRASH_AT";

// Ends the process with SIGKILL when `name` is the armed point.
void crash_point(std::string_view name);

}  // namespace pellomar::platform::base
