// The console's page templates: the tree web/templates/*.html compiled into
// the program, parsed once per interface language at start-up.
//
//   PLM_ASSIGN_OR_RETURN(tmpl::Set de, ParseTemplatesForLocale("de"));
//   std::string page;
//   PLM_TRY(de.execute(page, "jobs.html", data));
//
// Each page file defines one template named like the file ("jobs.html");
// partials.html holds the shell's shared blocks (app-head, app-shell-top,
// app-sidebar, app-topbar, page-header, app-shell-bottom, status-pill,
// run-spinner-svg, empty-state, toast, form-row, failure-row, event-row).
//
// The functions every template may call, in the order they are installed:
// dict, barHeight, dbBarHeight, formatChartDate, formatDateTime, pitrJobTone,
// formatBytes, formatDuration, diskPct, pct, ring, donut, sparkX, inc, dec,
// t, qrDataURI, formatDecimal, walRing, walRingSVG (format.hpp, widgets.hpp,
// translate.hpp, internal/pitr/wal_ring.hpp over coverage_value.hpp). t,
// formatChartDate, formatDateTime, formatBytes, formatDecimal, walRing and
// walRingSVG are bound to the set's locale; the others behave the same in
// both sets.
//
// A parsed set is read-only and shared by all requests without locking.
#pragma once

#include <span>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/embed/embed.hpp"
#include "internal/platform/template/funcs.hpp"
#include "internal/platform/template/template.hpp"

namespace pellomar::web {

namespace tmpl = platform::tmpl;

// The compiled-in tree; its files are named "templates/<file>.html".
const platform::embed::FS& TemplatesFS();

// The template functions with the locale-bound ones bound to `locale`.
tmpl::FuncMap TemplateFuncs(std::string_view locale);

// A new set with TemplateFuncs(locale) and every file of templates/*.html.
// Errors: "web: parse templates: " followed by the parser's message.
Result<tmpl::Set> ParseTemplatesForLocale(std::string_view locale);
// The same over another tree (tests).
Result<tmpl::Set> ParseTemplates(std::string_view locale, const platform::embed::FS& fs);

// dict's rule, for callers that build the same maps in code: key/value pairs
// in order; a pair whose key is no text is skipped, an odd last value is
// dropped.
tmpl::Value dict(std::span<const tmpl::Value> args);

}  // namespace pellomar::web
