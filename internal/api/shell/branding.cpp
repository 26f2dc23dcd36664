// Branding settings: the single row, the value sets and the logo checks.
#include "internal/api/shell/branding.hpp"

#include <algorithm>
#include <optional>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/value.hpp"

namespace pellomar::api {

namespace pg = platform::pg;

namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

bool isJPEGPrefix(std::string_view d) {
  return d.size() >= 2 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) == 0xD8;
}

bool isPNGPrefix(std::string_view d) { return d.size() >= 8 && d.substr(0, 8) == kPNGSignature; }

uint32_t be16(std::string_view d, size_t i) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[i])) << 8 | static_cast<unsigned char>(d[i + 1]);
}

uint32_t be32(std::string_view d, size_t i) { return be16(d, i) << 16 | be16(d, i + 2); }

bool member(const std::vector<brandingChoice>& set, std::string_view key) {
  for (const auto& c : set) {
    if (c.Key == key) return true;
  }
  return false;
}

}  // namespace

const std::vector<brandingChoice>& brandingEnvironments() {
  static const std::vector<brandingChoice> set = {
      {"", "— nicht gesetzt —"}, {"produktion", "Produktion"}, {"staging", "Staging"}, {"test", "Test"},
      {"demo", "Demo"},
  };
  return set;
}

const std::vector<brandingChoice>& accentColors() {
  static const std::vector<brandingChoice> set = {
      {"", "Standard (Gruen)"}, {"green", "Gruen"},     {"blue", "Blau"}, {"teal", "Blaugruen"},
      {"violet", "Violett"},    {"amber", "Bernstein"}, {"rose", "Rosé"},
  };
  return set;
}

bool isBrandingEnvironment(std::string_view key) { return member(brandingEnvironments(), key); }
bool isAccentColor(std::string_view key) { return member(accentColors(), key); }

Result<brandingConfig> getBranding(const Context& ctx, pg::Pool& pool) {
  auto rows = pool.query(ctx,
                         "SELECT org_name, logo, instance_label, environment, accent_color, support_contact, "
                         "login_notice FROM branding WHERE id = 1");
  if (!rows.ok()) return errorf("get branding: %w", rows.error());
  if (rows->empty()) return brandingConfig{};
  brandingConfig b;
  std::optional<pg::Bytes> logo;
  if (Status st = rows->row(0).scan(b.OrgName, logo, b.InstanceLabel, b.Environment, b.AccentColor, b.SupportContact,
                                    b.LoginNotice);
      !st.ok()) {
    return errorf("get branding: %w", st.error());
  }
  if (logo) b.Logo = std::move(logo->data);
  return b;
}

Status saveBranding(const Context& ctx, pg::Pool& pool, const brandingConfig& b) {
  const std::optional<pg::BytesView> logo =
      b.Logo.empty() ? std::nullopt : std::optional<pg::BytesView>(pg::BytesView{b.Logo});
  auto n = pool.exec_params(
      ctx,
      "INSERT INTO branding (id, org_name, logo, instance_label, environment, accent_color, support_contact, "
      "login_notice, updated_at) VALUES (1, $1, $2, $3, $4, $5, $6, $7, NOW()) "
      "ON CONFLICT (id) DO UPDATE SET org_name = EXCLUDED.org_name, logo = EXCLUDED.logo, "
      "instance_label = EXCLUDED.instance_label, environment = EXCLUDED.environment, "
      "accent_color = EXCLUDED.accent_color, support_contact = EXCLUDED.support_contact, "
      "login_notice = EXCLUDED.login_notice, updated_at = NOW()",
      b.OrgName, logo, b.InstanceLabel, b.Environment, b.AccentColor, b.SupportContact, b.LoginNotice);
  if (!n.ok()) return errorf("save branding: %w", n.error());
  return Status();
}

Result<brandingSummary> getBrandingSummary(const Context& ctx, pg::Pool& pool) {
  auto rows = pool.query(ctx,
                         "SELECT COALESCE(octet_length(logo), 0) > 0, org_name, instance_label, environment, "
                         "accent_color, support_contact FROM branding WHERE id = 1");
  if (!rows.ok()) return errorf("get branding: %w", rows.error());
  brandingSummary s;
  if (rows->empty()) return s;
  if (Status st =
          rows->row(0).scan(s.HasLogo, s.OrgName, s.InstanceLabel, s.Environment, s.AccentColor, s.SupportContact);
      !st.ok()) {
    return errorf("get branding: %w", st.error());
  }
  return s;
}

Result<std::string> getLoginNotice(const Context& ctx, pg::Pool& pool) {
  auto rows = pool.query(ctx, "SELECT login_notice FROM branding WHERE id = 1");
  if (!rows.ok()) return errorf("get branding: %w", rows.error());
  if (rows->empty()) return std::string();
  auto notice = rows->get<std::string>(0, 0);
  if (!notice.ok()) return errorf("get branding: %w", notice.error());
  return notice;
}

Result<std::string> readLogo(Reader& r) {
  std::string out;
  while (out.size() <= kMaxLogoBytes) {
    const size_t old = out.size();
    const size_t want = std::min<size_t>(64 << 10, kMaxLogoBytes + 1 - old);
    out.resize(old + want);
    auto k = r.read(out.data() + old, want);
    if (!k.ok()) return std::move(k).error();
    out.resize(old + *k);
    if (*k == 0) return out;
  }
  return Error("logo too large");
}

Status validateLogo(std::string_view data) {
  if (isJPEGPrefix(data)) {
    auto size = jpegDimensions(data);
    if (!size.ok()) return std::move(size).error();
    return Status();
  }
  if (isPNGPrefix(data)) return validatePNG(data);
  return Error("logo must be JPEG or PNG");
}

Status validatePNG(std::string_view data) {
  if (!isPNGPrefix(data)) return Error("png: missing signature");
  // Signature, chunk length, chunk type, the 13 bytes of IHDR and its CRC.
  if (data.size() < 33) return Error("png: truncated");
  if (data.substr(12, 4) != "IHDR") return Error("png: missing IHDR chunk");
  const uint32_t width = be32(data, 16);
  const uint32_t height = be32(data, 20);
  if (width == 0 || height == 0) return Error("png: zero dimension");
  // A few kilobytes may declare gigapixels; whoever draws the logo would
  // have to hold them.
  if (width > kMaxLogoSide || height > kMaxLogoSide) {
    return Error(strf("png: dimensions exceed %dx%d", kMaxLogoSide, kMaxLogoSide));
  }
  return Status();
}

Result<imageSize> jpegDimensions(std::string_view d) {
  if (d.size() < 4 || !isJPEGPrefix(d)) return Error("jpeg: not a jpeg (missing SOI)");
  size_t i = 2;
  for (;;) {
    while (i < d.size() && static_cast<unsigned char>(d[i]) != 0xFF) ++i;
    while (i < d.size() && static_cast<unsigned char>(d[i]) == 0xFF) ++i;
    if (i >= d.size()) break;
    const unsigned code = static_cast<unsigned char>(d[i]);
    // Markers without a segment: TEM, RST0..RST7, SOI, EOI.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD9)) {
      ++i;
      continue;
    }
    if (d.size() - i < 3) break;
    const uint32_t length = be16(d, i + 1);
    if (length < 2) break;
    // SOF0..SOF15, except DHT (C4), JPG (C8) and DAC (CC).
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (d.size() - i < 8) break;
      return imageSize{be16(d, i + 6), be16(d, i + 4)};
    }
    i += 1 + length;
  }
  return Error("jpeg: no SOF marker found");
}

std::string_view logoContentType(std::string_view data) {
  if (isJPEGPrefix(data)) return "image/jpeg";
  if (isPNGPrefix(data)) return "image/png";
  return "";
}

}  // namespace pellomar::api
