/*
 * Reads and writes the branding row with id 1, one SQL statement per call, so no method needs a
 * transaction. The two full reads share readBranding, which maps the columns by position, while
 * the summary has its own query that measures the logo inside the database. SaveBranding replaces
 * the whole row; SaveReportLogo fills in the report form alone, and its WHERE clause decides
 * whether that form still fits the stored logo.
 */
#include "internal/authifadapter/branding_store.hpp"

#include <optional>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/value.hpp"

namespace pellomar::authifadapter {

namespace {

// Row 1 of `query`, which selects org_name, logo, report_logo,
// instance_label, environment, accent_color, support_contact and
// login_notice in that order.
Result<brandingConfig> readBranding(pg::Pool& pool, const Context& ctx, const char* query) {
  auto rows = pool.query(ctx, query);
  if (!rows.ok()) return errorf("get branding: %w", rows.error());
  if (rows->empty()) return brandingConfig{};
  brandingConfig b;
  // Either image may be NULL, so both are scanned as optionals. A NULL logo ends as an empty Logo,
  // but a NULL report_logo leaves ReportLogo unset, which means something else than a stored empty
  // value.
  std::optional<pg::Bytes> logo, reportLogo;
  if (Status st = rows->row(0).scan(b.OrgName, logo, reportLogo, b.InstanceLabel, b.Environment, b.AccentColor,
                                    b.SupportContact, b.LoginNotice);
      !st.ok()) {
    return errorf("get branding: %w", st.error());
  }
  if (logo) b.Logo = std::move(logo->data);
  if (reportLogo) b.ReportLogo = std::move(reportLogo->data);
  return b;
}

}  // namespace

Result<brandingConfig> BrandingStore::GetBranding(const Context& ctx) const {
  return readBranding(pool_, ctx,
                      "SELECT org_name, logo, report_logo, instance_label, environment, accent_color, "
                      "support_contact, login_notice FROM branding WHERE id = 1");
}

// The CASE yields NULL in the logo's place instead of dropping the column, so the positions
// readBranding relies on stay the same.
Result<brandingConfig> BrandingStore::GetReportBranding(const Context& ctx) const {
  return readBranding(pool_, ctx,
                      "SELECT org_name, CASE WHEN report_logo IS NULL THEN logo END, report_logo, instance_label, "
                      "environment, accent_color, support_contact, login_notice FROM branding WHERE id = 1");
}

Status BrandingStore::SaveReportLogo(const Context& ctx, std::string_view madeFrom, std::string_view reportLogo) const {
  // Check and write are one atomic statement, so a logo saved in between cannot receive an older
  // logo's form. An update that matches no row still counts as success.
  auto n =
      pool_.exec_params(ctx, "UPDATE branding SET report_logo = $2 WHERE id = 1 AND report_logo IS NULL AND logo = $1",
                        pg::BytesView{madeFrom}, pg::BytesView{reportLogo});
  if (!n.ok()) return errorf("save report logo: %w", n.error());
  return Status();
}

Result<brandingSummary> BrandingStore::GetBrandingSummary(const Context& ctx) const {
  auto rows = pool_.query(ctx,
                          "SELECT COALESCE(octet_length(logo), 0) > 0, org_name, instance_label, environment, "
                          "accent_color, support_contact, login_notice FROM branding WHERE id = 1");
  if (!rows.ok()) return errorf("get branding: %w", rows.error());
  brandingSummary s;
  if (rows->empty()) return s;
  if (Status st = rows->row(0).scan(s.HasLogo, s.OrgName, s.InstanceLabel, s.Environment, s.AccentColor,
                                    s.SupportContact, s.LoginNotice);
      !st.ok()) {
    return errorf("get branding: %w", st.error());
  }
  return s;
}

Status BrandingStore::SaveBranding(const Context& ctx, const brandingConfig& b) const {
  const std::optional<pg::BytesView> logo =
      b.Logo.empty() ? std::nullopt : std::optional<pg::BytesView>(pg::BytesView{b.Logo});
  // Presence is tested here, not content: a present but empty ReportLogo is stored as an empty
  // value, and GetReportBranding then stops returning the uploaded bytes.
  const std::optional<pg::BytesView> reportLogo =
      b.ReportLogo ? std::optional<pg::BytesView>(pg::BytesView{*b.ReportLogo}) : std::nullopt;
  auto n = pool_.exec_params(
      ctx,
      "INSERT INTO branding (id, org_name, logo, instance_label, environment, accent_color, support_contact, "
      "login_notice, report_logo, updated_at) VALUES (1, $1, $2, $3, $4, $5, $6, $7, $8, NOW()) "
      "ON CONFLICT (id) DO UPDATE SET org_name = EXCLUDED.org_name, logo = EXCLUDED.logo, "
      "instance_label = EXCLUDED.instance_label, environment = EXCLUDED.environment, "
      "accent_color = EXCLUDED.accent_color, support_contact = EXCLUDED.support_contact, "
      "login_notice = EXCLUDED.login_notice, report_logo = EXCLUDED.report_logo, updated_at = NOW()",
      b.OrgName, logo, b.InstanceLabel, b.Environment, b.AccentColor, b.SupportContact, b.LoginNotice, reportLogo);
  if (!n.ok()) return errorf("save branding: %w", n.error());
  return Status();
}

// The initialisers are positional and follow the member order of brandingSummary. All the texts
// are strings, so two swapped ones would still compile.
brandingSummary summaryOf(const brandingConfig& b) {
  return brandingSummary{!b.Logo.empty(), b.OrgName,        b.InstanceLabel, b.Environment,
                         b.AccentColor,   b.SupportContact, b.LoginNotice};
}

}  // namespace pellomar::authifadapter
