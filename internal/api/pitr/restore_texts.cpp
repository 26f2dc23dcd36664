// The words and statuses of the restore request's failures, for both
// engines: one table from the use case's sentinels to the PITR page's text
// (translated) and the token API's (German as written).
#include "internal/api/core/status.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/text/time.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

namespace {

namespace pr = pitrrequest;
using platform::base::strf;

// How a refusal's own words join the table's.
enum class joined {
  None,
  Append,    // the text, then the first missing file or transaction
  Replace,   // the archive's reason instead of the text, where it gives one
  Window,    // the text with the window's ends for its two %s
  Verbatim,  // the text as written on the page too
};

struct restoreText {
  const Sentinel* err;
  std::optional<pr::Engine> engine;  // none: both
  std::string_view session, token;   // token "": as the session's
  joined with = joined::None;
};

constexpr pr::Engine kPG = pr::Engine::PostgreSQL;
constexpr pr::Engine kMySQL = pr::Engine::MySQL;

constexpr restoreText kRestoreTexts[] = {
    {&pr::ErrTargetMissing, {}, "Zielzeit fehlt.", "target_time fehlt."},
    {&pr::ErrTargetInvalid,
     {},
     "Zielzeit muss RFC3339 mit Zeitzone sein (z. B. 2026-09-23T14:30:00Z).",
     "target_time muss RFC3339 mit Zeitzone sein."},
    {&pr::ErrConfirmMismatch,
     {},
     "Bestätigung fehlt oder falsch — bitte exakten Datenbanknamen eingeben.",
     "Bestätigung fehlt oder falsch — exakten Datenbanknamen in confirm_database_name eingeben."},
    {&pr::ErrEngineUnsupported, {}, "PITR-Restore unterstützt diese Engine nicht.", ""},
    {&pr::ErrWindowFailed, {}, "Wiederherstellungsfenster konnte nicht berechnet werden.", ""},
    {&pr::ErrNoWindow, {}, "Kein gültiges Wiederherstellungsfenster verfügbar.", "", joined::Replace},
    {&pr::ErrOutsideWindow,
     {},
     "Zielzeit liegt außerhalb des Wiederherstellungsfensters (%s bis %s).",
     "",
     joined::Window},
    {&pr::ErrNoArchive, {}, "Keine Binlog-Segmente für diese Datenbank vorhanden.", ""},
    {&pr::ErrArchiveListFailed, kPG, "WAL-Segmentliste konnte nicht geladen werden.", ""},
    {&pr::ErrArchiveListFailed, kMySQL, "Binlog-Segmentliste konnte nicht geladen werden.", ""},
    {&pr::ErrFileLookupFailed, kPG, "WAL-Segment-Suche fehlgeschlagen.", ""},
    {&pr::ErrFileLookupFailed, kMySQL, "Binlog-Segment-Suche fehlgeschlagen.", ""},
    {&pr::ErrNoCoveringFile, kPG, "Kein WAL-Segment deckt die gewählte Zielzeit.", ""},
    {&pr::ErrNoCoveringFile, kMySQL, "Kein Binlog-Segment deckt die gewählte Zielzeit.", ""},
    {&pr::ErrNoBasebackup, {}, "Kein Basebackup vor der Zielzeit vorhanden.", ""},
    {&pr::ErrBasebackupLookupFailed, {}, "Basebackup-Suche fehlgeschlagen.", ""},
    {&pr::ErrBasebackupWithoutCoordinate, kPG,
     "Basebackup ohne LSN-Metadaten — bitte einen neuen PITR-Basebackup erstellen lassen.",
     "Basebackup ohne LSN-Metadaten."},
    {&pr::ErrBasebackupWithoutCoordinate, kMySQL,
     "Basebackup ohne GTID-Koordinate — bitte einen neuen PITR-Basebackup erstellen lassen.",
     "Basebackup ohne GTID-Koordinate."},
    {&pr::ErrBadCoordinate, {}, "Binlog-Koordinate des Basebackups konnte nicht geparst werden.", ""},
    {&pr::ErrLogGap, kPG, "WAL-Lücke zwischen Basebackup und Zielzeit: ", "", joined::Append},
    {&pr::ErrLogGap, kMySQL, "Binlog-Lücke zwischen Basebackup und Zielzeit: ", "", joined::Append},
    {&pr::ErrGTIDGap, {}, "GTID-Lücke zwischen Basebackup und Zielzeit: ", "", joined::Append},
    // The PostgreSQL page has always shown this one in German.
    {&pr::ErrRestoreActive, kPG, "Für diese Datenbank existiert bereits ein ausstehender oder laufender PITR-Restore.",
     "", joined::Verbatim},
    {&pr::ErrRestoreActive, kMySQL,
     "Für diese Datenbank existiert bereits ein ausstehender oder laufender PITR-Restore.", ""},
    {&pr::ErrJobCreateFailed, {}, "PITR-Job konnte nicht angelegt werden.", ""},
};

const restoreText& textOf(const Error& err, pr::Engine engine) {
  for (const restoreText& t : kRestoreTexts) {
    if ((!t.engine || *t.engine == engine) && is(err, *t.err)) return t;
  }
  // Anything else failed to store the job as far as the caller can tell.
  return kRestoreTexts[std::size(kRestoreTexts) - 1];
}

}  // namespace

int restoreRequestStatus(const Error& err) {
  // A target the archive cannot reach is a request that cannot be carried
  // out as it stands (422); the rest answers by the common rule.
  if (code(err) == Code::FailedPrecondition) return 422;
  return statusOf(err);
}

std::string restoreRequestText(const Error& err, pitrrequest::Engine engine, bool api, std::string_view locale) {
  const restoreText& t = textOf(err, engine);
  const std::string_view text = api && !t.token.empty() ? t.token : t.session;
  auto words = [&](std::string_view german) { return api ? std::string(german) : web::T(locale, german); };
  const pr::Refusal what = pr::refusalOf(err);
  switch (t.with) {
    case joined::None:
      break;
    case joined::Append:
      return words(text) + what.Text;
    case joined::Replace:
      // The archive's reason reaches the user as it is.
      if (!what.Text.empty()) return what.Text;
      break;
    case joined::Verbatim:
      return std::string(text);
    case joined::Window: {
      const std::string a = platform::text::format_rfc3339_nano(what.WindowStart);
      const std::string b = platform::text::format_rfc3339_nano(what.WindowEnd);
      return api ? strf(text, a, b) : web::T(locale, text, a, b);
    }
  }
  return words(text);
}

}  // namespace pellomar::api
