// The compatibility preflight of a restore into a new database: which
// MySQL and MariaDB findings stand between a dump made by one server (the
// source) and the server that is to load it (the target). Pure rules, no
// I/O: unknown engines and unreadable versions only mean fewer checks.
//
// PostgreSQL restores are never checked. An issue of severity "block"
// refuses the restore; "warn" alone lets it pass.
//
// Plain values and functions; safe to use from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellomar::restorecompat {

// The severities: "block" or "warn".
using Severity = std::string;
inline constexpr std::string_view kBlock = "block";
inline constexpr std::string_view kWarn = "warn";

struct Issue {
  std::string Code;      // a fixed snake_case identifier such as "mysql_downgrade"
  std::string Severity;  // kBlock or kWarn
  std::string Message;   // German, for the operator

  bool operator==(const Issue&) const = default;
};

// Major, minor, patch; all zero: not known.
struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;

  bool known() const { return Major != 0 || Minor != 0 || Patch != 0; }
  // "8.0.36"; "8.4" when the patch is 0.
  std::string String() const;
  bool operator==(const Version&) const = default;
};

struct Result {
  bool Blocked = false;  // some issue has severity "block"
  std::vector<Issue> Issues;

  // The messages in order, joined by " | "; empty without issues.
  std::string Message() const;
};

struct parsedVersion {
  Version version;
  bool ok = false;
};
// The server version in a backup's recorded engine version: a bare version
// is read as it stands, and in a dump tool's version line or the native
// engine's text the server's part is found first ("mysqldump  Ver 8.0.36
// for Linux ..." is 8.0.36, "mariadb-dump  Ver 10.19 Distrib
// 10.11.19-MariaDB, ..." is 10.11.19, "... db=5.7.44-log" is 5.7.44). Of the
// version the leading dotted numbers count: "8.0.36-log" is 8.0.36, "8" is
// 8.0.0, numbers past the third are dropped, an empty part is 0. ok is false
// (and the version zero) when the text names no version.
parsedVersion ParseVersion(std::string_view versionText);

// The engine a backup came from: "mariadb" when the version text names
// MariaDB; else by the dump tool (pg_dump, mysqldump, mariadb-dump; the
// agent's own "native-library" is the inventory's engine `name`); else the
// inventory's engine when it is "mysql", "mariadb" or "postgresql"; else "".
std::string DetectEngine(std::string_view name, std::string_view tool, std::string_view versionText);

// The issues of restoring a dump of `srcEngine` `src` into `dstEngine`
// `dst`, blocks first and then by code.
Result Preflight(std::string_view srcEngine, const Version& src, std::string_view dstEngine, const Version& dst);

}  // namespace pellomar::restorecompat
