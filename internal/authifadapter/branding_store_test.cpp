#include "internal/authifadapter/branding_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::IdentityDB;

class Branding : public IdentityDB {};

TEST_F(Branding, SaveAndRead) {
  BrandingStore s(pool());
  // The migrations leave row 1 with every default.
  auto fresh = s.GetBranding(ctx());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(*fresh, brandingConfig{});

  // The store takes any bytes as the logo; the checks are the form's.
  static constexpr char kLogo[] = "\x89PNG\r\n\x1a\n\0\xff\x00 bytes";
  const std::string logo(kLogo, sizeof kLogo - 1);
  brandingConfig b{"ACME Ümlaut GmbH", logo, "eu-1", "produktion", "teal", "help@acme.example", "Nur für\nPersonal"};
  ASSERT_TRUE(s.SaveBranding(ctx(), b).ok());
  EXPECT_EQ(*s.GetBranding(ctx()), b);
  auto summary = s.GetBrandingSummary(ctx());
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(*summary, (brandingSummary{true, "ACME Ümlaut GmbH", "eu-1", "produktion", "teal", "help@acme.example",
                                       "Nur für\nPersonal"}));
  EXPECT_EQ(*summary, summaryOf(b));
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT updated_at IS NOT NULL FROM branding WHERE id = 1"));

  // No logo is stored as NULL and reads back empty.
  b.Logo.clear();
  ASSERT_TRUE(s.SaveBranding(ctx(), b).ok());
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT logo IS NULL FROM branding WHERE id = 1"));
  EXPECT_EQ(s.GetBranding(ctx())->Logo, "");
  EXPECT_FALSE(s.GetBrandingSummary(ctx())->HasLogo);
  EXPECT_EQ(*s.GetBrandingSummary(ctx()), summaryOf(b));

  // Without row 1 the branding is empty, and the next save makes it again.
  ASSERT_TRUE(pool().exec(ctx(), "DELETE FROM branding").ok());
  EXPECT_EQ(*s.GetBranding(ctx()), brandingConfig{});
  EXPECT_EQ(*s.GetBrandingSummary(ctx()), brandingSummary{});
  b.Logo = "\xff\xd8\xff";
  ASSERT_TRUE(s.SaveBranding(ctx(), b).ok());
  EXPECT_EQ(*s.GetBranding(ctx()), b);
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM branding"), 1);

  // A database that cannot be reached is an error, not an empty branding.
  BrandingStore closed{pg::Pool()};
  auto full = closed.GetBranding(ctx());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message().rfind("get branding: ", 0), 0u) << full.error().message();
  auto brief = closed.GetBrandingSummary(ctx());
  ASSERT_FALSE(brief.ok());
  EXPECT_EQ(brief.error().message().rfind("get branding: ", 0), 0u) << brief.error().message();
  Status saved = closed.SaveBranding(ctx(), b);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message().rfind("save branding: ", 0), 0u) << saved.error().message();
}

// A logo's report form: saved with the branding, read by reports in place
// of the uploaded bytes, and stored once for a logo saved without one.
TEST_F(Branding, ReportLogoIsKeptBesideTheLogo) {
  BrandingStore s(pool());
  brandingConfig b{"ACME", "\x89PNG\r\n\x1a\nuploaded"};
  b.ReportLogo = "\xff\xd8report";
  ASSERT_TRUE(s.SaveBranding(ctx(), b).ok());
  EXPECT_EQ(*s.GetBranding(ctx()), b);
  auto forReport = s.GetReportBranding(ctx());
  ASSERT_TRUE(forReport.ok()) << forReport.error().message();
  EXPECT_EQ(forReport->ReportLogo, b.ReportLogo);
  EXPECT_EQ(forReport->Logo, "");  // the uploaded bytes are not read
  EXPECT_EQ(forReport->OrgName, "ACME");
  // Made already: a late conversion changes nothing.
  ASSERT_TRUE(s.SaveReportLogo(ctx(), b.Logo, "\xff\xd8other").ok());
  EXPECT_EQ(s.GetReportBranding(ctx())->ReportLogo, b.ReportLogo);

  // A logo saved before reports kept their own form.
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE branding SET report_logo = NULL").ok());
  forReport = s.GetReportBranding(ctx());
  ASSERT_TRUE(forReport.ok());
  EXPECT_FALSE(forReport->ReportLogo.has_value());
  EXPECT_EQ(forReport->Logo, b.Logo);
  // A conversion of a logo replaced meanwhile is not stored.
  ASSERT_TRUE(s.SaveReportLogo(ctx(), "\x89PNG\r\n\x1a\nearlier", "\xff\xd8stale").ok());
  EXPECT_FALSE(s.GetReportBranding(ctx())->ReportLogo.has_value());
  // One that cannot be embedded is stored as such (empty), and stays.
  ASSERT_TRUE(s.SaveReportLogo(ctx(), b.Logo, "").ok());
  forReport = s.GetReportBranding(ctx());
  EXPECT_EQ(forReport->ReportLogo, std::optional<std::string>(""));
  EXPECT_EQ(forReport->Logo, "");

  // No logo, no report form.
  b.Logo.clear();
  b.ReportLogo.reset();
  ASSERT_TRUE(s.SaveBranding(ctx(), b).ok());
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT report_logo IS NULL FROM branding WHERE id = 1"));
  EXPECT_EQ(*s.GetReportBranding(ctx()), b);

  Status late = BrandingStore{pg::Pool()}.SaveReportLogo(ctx(), "a", "b");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message().rfind("save report logo: ", 0), 0u) << late.error().message();
}

// The summary only measures the logo: with a column that can no longer be
// read as bytes the full read fails, the summary still answers.
TEST_F(Branding, SummaryReadsNoLogoBytes) {
  BrandingStore s(pool());
  ASSERT_TRUE(s.SaveBranding(ctx(), brandingConfig{"ACME", "\x89PNG\r\n\x1a\nrest"}).ok());
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE branding ALTER COLUMN logo TYPE text USING encode(logo, 'hex')").ok());
  EXPECT_FALSE(s.GetBranding(ctx()).ok());
  auto summary = s.GetBrandingSummary(ctx());
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  EXPECT_TRUE(summary->HasLogo);
  EXPECT_EQ(summary->OrgName, "ACME");
}

}  // namespace
}  // namespace pellomar::authifadapter
