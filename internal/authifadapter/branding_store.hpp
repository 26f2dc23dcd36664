// BrandingStore: the installation's branding, the single row 1 of the table
// `branding` (installation-wide, not per tenant). The contract every store
// keeps is in store.hpp.
//
// Row 1 exists from the migrations on; a missing row reads as the empty
// branding, and the next save creates it again. A save writes every column,
// the logo included, in one statement: two saves at once are two upserts,
// and the later one wins in full.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The branding as the console holds it; an empty text means not set.
struct brandingConfig {
  std::string OrgName;
  std::string Logo;  // the file exactly as uploaded (JPEG or PNG); empty = none
  std::string InstanceLabel;
  std::string Environment;  // a key of the branding environments
  std::string AccentColor;  // a key of the accent colours
  std::string SupportContact;
  std::string LoginNotice;
  // The logo as the PDF reports embed it, made once from Logo when it is
  // saved (a JPEG; empty when Logo cannot be embedded). Unset for a logo
  // saved before reports kept their own form, until the first report
  // makes it.
  std::optional<std::string> ReportLogo;
  friend bool operator==(const brandingConfig&, const brandingConfig&) = default;
};

// Everything of the branding but the logo's bytes: what pages show.
struct brandingSummary {
  bool HasLogo = false;
  std::string OrgName;
  std::string InstanceLabel;
  std::string Environment;
  std::string AccentColor;
  std::string SupportContact;
  std::string LoginNotice;
  friend bool operator==(const brandingSummary&, const brandingSummary&) = default;
};

class BrandingStore {
 public:
  explicit BrandingStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Row 1 with the logo's bytes (a NULL logo reads as empty); no row gives
  // the empty branding. Errors "get branding: %w".
  Result<brandingConfig> GetBranding(const Context& ctx) const;
  // Row 1 as reports use it: the report logo, and the uploaded logo's
  // bytes only while its report form is yet to be made (Logo stays empty
  // otherwise). Errors "get branding: %w".
  Result<brandingConfig> GetReportBranding(const Context& ctx) const;
  // Stores the report form made from `madeFrom`, unless the logo has been
  // replaced meanwhile or its report form was stored already. Errors
  // "save report logo: %w".
  Status SaveReportLogo(const Context& ctx, std::string_view madeFrom, std::string_view reportLogo) const;
  // Row 1 without reading the logo's bytes, only whether there is a logo.
  // Errors "get branding: %w".
  Result<brandingSummary> GetBrandingSummary(const Context& ctx) const;
  // Inserts or replaces row 1 with every field (an empty logo as NULL, an
  // unset report logo as NULL) and updated_at = NOW(). It checks nothing. Errors "save branding: %w".
  Status SaveBranding(const Context& ctx, const brandingConfig& b) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

// What a page shows of `b`.
brandingSummary summaryOf(const brandingConfig& b);

}  // namespace pellomar::authifadapter
