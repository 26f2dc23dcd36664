// The translation table's invariants and T's lookup and formatting rules.
#include "web/translate.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "web/translate_table.hpp"

namespace pellomar::web {
namespace {

std::vector<std::string> placeholders(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '%') continue;
    out.emplace_back(s.substr(i, 2));
    ++i;
  }
  return out;
}

TEST(TranslationTable, RowsAreUniqueCompleteAndKeepTheirPlaceholders) {
  const auto& rows = detail::kTranslationTable;
  std::set<std::string_view> keys;
  std::set<std::string_view> identical;
  for (const auto& row : rows) {
    EXPECT_TRUE(keys.insert(row.german).second) << "duplicate key: " << row.german;
    EXPECT_FALSE(row.german.empty());
    EXPECT_FALSE(row.english.empty()) << row.german;
    // Same verbs in the same order, and nothing but %s and %d.
    EXPECT_EQ(placeholders(row.german), placeholders(row.english)) << row.german;
    for (const auto& p : placeholders(row.german)) EXPECT_TRUE(p == "%s" || p == "%d") << row.german;
    if (row.german == row.english) identical.insert(row.german);
    // Every row is reachable through T.
    EXPECT_EQ(T("en", row.german), row.english);
  }
  // Rows that read the same in both languages are named here, so that a
  // row left untranslated by mistake shows.
  const std::set<std::string_view> same = {
      "Cockpit",      "Agents",   "KMS",           "Jobs",      "Audit",         "Compliance", "Branding",
      "System",       "Support",  "Staging",       "Test",      "Demo",          "Details",    "Agent",
      "Export",       "Status",   "online",        "claimed",   "running",       "uploading",  "Drill",
      "PITR",         "OK",       "n/a",           "Name",      "Position",      "UTC",        "SHA256",
      "S3 / MinIO",   "Endpoint", "Bucket",        "Region",    "Backup",        "Backup-Now", "MySQL-PITR",
      "Normal",       "Pause",    "Administrator", "Provider",  "Agent offline", "Agent v%s",  "Engine",
      "Quota",        "Backups",  "Version",       "Discovery", "%d online",     "%d offline", "Fingerprint",
      "Fingerprint:", "Trend",    "SLA",           "Operator",  "Auditor",       "Agent:",     "Filter"};
  EXPECT_EQ(identical, same);
  // Keys that end in a blank keep it: the handlers append the cause.
  EXPECT_TRUE(hasTranslation("S3-Vorprüfung fehlgeschlagen: "));
  EXPECT_TRUE(hasTranslation("WAL-Lücke zwischen Basebackup und Zielzeit: "));
  EXPECT_FALSE(hasTranslation("S3-Vorprüfung fehlgeschlagen:"));
}

TEST(Translate, LocaleAndLookup) {
  struct Case {
    std::string_view locale, text, want;
  };
  const Case cases[] = {
      {"en", "Betrieb", "Operations"},
      {"de", "Betrieb", "Betrieb"},
      {"EN", "Betrieb", "Betrieb"},
      {"fr", "Betrieb", "Betrieb"},
      {"", "Betrieb", "Betrieb"},
      {"en ", "Betrieb", "Betrieb"},
      {"en", "Ein Satz ohne Zeile", "Ein Satz ohne Zeile"},  // no row: stays German
      {"en", "Zweiter Faktor", "Second factor"},
      {"en", "Abmelden", "Sign out"},
      {"en", "Über & Support", "About & Support"},
      {"en", "Job „%s“ für %s wirklich abbrechen?", "Really cancel job “%s” for %s?"},
      {"en", "100 % sicher", "100 % sicher"},  // no arguments: never formatted
      {"en", "vor %d Minuten", "%d minutes ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(T(c.locale, c.text), c.want) << c.locale << " " << c.text;
}

TEST(Translate, FormatsWithArguments) {
  EXPECT_EQ(T("en", "Seite %d (%d von %d)", 2, 41, 120), "Page 2 (41 of 120)");
  EXPECT_EQ(T("de", "Seite %d (%d von %d)", 2, 41, 120), "Seite 2 (41 von 120)");
  EXPECT_EQ(T("de", "%d Versuche", 3), "3 Versuche");
  EXPECT_EQ(T("en", "%d Versuche", 3), "3 attempts");
  EXPECT_EQ(T("en", "Bulk-Aktion %s: %s angewendet, %s eingereiht, %s übersprungen, %s fehlgeschlagen.", "pause", "3",
              "1", "0", "2"),
            "Bulk action pause: 3 applied, 1 deferred, 0 skipped, 2 failed.");
  // An argument is data, never a format.
  EXPECT_EQ(T("de", "seit %s", "%d%n%s%x"), "seit %d%n%s%x");
  // Mismatched arguments are marked, not fatal.
  const std::string missing = T("en", "Seite %d (%d von %d)", 2);
  EXPECT_EQ(missing.rfind("Page 2 (", 0), 0u) << missing;
  EXPECT_NE(missing.find("MISSING"), std::string::npos) << missing;
  const std::string extra = T("de", "Abmelden", 7);
  EXPECT_EQ(extra.rfind("Abmelden", 0), 0u) << extra;
  EXPECT_NE(extra.find("EXTRA"), std::string::npos) << extra;
}

}  // namespace
}  // namespace pellomar::web
