#include "internal/restorecompat/compat.hpp"

#include <algorithm>
#include <cstdint>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::restorecompat {

namespace {

std::string lowerTrimmed(std::string_view s) {
  return platform::text::ascii_lower(platform::text::trim_ascii_space(s));
}

Issue issue(std::string_view code, std::string_view severity, std::string message) {
  return Issue{std::string(code), std::string(severity), std::move(message)};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the server's version begins in a recorded version text. Agents
// record a bare server version, the native engine's text (the server's
// version() after "db="), or the first line of the dump tool's --version.
// In a tool's line the first number is mostly the client's own: MariaDB's
// and MySQL 5.x's clients name the server after "Distrib" ("mysqldump  Ver
// 10.13 Distrib 5.7.44, ..."), MariaDB 11's after "from" ("mariadb-dump
// from 11.4.2-MariaDB, client 10.19 ..."), and only MySQL 8 and later print
// the server's release after "Ver" ("mysqldump  Ver 8.0.36 for Linux ...").
// Empty when the text names no version.
std::string_view serverVersionText(std::string_view recorded) {
  const std::string_view text = platform::text::trim_ascii_space(recorded);
  if (text.empty() || isDigit(text.front())) return text;
  const std::vector<std::string_view> w = platform::text::split_ascii_space(text);
  const auto after = [&](std::string_view marker) -> std::string_view {
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (platform::text::ascii_lower(w[i]) == marker && isDigit(w[i + 1].front())) return w[i + 1];
    }
    return {};
  };
  for (std::string_view word : w) {
    if (word.starts_with("db=")) return text.substr(static_cast<size_t>(word.data() - text.data()) + 3);
  }
  for (std::string_view marker : {"distrib", "from", "ver"}) {
    if (std::string_view v = after(marker); !v.empty()) return v;
  }
  return {};
}

}  // namespace

std::string Version::String() const {
  if (Patch != 0) return base::strf("%d.%d.%d", Major, Minor, Patch);
  return base::strf("%d.%d", Major, Minor);
}

std::string Result::Message() const {
  std::string out;
  for (const Issue& i : Issues) {
    if (!out.empty()) out += " | ";
    out += i.Message;
  }
  return out;
}

parsedVersion ParseVersion(std::string_view versionText) {
  const std::string_view text = serverVersionText(versionText);
  int parts[3] = {0, 0, 0};
  size_t dots = 0;
  bool digit = false;
  int64_t current = 0;
  for (char c : text) {
    if (isDigit(c)) {
      digit = true;
      // A number beyond int's range is no version any server reports; keep
      // it bounded instead of overflowing.
      current = std::min<int64_t>(current * 10 + (c - '0'), 1'000'000'000);
    } else if (c == '.') {
      if (dots < 3) parts[dots] = static_cast<int>(current);
      ++dots;
      current = 0;
    } else {
      break;
    }
  }
  if (dots < 3) parts[dots] = static_cast<int>(current);
  if (!digit) return {};
  return {Version{parts[0], parts[1], parts[2]}, true};
}

std::string DetectEngine(std::string_view name, std::string_view tool, std::string_view versionText) {
  if (lowerTrimmed(versionText).find("mariadb") != std::string::npos) return "mariadb";
  const std::string t = lowerTrimmed(tool);
  const std::string n = lowerTrimmed(name);
  const bool known = n == "mysql" || n == "mariadb" || n == "postgresql";
  if (t == "pg_dump") return "postgresql";
  if (t == "mysqldump") return "mysql";
  if (t == "mariadb-dump") return "mariadb";
  // The agent's own engine ("native-library") dumps every kind of server:
  // what it dumped is the inventory's engine.
  return known ? n : "";
}

Result Preflight(std::string_view s, const Version& sv, std::string_view t, const Version& tv) {
  Result r;
  if (s == "postgresql" || t == "postgresql") return r;
  if (s == "mariadb" && t == "mysql") {
    r.Issues.push_back(issue("mariadb_to_mysql", kBlock,
                             "MariaDB-Backup kann nicht in MySQL wiederhergestellt werden: MariaDB-spezifische "
                             "Kollationen (z. B. utf8mb3_uca1400_ai_ci) und Storage-Engines (Aria) sind MySQL "
                             "unbekannt (gemessen: ERROR 1273 Unknown collation)."));
  } else if (s == "mysql" && t == "mariadb") {
    r.Issues.push_back(issue("mysql_to_mariadb", kWarn,
                             "MySQL-Backup in MariaDB wiederherstellen: MySQL-8.0-spezifische Kollationen "
                             "(utf8mb4_0900_ai_ci) und System-Tabellen werden von MariaDB nicht vollständig "
                             "unterstützt — Ergebnis manuell prüfen."));
  }
  if (s == t && !s.empty() && sv.known() && tv.known()) {
    if (s == "mysql") {
      if (tv.Major < sv.Major) {
        r.Issues.push_back(issue("mysql_downgrade", kBlock,
                                 "MySQL-Downgrade (Quelle " + sv.String() + " -> Ziel " + tv.String() +
                                     ") wird nicht unterstützt: utf8mb4_0900_ai_ci (8.0-Default) existiert in 5.7 "
                                     "nicht (gemessen: ERROR 1273 Unknown collation 'utf8mb4_0900_ai_ci')."));
      } else if (sv.Major == 5 && tv.Major >= 8) {
        r.Issues.push_back(issue("mysql57_utf8mb3", kWarn,
                                 "MySQL 5.7-Backup nach 8.x: CHARSET=utf8 (utf8mb3) ist in 8.0+ deprecated und in "
                                 "9.0 entfernt — Kollation vor der Migration auf utf8mb4 umstellen."));
        if (tv.Minor >= 4 || tv.Major >= 9) {
          r.Issues.push_back(issue("mysql57_auth_plugin", kBlock,
                                   "MySQL 5.7-Backup nach " + tv.String() +
                                       ": mysql_native_password ist in 8.4 deaktiviert/entfernt — Wiederherstellung "
                                       "von Nutzerkonten (mysql.user) schlägt fehl oder überschreibt das Zielschema "
                                       "still."));
        }
      }
    } else if (s == "mariadb" && tv.Major < sv.Major) {
      r.Issues.push_back(issue("mariadb_downgrade", kWarn,
                               "MariaDB-Downgrade (Quelle " + sv.String() + " -> Ziel " + tv.String() +
                                   "): neuere Kollationen/Funktionen können im Ziel fehlen — Ergebnis manuell "
                                   "prüfen."));
    }
  }
  std::stable_sort(r.Issues.begin(), r.Issues.end(), [](const Issue& a, const Issue& b) {
    const bool ab = a.Severity == kBlock, bb = b.Severity == kBlock;
    if (ab != bb) return ab;
    return a.Code < b.Code;
  });
  r.Blocked = std::any_of(r.Issues.begin(), r.Issues.end(), [](const Issue& i) { return i.Severity == kBlock; });
  return r;
}

}  // namespace pellomar::restorecompat
