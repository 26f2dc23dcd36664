// The texts of an RPO/RTO evaluation that more than one page shows: the
// traffic light of the cockpit's compliance panel, the detail line of a
// database and the status an SLA colour stands for. Texts are German and
// pass through the translation table for `locale`; the exports ask for
// "de", so files read the same whatever the user's language. Pure.
#pragma once

#include <string>
#include <string_view>

#include "internal/authifadapter/compliance_store.hpp"

namespace pellomar::api {

struct complianceStatus {
  std::string Code;  // "ok", "warn", "verletzt", "ungeprueft", "keine_daten"
  std::string Label;
  std::string Tone;
  std::string Detail;
};

// From the backup age and the drill's RTO alone: no data at all, an
// exceeded target ("verletzt"), something missing ("warn"), else "ok".
complianceStatus complianceTrafficLight(std::string_view locale, bool hasBackup, bool hasDrill, int64_t rpoTargetHours,
                                        int64_t rtoTargetMinutes, double actualRPOHours, double actualRTOMinutes);

// The RPO part and the RTO part of `row` by their statuses, joined with
// "; "; "RPO und RTO innerhalb der Sollwerte." when neither has one. The
// hours shown are the effective RPO.
std::string complianceDetailForRow(std::string_view locale, const authifadapter::ComplianceRow& row);

// "red" → verletzt/danger, "yellow" → ungeprueft/neutral, else ok/success;
// the detail as given.
complianceStatus complianceStatusFromSLA(std::string_view locale, std::string_view sla, std::string detail);

}  // namespace pellomar::api
