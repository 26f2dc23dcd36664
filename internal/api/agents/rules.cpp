// The page rules of the agents pages, free of requests and rows.
#include <boost/url/parse.hpp>
#include <charconv>
#include <map>

#include "internal/api/agents/agents_routes.hpp"

namespace pellomar::api {

// Maps the age of the last heartbeat to a pill, with exclusive upper bounds: an age equal to
// kAgentOnlineWithin is already stale, and one equal to kAgentStaleFor is offline. A heartbeat
// later than now gives a negative age and so counts as online.
agentPill agentConnectivity(const std::optional<TimePoint>& lastSeen, TimePoint now) {
  if (!lastSeen) return {"neutral", "offline"};
  const Duration elapsed = now - *lastSeen;
  if (elapsed < kAgentOnlineWithin) return {"success", "online"};
  if (elapsed < kAgentStaleFor) return {"warning", "stale"};
  return {"neutral", "offline"};
}

// The two lifecycles named here hide the connectivity pill, so a paused agent shows as paused even
// while its heartbeats arrive. Other lifecycle values, unknown ones too, leave the pill from
// agentConnectivity as it is.
agentPill agentStatus(std::string_view lifecycle, const agentPill& connectivity) {
  if (lifecycle == "paused") return {"warning", "pausiert"};
  if (lifecycle == "decommissioned") return {"danger", "stillgelegt"};
  return connectivity;
}

// Counts bytes, not characters: 12 bytes stay whole, while 13 become the first 12 plus the
// ellipsis.
std::string agentMachineIDShort(std::string_view machineID) {
  if (machineID.size() <= 12) return std::string(machineID);
  return std::string(machineID.substr(0, 12)) + "…";
}

// Turns the query keys set by a redirect into texts for the list page. Only texts from these
// tables or the fixed deletion text come back, so a key that is not listed shows nothing and is
// not echoed.
std::pair<std::string, std::string> agentListFeedback(const http::Values& query) {
  static const std::map<std::string, std::string, std::less<>> success = {
      {"active", "Agent wurde reaktiviert."},
      {"paused", "Agent wurde pausiert."},
      {"decommissioned", "Agent wurde stillgelegt."},
      {"renamed", "Anzeigename wurde gespeichert."},
      {"channel", "Rollout-Kanal wurde gespeichert."},
      {"promoted", "Fleet-Upgrade-Ziel wurde gespeichert."},
      {"halt-cleared", "Rollout-Stopp wurde aufgehoben."},
      {"key_reset", "Agent-Schlüssel wurde zurückgesetzt. Der nächste Heartbeat erhält einen neuen Schlüssel."},
  };
  static const std::map<std::string, std::string, std::less<>> error = {
      {"delete", "Agent konnte nicht gelöscht werden."},
      {"delete_legal_hold", "Agent kann nicht gelöscht werden: Datenbanken unter Legal Hold."},
      {"detail", "Agent-Details konnten nicht geladen werden."},
      {"rename", "Anzeigename konnte nicht gespeichert werden (max. 128 Zeichen)."},
      {"notfound", "Agent nicht gefunden."},
      {"lifecycle", "Agent-Aktion fehlgeschlagen."},
      {"channel", "Rollout-Kanal konnte nicht gesetzt werden."},
      {"promote", "Fleet-Upgrade-Ziel konnte nicht gesetzt werden."},
      {"clear-halt", "Rollout-Stopp konnte nicht aufgehoben werden."},
      {"key_reset", "Agent-Schlüssel konnte nicht zurückgesetzt werden."},
  };
  std::string ok, bad;
  if (auto it = success.find(query.get("success")); it != success.end()) ok = it->second;
  // Runs after the success lookup so that a deletion replaces its text: success=paused&deleted=1
  // reports the deletion.
  if (query.get("deleted") == "1") ok = "Agent-Datensatz wurde gelöscht.";
  if (auto it = error.find(query.get("error")); it != error.end()) bad = it->second;
  return {ok, bad};
}

// Unlike the list page, a non-empty error that is not in the table still gives a general text
// here. An unknown success key stays silent.
std::pair<std::string, std::string> agentDetailFeedback(std::string_view success, std::string_view error) {
  // The transparent std::less<> lets find take the string_view argument; with the default
  // comparator these lookups would not compile.
  static const std::map<std::string, std::string, std::less<>> okTexts = {
      {"active", "Agent wurde reaktiviert."},
      {"paused", "Agent wurde pausiert."},
      {"decommissioned", "Agent wurde stillgelegt."},
      {"renamed", "Anzeigename wurde gespeichert."},
      {"config_saved", "Konfiguration gespeichert."},
      {"channel", "Rollout-Kanal wurde gespeichert."},
      {"key_reset", "Agent-Schlüssel wurde zurückgesetzt. Der nächste Heartbeat erhält einen neuen Schlüssel."},
  };
  static const std::map<std::string, std::string, std::less<>> errorTexts = {
      {"notfound", "Agent nicht gefunden."},
      {"config_save", "Konfiguration konnte nicht gespeichert werden."},
      {"config_cores", "Ungültiger Wert für Kerne."},
      {"config_parallel", "Ungültiger Wert für parallele Jobs."},
      {"config_complevel", "Ungültiger Wert für Kompressionsstufe."},
      {"rename", "Anzeigename konnte nicht gespeichert werden (max. 128 Zeichen)."},
      {"lifecycle", "Agent-Aktion fehlgeschlagen."},
      {"channel", "Rollout-Kanal konnte nicht gesetzt werden."},
      {"key_reset", "Agent-Schlüssel konnte nicht zurückgesetzt werden."},
  };
  std::string ok, bad;
  if (auto it = okTexts.find(success); it != okTexts.end()) ok = it->second;
  if (!error.empty()) {
    auto it = errorTexts.find(error);
    bad = it != errorTexts.end() ? it->second : "Ein Fehler ist aufgetreten.";
  }
  return {ok, bad};
}

// Counts the canary agents that do not run the most common canary version, and names that version.
// Rows of other channels or without a version take no part. With 1.2.0 twice and 1.3.0 once,
// taking is 3 and the reference count 2, so the result is 1 and "1.2.0".
std::pair<int64_t, std::string> agentVersionDrift(const std::vector<agentDriftInput>& rows) {
  std::map<std::string, int64_t> perVersion;
  int64_t taking = 0;
  for (const agentDriftInput& r : rows) {
    if (r.UpgradeChannel != "canary" || r.Version.empty()) continue;
    ++perVersion[r.Version];
    ++taking;
  }
  // Also covers the empty map, so begin() below points at a real entry.
  if (perVersion.size() < 2) return {0, ""};
  // The map is in byte order, so the last of equal counts is the greatest.
  auto reference = perVersion.begin();
  for (auto it = perVersion.begin(); it != perVersion.end(); ++it) {
    // The >= is what moves a tie on to the later key; with > the first one would stay.
    if (it->second >= reference->second) reference = it;
  }
  return {taking - reference->second, reference->first};
}

// Builds a text with one fact per line. The UUID line is unconditional, and empty values drop
// their line together with the label.
std::string agentDetailLine(std::string_view id, std::string_view machineIDShort, std::string_view version,
                            std::string_view configHash, std::string_view hostname, std::string_view displayName) {
  std::string out = "UUID: " + std::string(id);
  auto line = [&out](std::string_view label, std::string_view value) {
    out += "\n";
    out += label;
    out += value;
  };
  if (!machineIDShort.empty()) line("Machine-ID: ", machineIDShort);
  if (!version.empty()) line("Version: ", version);
  if (!configHash.empty()) line("Konfig-Hash: ", configHash);
  // The hostname appears only beside a display name; without one it is left out even when it is
  // known.
  if (!displayName.empty() && !hostname.empty()) line("Hostname: ", hostname);
  return out;
}

// Gives scheme and host without a trailing slash, so that a path starting with a slash can be
// appended. A configured PublicURL wins over whatever the request says.
std::string agentBaseURL(const config::Config& cfg, const http::Request& r) {
  if (!cfg.PublicURL.empty()) {
    std::string_view u = cfg.PublicURL;
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    return std::string(u);
  }
  std::string scheme = "https";
  // Plain http needs all three conditions: InsecureCookies set, no TLS on the connection, and no
  // forwarded protocol of exactly "https". The comparison is case-sensitive, so "HTTPS" does not
  // count.
  if (cfg.InsecureCookies && !r.tls() && r.header("X-Forwarded-Proto") != "https") scheme = "http";
  return scheme + "://" + r.host();
}

// Sends the browser back to the detail page if it came from there, otherwise to the list. The
// Referer only chooses between two targets built here; its host and query never enter the result.
// The query argument is appended as it stands, so it must already be encoded.
std::string agentRedirectTarget(const http::Request& r, std::string_view agentID, std::string_view query) {
  const std::string detail = "/admin/agents/" + std::string(agentID);
  // A URI reference may also be relative, so "/admin/agents/a1/" parses too. A header that does
  // not parse leads to the list.
  auto ref = boost::urls::parse_uri_reference(r.header("Referer"));
  if (ref) {
    // Below the page itself only: the page of "a1" is no page of "a10".
    const std::string path = ref->path();
    if (path == detail || path.starts_with(detail + "/")) return detail + "?" + std::string(query);
  }
  return "/admin/agents?" + std::string(query);
}

// Reads a form field as a decimal number. An empty field means 0, while nullopt means the text is
// not a number or does not fit.
std::optional<int64_t> agentConfigInt(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Without this check from_chars would take a second minus itself, and "+-5" would pass as -5.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Both checks are needed: "0x10" parses as 0 without an error but stops at the x, and too many
  // digits set ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace pellomar::api
