/*
 * Turns recovery-point and recovery-time results into a status with a fixed key, a translated
 * label, a fixed style word and a translated explanation. There are two ways in:
 * complianceTrafficLight judges raw measurements against their targets itself, while
 * complianceDetailForRow and complianceStatusFromSLA only word colours that were decided
 * elsewhere.
 */
#include "internal/api/core/compliance_labels.hpp"

#include <vector>

#include "internal/authifadapter/compliance_store.hpp"
#include "internal/platform/base/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// The table's formats take %s and %d only.
std::string oneDecimal(double v) { return base::strf("%.1f", v); }

}  // namespace

// A breach outranks missing data: a 30 h old backup against a 24 h target with no drill gives
// "verletzt", and the detail lists both the overrun and the missing drill. A target of zero or
// less switches its comparison off, but a missing backup or drill still leads to "warn".
complianceStatus complianceTrafficLight(std::string_view locale, bool hasBackup, bool hasDrill, int64_t rpoTargetHours,
                                        int64_t rtoTargetMinutes, double actualRPOHours, double actualRTOMinutes) {
  using web::T;
  if (!hasBackup && !hasDrill) {
    return {"keine_daten", T(locale, "Keine Daten"), "neutral", T(locale, "Weder Backup- noch Drill-Daten vorhanden.")};
  }
  std::vector<std::string> reasons;
  bool exceeded = false;
  if (!hasBackup) {
    // Strictly greater, on the unrounded value: exactly 24 h meets a 24 h target, while 24.04 h
    // breaks it although it is printed as 24.0.
    reasons.push_back(T(locale, "RPO: kein Backup"));
  } else if (rpoTargetHours > 0 && actualRPOHours > static_cast<double>(rpoTargetHours)) {
    reasons.push_back(T(locale, "RPO %sh (Soll: %dh, überschritten)", oneDecimal(actualRPOHours), rpoTargetHours));
    exceeded = true;
  }
  if (hasDrill && rtoTargetMinutes > 0 && actualRTOMinutes > static_cast<double>(rtoTargetMinutes)) {
    reasons.push_back(
        T(locale, "RTO %smin (Soll: %dmin, überschritten)", oneDecimal(actualRTOMinutes), rtoTargetMinutes));
    exceeded = true;
  }
  if (!hasDrill) reasons.push_back(T(locale, "RTO: kein Drill"));
  if (exceeded) return {"verletzt", T(locale, "Verletzt"), "danger", joined(reasons)};
  if (!hasBackup || !hasDrill) return {"warn", T(locale, "Warnung"), "warning", joined(reasons)};
  return {"ok", T(locale, "Erfüllt"), "success", T(locale, "RPO und RTO innerhalb der Sollwerte.")};
}

// The row's colours choose the wording; nothing is compared with a target here. Green adds a
// figure only if a backup or drill exists to supply one.
std::string complianceDetailForRow(std::string_view locale, const authifadapter::ComplianceRow& row) {
  using web::T;
  std::vector<std::string> parts;
  // An absent value becomes 0, which is printed only in the red and green branches.
  const double rpo = authifadapter::effectiveRPOHours(row).value_or(0);
  if (row.RPOStatus == "red") {
    parts.push_back(T(locale, "RPO %sh (Soll: %dh, überschritten)", oneDecimal(rpo), row.RPOHours));
  } else if (row.RPOStatus == "green" && row.HasBackup) {
    parts.push_back(T(locale, "RPO %sh (Soll: %dh)", oneDecimal(rpo), row.RPOHours));
  } else if (row.RPOStatus == "yellow") {
    parts.push_back(T(locale, "RPO: keine Daten"));
  }
  if (row.RTOStatus == "red") {
    parts.push_back(T(locale, "RTO %smin (Soll: %dmin, überschritten)", oneDecimal(row.ActualRTOMin), row.RTOMinutes));
  } else if (row.RTOStatus == "green" && row.HasDrill) {
    parts.push_back(T(locale, "RTO %smin (Soll: %dmin)", oneDecimal(row.ActualRTOMin), row.RTOMinutes));
  } else if (row.RTOStatus == "yellow") {
    parts.push_back(T(locale, "RTO: kein Drill"));
  }
  if (parts.empty()) return T(locale, "RPO und RTO innerhalb der Sollwerte.");
  return joined(parts);
}

// Compares exact lower-case words; whatever is neither "red" nor "yellow" takes the last return.
// Yellow maps to "ungeprueft" with a neutral style, unlike the "warn" of complianceTrafficLight.
complianceStatus complianceStatusFromSLA(std::string_view locale, std::string_view sla, std::string detail) {
  using web::T;
  if (sla == "red") return {"verletzt", T(locale, "Verletzt"), "danger", std::move(detail)};
  if (sla == "yellow") return {"ungeprueft", T(locale, "Ungeprüft"), "neutral", std::move(detail)};
  return {"ok", T(locale, "Erfüllt"), "success", std::move(detail)};
}

}  // namespace pellomar::api
