// One finding of the doctor: a named check with PASS, WARN or FAIL and a
// message that says what to fix.
#pragma once

#include <string>

namespace pellomar::agent::doctor {

using doctorStatus = std::string;
inline const doctorStatus kPass = "PASS";
inline const doctorStatus kWarn = "WARN";
inline const doctorStatus kFail = "FAIL";

struct doctorCheck {
  std::string Name;
  doctorStatus Status;
  std::string Message;
  bool operator==(const doctorCheck&) const = default;
};

}  // namespace pellomar::agent::doctor
