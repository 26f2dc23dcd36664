// The report writer: layout, text mapping and document serialisation.
#include "internal/api/report/report_pdf.hpp"

#include <time.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "internal/authifadapter/branding_store.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace text = platform::text;

// The characters outside Latin-1 that safePDFText can show, each with its byte in the fonts'
// WinAnsi encoding. A code point that is neither here nor in the ranges tested there is printed as
// "?". The array's length is part of its type, so a new entry changes the 9 as well.
const pdfWinAnsiExtra pdfWinAnsiExtras[9] = {
    {U'\u20AC', 0x80}, {U'\u2026', 0x85}, {U'\u2018', 0x91}, {U'\u2019', 0x92}, {U'\u201C', 0x93},
    {U'\u201D', 0x94}, {U'\u2022', 0x95}, {U'\u2013', 0x96}, {U'\u2014', 0x97},
};

namespace {

// Channels run from 0 to 1, as the PDF colour operators rg and RG take them.
struct rgb {
  double r, g, b;
};
constexpr rgb kDark{0.07, 0.09, 0.15};
constexpr rgb kMuted{0.29, 0.33, 0.39};
constexpr rgb kSmall{0.40, 0.44, 0.50};
constexpr rgb kRule{0.82, 0.84, 0.86};
constexpr rgb kRowRule{0.88, 0.90, 0.92};
constexpr rgb kKVRule{0.92, 0.93, 0.95};
constexpr rgb kBoxFill{0.95, 0.96, 0.96};
constexpr rgb kStripe{0.98, 0.98, 0.99};

constexpr double kMargin = 42;
// Positions are in points from the lower left corner, so y falls as content is added. Content
// starts this far below the top, at 708 on a page 842 high.
constexpr double kTopOffset = 134;
// Blocks start a new page rather than go below this height. It has to stay above kFooterRule, or
// content would run into the footer.
constexpr double kBottom = 78;
constexpr double kFooterRule = 54;
// The width of one character of the body size, for the cut of cells, keys
// and values.
constexpr double kCharWidth = 4.7;

constexpr std::string_view kEmptyTable = "Keine Audit-Einträge in dieser Organisation.";

// printf with C's number formats, which the content stream's fixed
// decimals rely on.
[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* format, ...) {
  // Short lines are formatted on the stack. vsnprintf returns the length the whole text needs, so
  // a result of 256 or more means the buffer holds a cut text and the work is done again at the
  // right size.
  char buf[256];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  // The extra byte is for the terminating zero that vsnprintf writes; it is not appended.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  // The first pass has used up the argument list, so it must be started again before it is read a
  // second time.
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  out.append(big.data(), static_cast<size_t>(n));
}

// The text's words joined by single blanks.
std::string collapseSpace(std::string_view s) {
  std::string out;
  // A blank is written only once another word follows it, which leaves none at either end: "  a \n
  // b " becomes "a b".
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode_rune(s, i);
    // A byte that does not decode is treated as part of a word and copied as it stands.
    if (r.value != text::kRuneError && text::is_space(r.value)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out.push_back(' ');
      pendingBlank = false;
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// Column titles in capitals: Unicode upper case for every letter the fonts
// can show (the others become "?" anyway).
std::string upperText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode_rune(s, i);
    char32_t c = r.value;
    // In ASCII and Latin-1 a capital stands 0x20 below its small letter: ä is E4 and Ä is C4. F7
    // is the division sign in the middle of the letters and must not be shifted.
    if (c >= U'a' && c <= U'z') {
      c -= 0x20;
    } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
      c -= 0x20;
    } else if (c == 0xFF) {
      c = 0x178;
    } else if (c == 0xB5) {
      c = 0x39C;
    }
    if (c == r.value) {
      out.append(s.substr(i, r.size));  // unchanged, an invalid byte included
    } else {
      text::append_rune(out, c);
    }
    i += r.size;
  }
  return out;
}

// Rounds down: a column 100 points wide holds 21 characters, since 100 / 4.7 is 21.3.
int cutOf(double width) { return static_cast<int>(width / kCharWidth); }

std::string formatUTC(TimePoint t, bool suffix) {
  return platform::base::format_at_offset(t, {}, suffix ? "%Y-%m-%d %H:%M UTC" : "%Y-%m-%d %H:%M");
}

// An id of 36 characters becomes 15: the first 8, three dots and the last 4. Lengths are in bytes,
// so an id with multi-byte characters could be cut inside one.
std::string shortTenantID(const std::string& id) {
  if (id.size() <= 18) return id;
  return id.substr(0, 8) + "..." + id.substr(id.size() - 4);
}

}  // namespace

// Converts UTF-8 to one WinAnsi byte per character, the encoding bytes() declares for the fonts.
// The result is no longer UTF-8, so truncatePDFText and upperText, which decode their input, have
// to run before it. Line breaks and tabs turn into blanks, other control characters into "?".
std::string safePDFText(std::string_view s) {
  const std::string collapsed = collapseSpace(s);
  std::string out;
  out.reserve(collapsed.size());
  for (size_t i = 0; i < collapsed.size();) {
    const text::Rune r = text::decode_rune(collapsed, i);
    i += r.size;
    const char32_t c = r.value;
    // In these two ranges the WinAnsi byte equals the code point: ü, U+00FC, is the byte FC. Code
    // points 80 to 9F are left out because they are control characters, while the bytes of the
    // same value stand for other signs.
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = '?';
    for (const auto& e : pdfWinAnsiExtras) {
      if (e.CodePoint == c) mapped = static_cast<char>(e.Byte);
    }
    out.push_back(mapped);
  }
  return out;
}

// The limit n counts characters and includes the dots: with n = 10, a longer text keeps 7
// characters and gets "...". A blank left at the cut is trimmed first. For n up to 3 the text
// comes back whole, as there would be no room beside the dots.
std::string truncatePDFText(std::string_view s, int n) {
  std::string collapsed = collapseSpace(s);
  if (n <= 3 || text::utf8_length(collapsed) <= static_cast<size_t>(n)) return collapsed;
  return std::string(text::trim_space(text::utf8_truncate_runes(collapsed, static_cast<size_t>(n - 3)))) + "...";
}

// Parentheses delimit a PDF string and the backslash starts an escape, so "(a)" has to be written
// as "\(a\)". An unpaired parenthesis would otherwise shift the end of the string and spoil the
// rest of the page's stream.
std::string pdfEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '(' || c == ')') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string formatPDFTime(TimePoint t) { return formatUTC(t, true); }
std::string formatPDFTableTime(TimePoint t) { return formatUTC(t, false); }

// A logo cannot make this fail: whatever is refused leaves p.logo empty, and both drawHeader() and
// bytes() decide by that whether there is an image.
auditPDF newReportPDFSized(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                           std::string_view badge, double pageW, double pageH,
                           const authifadapter::brandingConfig& branding, std::string_view title,
                           std::string_view subtitle, std::string_view attribution) {
  auditPDF p;
  p.locale = locale;
  p.generatedAt = generatedAt;
  p.tenantID = tenantID;
  p.brandName = branding.OrgName;
  p.instanceLabel = branding.InstanceLabel;
  p.supportContact = branding.SupportContact;
  p.headerBadge = badge;
  p.headerTitle = title;
  p.headerSubtitle = subtitle;
  p.footerAttribution = attribution;
  p.pageW = pageW;
  p.pageH = pageH;
  // The stored report form when there is one; a logo saved before it
  // existed is converted here, as a caller without reportBranding would.
  Result<jpegLogo> logo = Error("no logo");
  // A report form that is set but empty keeps the initial error, so the upload is not tried.
  if (branding.ReportLogo) {
    if (!branding.ReportLogo->empty()) logo = logoAsJPEG(*branding.ReportLogo);
  } else if (!branding.Logo.empty()) {
    logo = reportLogo(branding.Logo);
  }
  if (logo.ok()) {
    // The frame is read again because jpegLogo carries only the size, while the image object also
    // needs the component count and the Adobe flag.
    auto frame = jpegDimensions(logo->JPEG);
    // The image's colour space comes from the frame; a component count
    // that has none would give a page viewers refuse to draw.
    const bool drawable = frame.ok() && (frame->Components == 1 || frame->Components == 3 || frame->Components == 4);
    if (drawable && logo->Width > 0 && logo->Height > 0) {
      // Fits the logo to 24 points high and then, if needed, to 120 wide. 200 x 50 gets the scale
      // 0.48 and is 96 x 24; 480 x 12 would be 960 wide at scale 2, so it gets 0.25 and is 120 x
      // 3. The check above keeps both divisors from being 0.
      double scale = 24.0 / logo->Height;
      if (scale * logo->Width > 120) scale = 120.0 / logo->Width;
      p.logo = std::move(logo->JPEG);
      p.logoW = logo->Width * scale;
      p.logoH = logo->Height * scale;
      p.logoFrame = *frame;
    }
  }
  // Must stay last: addPage() draws the header at once from the fields set above, and a value set
  // later would be missing from the first page.
  p.addPage();
  return p;
}

// A4 on its side; newAuditPDF uses the same two measures upright.
auditPDF newReportPDFLandscape(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                               std::string_view badge, const authifadapter::brandingConfig& branding,
                               std::string_view title, std::string_view subtitle, std::string_view attribution) {
  return newReportPDFSized(generatedAt, tenantID, locale, badge, 842, 595, branding, title, subtitle, attribution);
}

auditPDF newAuditPDF(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                     const authifadapter::brandingConfig& branding) {
  return newReportPDFSized(generatedAt, tenantID, locale, "AUDIT EXPORT", 595, 842, branding, "Audit-Protokoll",
                           "Vollständiges Audit-Protokoll der Organisation", "Pellomar Viredevuru audit export");
}

// Places the text with its baseline starting at (x, y). The caller passes plain UTF-8, since
// mapping and escaping happen here; text that was already escaped would show its backslashes.
void auditPDF::text(std::string_view font, std::string_view s, double x, double y, double size, double r, double g,
                    double b) {
  // The mapping turns a zero byte into "?", so the %s below cannot stop early.
  const std::string escaped = pdfEscape(safePDFText(s));
  appendf(out().stream, "%.3f %.3f %.3f rg BT /%.*s %.1f Tf %.1f %.1f Td (%s) Tj ET\n", r, g, b,
          static_cast<int>(font.size()), font.data(), size, x, y, escaped.c_str());
}

// The point (x, y) is the lower left corner. Filling uses the colour set by rg, lines the one set
// by RG. Both stay in force for the rest of the page, which is why each drawing call sets its own
// colour.
void auditPDF::fillRect(double x, double y, double w, double h, double r, double g, double b) {
  appendf(out().stream, "%.3f %.3f %.3f rg %.1f %.1f %.1f %.1f re f\n", r, g, b, x, y, w, h);
}

void auditPDF::strokeRect(double x, double y, double w, double h, double r, double g, double b) {
  appendf(out().stream, "%.3f %.3f %.3f RG %.1f %.1f %.1f %.1f re S\n", r, g, b, x, y, w, h);
}

void auditPDF::strokeLine(double x1, double y1, double x2, double y2, double r, double g, double b) {
  appendf(out().stream, "%.3f %.3f %.3f RG %.1f %.1f m %.1f %.1f l S\n", r, g, b, x1, y1, x2, y2);
}

// The current page is kept as an index because growing the vector may move its elements. The index
// has to be set before drawHeader() draws, and y is reset afterwards, so callers must work out
// their positions after a page break and not before it.
void auditPDF::addPage() {
  pages.emplace_back();
  page = pages.size() - 1;
  drawHeader();
  y = pageH - kTopOffset;
}

void auditPDF::drawHeader() {
  const double H = pageH, W = pageW;
  strokeLine(kMargin, H - 50, W - kMargin, H - 50, kRule.r, kRule.g, kRule.b);
  double brandX = kMargin;
  if (!logo.empty()) {
    // An image fills a unit square, so the first and fourth numbers of the matrix are its size in
    // points. q and Q confine the matrix to the image; without them it would also scale and shift
    // the rest of the page.
    appendf(out().stream, "q %.2f 0 0 %.2f %.2f %.2f cm /Im1 Do Q\n", logoW, logoH, kMargin, H - 42);
    brandX = kMargin + logoW + 8;
  }
  const std::string brand = brandName.empty() ? "PELLOMAR VIREDEVURU" : brandName;
  text("F2", truncatePDFText(brand, 40), brandX, H - 28, 9, kDark.r, kDark.g, kDark.b);
  if (!instanceLabel.empty()) {
    text("F1", truncatePDFText(instanceLabel, 30), brandX, H - 39, 7.5, kMuted.r, kMuted.g, kMuted.b);
  }
  text("F1", headerBadge, W - 171, H - 28, 8.5, kMuted.r, kMuted.g, kMuted.b);
  text("F2", headerTitle, kMargin, H - 74, 18, kDark.r, kDark.g, kDark.b);
  text("F1", headerSubtitle, kMargin, H - 90, 9.5, kMuted.r, kMuted.g, kMuted.b);
  text("F1", "Tenant ID", kMargin, H - 108, 8.5, kMuted.r, kMuted.g, kMuted.b);
  text("F3", shortTenantID(tenantID), 98, H - 108, 8.5, kDark.r, kDark.g, kDark.b);
  text("F1", "Generated", W - 251, H - 108, 8.5, kMuted.r, kMuted.g, kMuted.b);
  text("F3", formatPDFTime(generatedAt), W - 181, H - 108, 8.5, kDark.r, kDark.g, kDark.b);
}

void auditPDF::drawFooter(int number, int count, auditPDFPage& pg) {
  // Lets bytes() run more than once without drawing a second footer. The page count is the one
  // from the first run, so all content has to be added before bytes() is called.
  if (pg.footerDrawn) return;
  pg.footerDrawn = true;
  // Sends the drawing below to pg, which need not be the current page. It is set back to nullptr
  // at the end so that drawing returns to the current page.
  target_ = &pg;
  const double W = pageW;
  strokeLine(kMargin, kFooterRule, W - kMargin, kFooterRule, kRule.r, kRule.g, kRule.b);
  text("F1", footerAttribution, kMargin, 38, 8, kMuted.r, kMuted.g, kMuted.b);
  text("F1", "Generated " + formatPDFTime(generatedAt), 222, 38, 8, kMuted.r, kMuted.g, kMuted.b);
  std::string pageOf;
  appendf(pageOf, "Page %d of %d", number, count);
  text("F1", pageOf, W - 103, 38, 8, kMuted.r, kMuted.g, kMuted.b);
  if (!supportContact.empty()) {
    text("F1", "Support: " + truncatePDFText(supportContact, 50), kMargin, 26, 7, kSmall.r, kSmall.g, kSmall.b);
  }
  // Only the exact locale "en" gets the English text; an empty locale or "en-GB" gets the German
  // one.
  const std::string_view disclaimer =
      locale == "en" ? "Evidence of restore/drill checks performed — not a certificate, not legal advice."
                     : "Nachweis über durchgeführte Restore-/Drill-Prüfungen — kein Zertifikat, keine Rechtsberatung.";
  text("F1", disclaimer, kMargin, 20, 7, kSmall.r, kSmall.g, kSmall.b);
  target_ = nullptr;
}

void auditPDF::section(std::string_view title) {
  // The check comes before anything is drawn, so the title and its rule stay on one page. The
  // other blocks do the same with their own heights.
  if (y - 34 < kBottom) addPage();
  text("F2", title, kMargin, y, 11, kDark.r, kDark.g, kDark.b);
  strokeLine(kMargin, y - 8, pageW - kMargin, y - 8, kRule.r, kRule.g, kRule.b);
  y -= 28;
}

void auditPDF::drawTableHeader(const std::vector<auditPDFColumn>& columns) {
  if (y - 46 < kBottom) addPage();
  // The box reaches from y - 20 to y + 2. With y at 708 it spans 688 to 710, and the first row
  // starts at 670.
  const double a = y - 20;
  fillRect(kMargin, a, pageW - 2 * kMargin, 22, kBoxFill.r, kBoxFill.g, kBoxFill.b);
  strokeRect(kMargin, a, pageW - 2 * kMargin, 22, kRule.r, kRule.g, kRule.b);
  double x = kMargin;
  for (const auto& c : columns) {
    text("F2", upperText(c.Title), x + 5, a + 7, 8.5, kMuted.r, kMuted.g, kMuted.b);
    x += c.Width;
  }
  y = a - 18;
}

void auditPDF::table(const std::vector<auditPDFColumn>& columns, const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return emptyState(kEmptyTable);
  drawTableHeader(columns);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A row takes 24 points and may start no lower than 102. On a fresh portrait page rows start
    // at 670, which leaves room for 24 of them below the repeated header.
    if (y - 24 < kBottom) {
      addPage();
      drawTableHeader(columns);
    }
    const double a = y - 5;
    // The stripe is drawn before the text, since later drawing covers earlier. The index runs over
    // the whole table, so the stripes keep alternating across a page break.
    if (i % 2 == 0) fillRect(kMargin, a - 10, pageW - 2 * kMargin, 23, kStripe.r, kStripe.g, kStripe.b);
    strokeLine(kMargin, a - 11, pageW - kMargin, a - 11, kRowRule.r, kRowRule.g, kRowRule.b);
    double x = kMargin;
    for (size_t c = 0; c < columns.size(); ++c) {
      // A row shorter than the columns gets blank cells; cells beyond the last column are not
      // drawn.
      const std::string cell = c < rows[i].size() ? rows[i][c] : std::string();
      text("F1", truncatePDFText(cell, cutOf(columns[c].Width)), x + 5, a, 8.5, kDark.r, kDark.g, kDark.b);
      x += columns[c].Width;
    }
    y -= 24;
  }
  y -= 8;
}

// Each pair takes a single line and is cut, not wrapped. On a portrait page with a key width of
// 130, 595 - 84 - 130 leaves 381 points for the value, which is 81 characters.
void auditPDF::keyValue(const std::vector<pair>& pairs, double keyWidth) {
  for (const auto& [k, v] : pairs) {
    if (y - 20 < kBottom) addPage();
    const double a = y - 4;
    text("F1", truncatePDFText(k, cutOf(keyWidth)), kMargin, a, 8.5, kMuted.r, kMuted.g, kMuted.b);
    text("F3", truncatePDFText(v, cutOf(pageW - 2 * kMargin - keyWidth)), kMargin + keyWidth, a, 8.5, kDark.r, kDark.g,
         kDark.b);
    strokeLine(kMargin, a - 6, pageW - kMargin, a - 6, kKVRule.r, kKVRule.g, kKVRule.b);
    y -= 20;
  }
  y -= 4;
}

void auditPDF::emptyState(std::string_view s) {
  if (y - 44 < kBottom) addPage();
  // The box spans y - 30 to y + 8, around a text baseline at y - 8.
  fillRect(kMargin, y - 30, pageW - 2 * kMargin, 38, kBoxFill.r, kBoxFill.g, kBoxFill.b);
  strokeRect(kMargin, y - 30, pageW - 2 * kMargin, 38, kRule.r, kRule.g, kRule.b);
  text("F1", s, 54, y - 8, 8.5, kMuted.r, kMuted.g, kMuted.b);
  y -= 50;
}

void auditPDF::note(std::string_view s) {
  if (y - 18 < kBottom) addPage();
  // One line at most: 511 points on a portrait page hold 108 characters, and the rest is replaced
  // by dots.
  text("F1", truncatePDFText(s, cutOf(pageW - 2 * kMargin)), kMargin, y, 8.5, kMuted.r, kMuted.g, kMuted.b);
  y -= 18;
}

std::string auditPDF::bytes() {
  const int n = static_cast<int>(pages.size());
  // Footers come first, because they need the final page count and because each stream's length is
  // written ahead of its bytes.
  for (int k = 0; k < n; ++k) drawFooter(k + 1, n, pages[static_cast<size_t>(k)]);

  // An object's number is its place in bodies plus 1, so the numbers worked out here must match
  // the order of the pushes below: catalog 1, page tree 2, page k at 2k + 1 with its content at 2k
  // + 2, then three fonts and the image. One page gives page 3, content 4, fonts 5 to 7 and image
  // 8.
  const int fonts = 2 * n + 3;
  const bool withLogo = !logo.empty();
  const int image = 2 * n + 6;
  const int count = withLogo ? 2 * n + 6 : 2 * n + 5;

  std::vector<std::string> bodies;
  bodies.reserve(static_cast<size_t>(count));
  bodies.emplace_back("<</Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int k = 1; k <= n; ++k) appendf(kids, "%s%d 0 R", k == 1 ? "" : " ", 2 * k + 1);
  std::string tree;
  appendf(tree, "<</Type /Pages /Kids [%s] /Count %d >>", kids.c_str(), n);
  bodies.push_back(std::move(tree));
  std::string resources;
  if (withLogo) {
    appendf(resources, "<</Font <</F1 %d 0 R /F2 %d 0 R /F3 %d 0 R >> /XObject <</Im1 %d 0 R >> >>", fonts, fonts + 1,
            fonts + 2, image);
  } else {
    appendf(resources, "<</Font <</F1 %d 0 R /F2 %d 0 R /F3 %d 0 R >> >>", fonts, fonts + 1, fonts + 2);
  }
  for (int k = 1; k <= n; ++k) {
    std::string pg;
    appendf(pg, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 %.0f %.0f] /Resources %s /Contents %d 0 R >>", pageW, pageH,
            resources.c_str(), 2 * k + 2);
    bodies.push_back(std::move(pg));
    const std::string& stream = pages[static_cast<size_t>(k - 1)].stream;
    std::string content;
    appendf(content, "<</Length %zu >>\nstream\n", stream.size());
    content += stream;
    content += "endstream";
    bodies.push_back(std::move(content));
  }
  // The order decides what F1, F2 and F3 mean in the resources above: regular, bold and fixed
  // width.
  for (const char* face : {"Helvetica", "Helvetica-Bold", "Courier"}) {
    std::string f;
    appendf(f, "<</Type /Font /Subtype /Type1 /BaseFont /%s /Encoding /WinAnsiEncoding >>", face);
    bodies.push_back(std::move(f));
  }
  if (withLogo) {
    // Grey and CMYK logos are drawn in their own colour space; CMYK files
    // with an Adobe marker store their samples inverted.
    const char* space = logoFrame.Components == 1   ? "/DeviceGray"
                        : logoFrame.Components == 4 ? "/DeviceCMYK"
                                                    : "/DeviceRGB";
    const char* decode = logoFrame.Components == 4 && logoFrame.AdobeAPP14 ? " /Decode [1 0 1 0 1 0 1 0]" : "";
    std::string img;
    appendf(img,
            "<</Type /XObject /Subtype /Image /Width %u /Height %u /ColorSpace %s%s /BitsPerComponent 8 /Filter "
            "/DCTDecode /Length %zu >>\nstream\n",
            logoFrame.Width, logoFrame.Height, space, decode, logo.size());
    // Appended as a string and not through a format, since JPEG data contains zero bytes at which
    // %s would stop.
    img += logo;
    img += "endstream";
    bodies.push_back(std::move(img));
  }

  std::string doc = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  offsets.reserve(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Taken before the object's first byte is written: the cross-reference table must point at the
    // object number itself.
    offsets.push_back(doc.size());
    appendf(doc, "%zu 0 obj\n", i + 1);
    doc += bodies[i];
    doc += "\nendobj\n";
  }
  const size_t xref = doc.size();
  // Every entry has to be exactly 20 bytes, as readers find entry i by multiplication; the blank
  // before the line feed is part of that. Entry 0 is the head of the free list, hence the count of
  // one more than the objects.
  appendf(doc, "xref\n0 %zu\n0000000000 65535 f \n", bodies.size() + 1);
  for (size_t off : offsets) appendf(doc, "%010zu 00000 n \n", off);
  appendf(doc, "trailer\n<</Size %zu /Root 1 0 R >>\nstartxref\n%zu\n%%%%EOF\n", bodies.size() + 1, xref);
  return doc;
}

}  // namespace pellomar::api
