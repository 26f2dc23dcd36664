// auditPDF: the console's report writer. It builds an uncompressed PDF 1.4
// in memory with the three standard Type 1 fonts (Helvetica, its bold face
// and Courier) in WinAnsi encoding and, when the branding has a usable
// logo, that logo as one JPEG image. The audit export, the compliance
// report and the drill and restore proofs share its page design: every
// page carries a header (brand, badge, title, tenant id and generation
// time) and a footer (attribution, generation time, page numbers, support
// contact and a disclaimer).
//
// Callers add sections, tables, key/value lists and empty-state boxes in
// reading order; an item that would reach below the bottom limit starts a
// new page. bytes() then gives the document. The writer never fails: text
// the fonts cannot show becomes "?", overlong cells, keys, values and
// brand lines are cut with "...", and a logo that cannot be used is left
// out without a word.
//
// A writer belongs to the one request that builds it; writers share
// nothing. The free functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/report/logo.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::api {

using base::TimePoint;

struct auditPDFPage {
  std::string stream;  // the page's content stream, one operation a line
  bool footerDrawn = false;
};

struct auditPDFColumn {
  std::string Title;
  double Width = 0;
};

// The characters outside Latin-1 that the fonts can show, with their
// WinAnsi bytes.
struct pdfWinAnsiExtra {
  char32_t CodePoint;
  unsigned char Byte;
};
extern const pdfWinAnsiExtra pdfWinAnsiExtras[9];

class auditPDF {
 public:
  // One row of a key/value list.
  using pair = std::pair<std::string, std::string>;

  void section(std::string_view title);
  void table(const std::vector<auditPDFColumn>& columns, const std::vector<std::vector<std::string>>& rows);
  void keyValue(const std::vector<pair>& pairs, double keyWidth);
  void emptyState(std::string_view text);
  // One line of muted text across the page, cut with "..." where it does
  // not fit.
  void note(std::string_view text);
  void addPage();
  void drawHeader();
  // Onto `page` (1-based number `number` of `count`), at most once per page.
  void drawFooter(int number, int count, auditPDFPage& page);
  void drawTableHeader(const std::vector<auditPDFColumn>& columns);

  // Content-stream primitives on the current page.
  void text(std::string_view font, std::string_view text, double x, double y, double size, double r, double g,
            double b);
  void fillRect(double x, double y, double w, double h, double r, double g, double b);
  void strokeRect(double x, double y, double w, double h, double r, double g, double b);
  void strokeLine(double x1, double y1, double x2, double y2, double r, double g, double b);

  // The finished document. Foots every page not yet footed first, so a
  // second call gives the same footers.
  std::string bytes();

  std::string locale;  // "en": the English disclaimer; else the German one
  TimePoint generatedAt{};
  std::string tenantID, brandName, instanceLabel, supportContact;
  std::string logo;  // a JPEG; empty without a usable logo
  double logoW = 0, logoH = 0;
  jpegFrame logoFrame;
  std::string headerBadge, headerTitle, headerSubtitle, footerAttribution;
  double pageW = 595, pageH = 842;
  std::vector<auditPDFPage> pages;
  size_t page = 0;  // index of the current page in `pages`
  double y = 0;     // the cursor, from the bottom edge

 private:
  // Where the primitives draw: the current page, or the page being footed.
  auditPDFPage* target_ = nullptr;
  auditPDFPage& out() { return target_ ? *target_ : pages[page]; }
};

// A writer with its first page begun. From the branding it takes the
// organisation name, the logo, the instance label and the support contact.
auditPDF newReportPDFSized(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                           std::string_view badge, double pageW, double pageH,
                           const authifadapter::brandingConfig& branding, std::string_view title,
                           std::string_view subtitle, std::string_view attribution);
// A4 landscape (842 x 595).
auditPDF newReportPDFLandscape(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                               std::string_view badge, const authifadapter::brandingConfig& branding,
                               std::string_view title, std::string_view subtitle, std::string_view attribution);
// The audit export: A4 portrait, badge "AUDIT EXPORT".
auditPDF newAuditPDF(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                     const authifadapter::brandingConfig& branding);

// White space collapsed to single blanks (Unicode white space, no-break
// space included), then each character as its WinAnsi byte: printable
// ASCII and U+00A0..U+00FF as themselves, pdfWinAnsiExtras as listed,
// everything else (invalid UTF-8 byte by byte) as "?".
std::string safePDFText(std::string_view s);
// White space collapsed; with n > 3, a text of more than n characters
// becomes its first n - 3, trimmed, and "...".
std::string truncatePDFText(std::string_view s, int n);
// Backslash, "(" and ")" escaped for a PDF string.
std::string pdfEscape(std::string_view s);
// "2026-12-16 14:05 UTC"; formatPDFTableTime without " UTC".
std::string formatPDFTime(TimePoint t);
std::string formatPDFTableTime(TimePoint t);

}  // namespace pellomar::api
