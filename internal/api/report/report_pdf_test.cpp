// The report writer: object numbering, layout across pages, text mapping,
// cuts and the fixed number formats, each document also checked by qpdf.
#include "internal/api/report/report_pdf.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "internal/api/report/report_testing.hpp"
#include "internal/authifadapter/branding_store.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using authifadapter::brandingConfig;
using testing::pdfFile;

// Pins the report writer down to exact bytes: content streams are uncompressed, so the tests
// search a page's stream or the result of bytes() for whole drawing operations, coordinates
// included. writer() begins a fresh A4 portrait document with a fixed time and title, which makes
// positions predictable: left edge 42, content width 511, cursor first at 708. Footers exist only
// once bytes() has run, so a test that looks for them calls it first. Structure is judged by
// expectOffsetsMatch on the cross-reference table and by qpdf through expectValid.
const TimePoint kAt =
    TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16).time_since_epoch()) + 14h + 5min + 9s;

auditPDF writer(const brandingConfig& b = {}, std::string_view locale = "de", std::string_view tenant = "tenant-1") {
  return newReportPDFSized(kAt, tenant, locale, "TEST", 595, 842, b, "Titel", "Untertitel", "Attribution");
}

// Moves on by one character after a hit, so overlapping hits would count separately.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// qpdf finds nothing wrong with the document.
void expectValid(const std::string& doc) {
  const auto run = pdfFile(doc).check();
  EXPECT_TRUE(run.ok) << run.out;
  EXPECT_EQ(run.out.find("WARNING"), std::string::npos) << run.out;
}

// Every cross-reference entry points at the start of its object.
void expectOffsetsMatch(const std::string& doc, int objects) {
  // The leading line end keeps "startxref" from matching, which also ends in "xref". Without a
  // table, npos + 1 is 0 and the assertion below fails on the document's first bytes.
  const size_t xref = doc.rfind("\nxref\n") + 1;
  const std::string head = "xref\n0 " + std::to_string(objects + 1) + "\n0000000000 65535 f \n";
  ASSERT_EQ(doc.compare(xref, head.size(), head), 0);
  for (int k = 1; k <= objects; ++k) {
    // An entry is exactly 20 bytes, so entry k is found by arithmetic alone. The head already
    // covers the free entry of object 0, hence k - 1.
    const size_t entry = xref + head.size() + static_cast<size_t>(k - 1) * 20;
    const size_t off = std::stoul(doc.substr(entry, 10));
    // The 6 is the length of " 0 obj": for object 11, the 8 characters "11 0 obj" must stand at
    // the offset.
    EXPECT_EQ(doc.compare(off, std::to_string(k).size() + 6, std::to_string(k) + " 0 obj"), 0) << k;
  }
  EXPECT_NE(doc.find("startxref\n" + std::to_string(xref) + "\n%%EOF\n"), std::string::npos);
}

// The expected numbers follow 2 objects, then 2 per page, then 3 fonts, then the logo. One page
// puts the fonts at 5 to 7 and the logo at 8; three pages put them at 2 + 2 * 3 + 1 = 9 to 11.
TEST(ReportPDF, ObjectNumbering) {
  const brandingConfig withLogo{.Logo = testing::solidPNG(4, 2, 10, 20, 30, 255)};
  struct Case {
    const char* name;
    brandingConfig branding;
    int extraPages;
    int objects, fontsFrom;
  } cases[] = {
      {"one page", {}, 0, 7, 5},
      {"one page with a logo", withLogo, 0, 8, 5},
      {"three pages", {}, 2, 11, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auditPDF p = writer(c.branding);
    for (int i = 0; i < c.extraPages; ++i) p.addPage();
    const std::string doc = p.bytes();
    EXPECT_EQ(doc.rfind("%PDF-1.4\n", 0), 0u);
    // Size counts object 0 as well, so it is one more than the highest object number.
    EXPECT_NE(doc.find("trailer\n<</Size " + std::to_string(c.objects + 1) + " /Root 1 0 R >>\n"), std::string::npos);
    expectOffsetsMatch(doc, c.objects);
    const std::string f = std::to_string(c.fontsFrom);
    EXPECT_NE(doc.find(f + " 0 obj\n<</Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding"), std::string::npos);
    EXPECT_NE(doc.find(std::to_string(c.fontsFrom + 2) + " 0 obj\n<</Type /Font /Subtype /Type1 /BaseFont /Courier "),
              std::string::npos);
    const std::string fonts = "/Font <</F1 " + f + " 0 R /F2 " + std::to_string(c.fontsFrom + 1) + " 0 R /F3 " +
                              std::to_string(c.fontsFrom + 2) + " 0 R >>";
    // Each page names the fonts in its own resources, so the dictionary occurs once per page.
    EXPECT_EQ(count(doc, fonts), static_cast<size_t>(c.extraPages + 1));
    if (!c.branding.Logo.empty()) {
      EXPECT_NE(doc.find("/XObject <</Im1 8 0 R >>"), std::string::npos);
      EXPECT_NE(doc.find("8 0 obj\n<</Type /XObject /Subtype /Image /Width 4 /Height 2 /ColorSpace /DeviceRGB"),
                std::string::npos);
    }
    expectValid(doc);
  }
}

TEST(ReportPDF, PrimitivesWriteTheirFixedNumberFormats) {
  auditPDF p = writer();
  // The constructor function has already drawn the header into this stream; emptying it lets the
  // whole stream be compared.
  p.pages[p.page].stream.clear();
  // Coordinates and sizes get one decimal, colours three. 800.25 is exact in binary, so the tie
  // rounds to the even digit and gives 800.2, not 800.3.
  p.text("F1", "x (y) \\", 42, 800.25, 8.5, 0.07, 0.09, 0.15);
  p.fillRect(42, 100.04, 511, 23, 0.98, 0.98, 0.99);
  p.strokeRect(42, 100, 511, 22, 0.82, 0.84, 0.86);
  p.strokeLine(42, 792, 553, 792, 0.82, 0.84, 0.86);
  EXPECT_EQ(p.pages[p.page].stream,
            "0.070 0.090 0.150 rg BT /F1 8.5 Tf 42.0 800.2 Td (x \\(y\\) \\\\) Tj ET\n"
            "0.980 0.980 0.990 rg 42.0 100.0 511.0 23.0 re f\n"
            "0.820 0.840 0.860 RG 42.0 100.0 511.0 22.0 re S\n"
            "0.820 0.840 0.860 RG 42.0 792.0 m 553.0 792.0 l S\n");
}

TEST(ReportPDF, TextMapping) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"blanks and a tab collapse", "a  \tb", "a b"},
      {"no-break space and line ends collapse", " a\u00A0b\r\n\u2003c ", "a b c"},
      {"Latin-1 and the extras", "é – €", "\xE9 \x96 \x80"},
      {"every extra", "€…‘’“”•–—", "\x80\x85\x91\x92\x93\x94\x95\x96\x97"},
      {"outside the fonts", "™✓", "??"},
      {"control characters and C1",
       std::string("a\x01\x7F") + "\xC2\x90"
                                  "b",
       "a???b"},
      {"invalid UTF-8 byte by byte", "a\xFF\xC3(b",
       "a?"
       "?(b"},
  };
  // An unmappable character gives one "?" however many bytes it has: U+0090 takes two bytes and
  // yields one. In the invalid case, 0xFF and the 0xC3 without its continuation byte give one "?"
  // each, and the "(" after them survives, unescaped, since escaping is left to pdfEscape.
  for (const auto& c : cases) EXPECT_EQ(safePDFText(c.in), c.want) << c.name;
  EXPECT_EQ(pdfEscape("(a)\\b"), "\\(a\\)\\\\b");
}

TEST(ReportPDF, TruncateCountsCharacters) {
  const struct {
    std::string in;
    int n;
    std::string want;
  } cases[] = {
      {"abcdef ghijk", 10, "abcdef..."},                                         // the blank before the cut goes
      {"abcdef ghijk", 3, "abcdef ghijk"}, {"abcdef  ghij", 12, "abcdef ghij"},  // collapsed first, then short enough
      {"äöüäöüäöüäöü", 10, "äöüäöüä..."},  {"short", 10, "short"},
  };
  // The umlaut case has 12 characters in 24 bytes; with n = 10 it keeps 10 - 3 = 7 characters, so
  // a cut by bytes would show here. With n = 3 there is no room for text beside "...", and the
  // text stays whole.
  for (const auto& c : cases) EXPECT_EQ(truncatePDFText(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(ReportPDF, HeaderAndFooter) {
  auditPDF p =
      writer({.OrgName = "Beispiel (Nord) GmbH", .InstanceLabel = "prod-eu", .SupportContact = "ops@example.com"}, "de",
             "0123abcd-1111-2222-3333-44445555wxyz");
  // Draws the footer into pages[0], so it has to come before the stream is searched for the page
  // number and the support line.
  const std::string doc = p.bytes();
  const std::string& s = p.pages[0].stream;
  EXPECT_NE(s.find("BT /F2 9.0 Tf 42.0 814.0 Td (Beispiel \\(Nord\\) GmbH) Tj ET"), std::string::npos);
  EXPECT_NE(s.find("BT /F1 7.5 Tf 42.0 803.0 Td (prod-eu) Tj ET"), std::string::npos);
  EXPECT_NE(s.find("BT /F1 8.5 Tf 424.0 814.0 Td (TEST) Tj ET"), std::string::npos);
  // A long tenant id keeps its first 8 and last 4 characters around "...".
  EXPECT_NE(s.find("BT /F3 8.5 Tf 98.0 734.0 Td (0123abcd...wxyz) Tj ET"), std::string::npos);
  EXPECT_NE(s.find("BT /F3 8.5 Tf 414.0 734.0 Td (2026-12-16 14:05 UTC) Tj ET"), std::string::npos);
  EXPECT_NE(s.find("BT /F1 8.0 Tf 492.0 38.0 Td (Page 1 of 1) Tj ET"), std::string::npos);
  EXPECT_NE(s.find("BT /F1 7.0 Tf 42.0 26.0 Td (Support: ops@example.com) Tj ET"), std::string::npos);

  // Without a name the product stands there; a short tenant id is whole.
  auditPDF plain = writer({}, "de", "short-tenant-id");
  // The header is there before bytes() is called, since beginning the page draws it.
  EXPECT_NE(plain.pages[0].stream.find("(PELLOMAR VIREDEVURU) Tj"), std::string::npos);
  EXPECT_NE(plain.pages[0].stream.find("(short-tenant-id) Tj"), std::string::npos);
  EXPECT_EQ(plain.bytes().find("Support: "), std::string::npos);
  expectValid(doc);
}

TEST(ReportPDF, DisclaimerByLocale) {
  const std::string en = "(Evidence of restore/drill checks performed \x97 not a certificate, not legal advice.) Tj";
  // The literal is split after \xFC because a hex escape takes in the hex digits that follow, and
  // "b" and "f" are such digits. The bytes are WinAnsi, as they stand in the stream.
  const std::string de =
      "(Nachweis \xFC"
      "ber durchgef\xFChrte Restore-/Drill-Pr\xFC"
      "fungen \x97 kein Zertifikat, keine Rechtsberatung.) Tj";
  // Only "en" selects English; an empty or unknown locale falls back to German. The field labels
  // do not follow the locale, so "Tenant ID" is expected each time.
  for (const auto& [locale, want] : {std::pair<const char*, std::string>{"en", en}, {"de", de}, {"", de}, {"fr", de}}) {
    auditPDF p = writer({}, locale);
    const std::string doc = p.bytes();
    EXPECT_NE(doc.find(want), std::string::npos) << locale;
    EXPECT_NE(doc.find("(Tenant ID) Tj"), std::string::npos) << locale;
  }
}

TEST(ReportPDF, BytesTwiceFootsEachPageOnce) {
  auditPDF p = writer();
  p.addPage();
  const std::string first = p.bytes();
  const std::string second = p.bytes();
  // Relies on the footerDrawn mark kept per page: without it the second call would append another
  // footer to each stream.
  EXPECT_EQ(first, second);
  EXPECT_EQ(count(second, "(Page 1 of 2) Tj"), 1u);
  EXPECT_EQ(count(second, "(Page 2 of 2) Tj"), 1u);
}

TEST(ReportPDF, TableAcrossPagesRepeatsHeadersAndStripesAcrossPages) {
  auditPDF p = writer();
  p.section("Einträge");
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 30; ++i) rows.push_back({"r" + std::to_string(i), "a much longer cell than its column allows"});
  p.table({{"Zeit", 100}, {"Prüfung", 60}}, rows);
  const std::string doc = p.bytes();
  // Stops the test here on a wrong page count, since pages[1] is read next.
  ASSERT_EQ(p.pages.size(), 2u);
  const std::string stripe = "0.980 0.980 0.990 rg";
  // 23 rows fit below the section on the first page; the 24th (index 23,
  // odd) opens the second page unstriped.
  const std::string& one = p.pages[0].stream;
  const std::string& two = p.pages[1].stream;
  EXPECT_NE(one.find("(r22) Tj"), std::string::npos);
  EXPECT_NE(two.find("(r23) Tj"), std::string::npos);
  EXPECT_EQ(count(one, stripe), 12u);
  // Stripes go by the row's index in the table: 0, 2, ... 22 make 12 on the first page and 24, 26,
  // 28 make 3 on the second. Were the count restarted on each page, the second page's 7 rows would
  // have 4.
  EXPECT_EQ(count(two, stripe), 3u);
  EXPECT_LT(two.find("(r23) Tj"), two.find(stripe));
  for (const std::string* s : {&one, &two}) {
    EXPECT_EQ(count(*s, "(Titel) Tj"), 1u);
    EXPECT_EQ(count(*s, "(ZEIT) Tj"), 1u);
    // Column titles are upper-cased beyond ASCII: the "ü" of "Prüfung" becomes 0xDC, "Ü".
    EXPECT_EQ(count(*s,
                    "(PR\xDC"
                    "FUNG) Tj"),
              1u);
  }
  // A cell is cut to its column: 60 / 4.7 gives 12 characters.
  EXPECT_NE(one.find("(a much lo...) Tj"), std::string::npos);
  expectValid(doc);
}

TEST(ReportPDF, EmptyTableAndEmptyState) {
  auditPDF p = writer();
  p.table({{"Zeit", 100}}, {});
  const std::string& s = p.pages[0].stream;
  // The box runs from 678 up to 678 + 38 = 716, 8 points above the cursor's start at 708; its text
  // is set in by 12 points, at 54.
  EXPECT_NE(s.find("0.950 0.960 0.960 rg 42.0 678.0 511.0 38.0 re f\n"), std::string::npos);
  EXPECT_NE(s.find("BT /F1 8.5 Tf 54.0 700.0 Td (Keine Audit-Eintr\xE4ge in dieser Organisation.) Tj ET"),
            std::string::npos);
  // A table without rows draws the empty-state box in place of its column titles.
  EXPECT_EQ(s.find("(ZEIT)"), std::string::npos);
  expectValid(p.bytes());
}

TEST(ReportPDF, KeyValueCutsKeysAndValues) {
  auditPDF p = writer();
  p.keyValue({{"Schlüssel", "Wert"}, {"ein sehr langer Schlüssel über die Breite", std::string(100, 'x')}}, 100);
  const std::string& s = p.pages[0].stream;
  EXPECT_NE(s.find("BT /F1 8.5 Tf 42.0 704.0 Td (Schl\xFCssel) Tj ET"), std::string::npos);
  // Values begin at the left edge plus the key width, 42 + 100 = 142, which leaves them 511 - 100
  // = 411 points.
  EXPECT_NE(s.find("BT /F3 8.5 Tf 142.0 704.0 Td (Wert) Tj ET"), std::string::npos);
  EXPECT_NE(s.find("(ein sehr langer Sc...) Tj"), std::string::npos);            // 100 / 4.7: 21 characters
  EXPECT_NE(s.find("(" + std::string(84, 'x') + "...) Tj"), std::string::npos);  // 411 / 4.7: 87
  // Two rows of 20 points, then a gap of 4 below the list.
  EXPECT_DOUBLE_EQ(p.y, 708 - 40 - 4);
}

TEST(ReportPDF, NoteCutsToThePageWidth) {
  auditPDF p = writer();
  p.note("Nur die neuesten");
  p.note(std::string(200, 'x'));
  const std::string& s = p.pages[0].stream;
  EXPECT_NE(s.find("BT /F1 8.5 Tf 42.0 708.0 Td (Nur die neuesten) Tj ET"), std::string::npos);
  EXPECT_NE(s.find("BT /F1 8.5 Tf 42.0 690.0 Td (" + std::string(105, 'x') + "...) Tj ET"),
            std::string::npos);  // 511 / 4.7: 108 characters
  EXPECT_DOUBLE_EQ(p.y, 708 - 36);
}

// Each pair of cases brackets the page break by a tenth of a point. A note moves the cursor 18
// points and a key/value row 20, so the starts that just fit, 96 and 98, both end at 78.
TEST(ReportPDF, ItemsNearTheBottomStartANewPage) {
  const struct {
    const char* name;
    double y;
    void (*add)(auditPDF&);
    size_t pages;
  } cases[] = {
      {"section just fits", 112, [](auditPDF& p) { p.section("S"); }, 1},
      {"section one step lower", 111.9, [](auditPDF& p) { p.section("S"); }, 2},
      {"key/value just fits", 98,
       [](auditPDF& p) {
         p.keyValue({{"k", "v"}}, 100);
       },
       1},
      {"key/value one step lower", 97.9,
       [](auditPDF& p) {
         p.keyValue({{"k", "v"}}, 100);
       },
       2},
      {"empty state just fits", 122, [](auditPDF& p) { p.emptyState("leer"); }, 1},
      {"empty state one step lower", 121.9, [](auditPDF& p) { p.emptyState("leer"); }, 2},
      {"note just fits", 96, [](auditPDF& p) { p.note("n"); }, 1},
      {"note one step lower", 95.9, [](auditPDF& p) { p.note("n"); }, 2},
  };
  for (const auto& c : cases) {
    auditPDF p = writer();
    // Setting the cursor directly spares filling the page with content first.
    p.y = c.y;
    c.add(p);
    EXPECT_EQ(p.pages.size(), c.pages) << c.name;
    // A new page carries its own header.
    EXPECT_EQ(count(p.pages.back().stream, "(Titel) Tj"), 1u) << c.name;
  }
}

// kAt has 9 seconds, which both formats drop.
TEST(ReportPDF, Times) {
  EXPECT_EQ(formatPDFTime(kAt), "2026-12-16 14:05 UTC");
  EXPECT_EQ(formatPDFTableTime(kAt), "2026-12-16 14:05");
}

}  // namespace
}  // namespace pellomar::api
