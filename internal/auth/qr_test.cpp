/*
 * Checks the QR images from outside: an enrolment URL is rendered, written to a temporary file and
 * read back with the zbarimg program, which must be installed. The data URI and the size limit are
 * checked after that.
 */
#include "internal/auth/qr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/auth/auth_testing.hpp"
#include "internal/auth/totp.hpp"
#include "internal/platform/fs/fs.hpp"

namespace pellomar::auth {
namespace {

TEST(QRCode, ScansBackToTheEnrolmentURL) {
  const std::string url = OTPAuthURL("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", "Pellomar Viredevuru", "owner@example.com");
  auto png = QRCodePNG(url, 200);
  ASSERT_TRUE(png.ok()) << png.error().message();
  EXPECT_EQ(png->substr(1, 3), "PNG");
  char tmpl[] = "/tmp/plm-qr-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(platform::fs::write_file_atomic(tmpl, *png, 0600).ok());
  auto decoded = testing::run_output({"zbarimg", "--raw", "-q", tmpl});
  ::unlink(tmpl);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, url);

  auto uri = QRDataURI(url);
  ASSERT_TRUE(uri.ok());
  // "iVBOR" is how the PNG signature begins in base64.
  EXPECT_EQ(uri->rfind("data:image/png;base64,iVBOR", 0), 0u);
  // 10 is below the floor of 21 pixels.
  EXPECT_FALSE(QRCodePNG(url, 10).ok());
}

}  // namespace
}  // namespace pellomar::auth
