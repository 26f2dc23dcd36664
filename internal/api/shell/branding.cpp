// Branding settings: the value sets and the logo checks.
#include "internal/api/shell/branding.hpp"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "internal/platform/base/format.hpp"

namespace pellomar::api {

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
    // The same bound as for PNG: the report writer decodes the logo.
    if (size->Width > kMaxLogoSide || size->Height > kMaxLogoSide) {
      return Error(strf("jpeg: dimensions exceed %dx%d", kMaxLogoSide, kMaxLogoSide));
    }
    return Status();
  }
  if (isPNGPrefix(data)) return validatePNG(data);
  return Error("logo must be JPEG or PNG");
}

namespace {

// Samples per pixel of a colour type, 0 for an unknown one.
int channelsOf(int colourType) {
  switch (colourType) {
    case 0:
      return 1;  // grey
    case 2:
      return 3;  // RGB
    case 3:
      return 1;  // palette index
    case 4:
      return 2;  // grey and alpha
    case 6:
      return 4;  // RGBA
    default:
      return 0;
  }
}

bool validDepth(int colourType, int depth) {
  switch (colourType) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// The bytes of image data before decompression: per row a filter byte and
// the row's samples rounded up to whole bytes; interlaced images hold the
// seven reduced images of Adam7 one after another, and a pass without
// columns or rows holds nothing, not even filter bytes.
uint64_t imageDataSize(uint32_t width, uint32_t height, int bitsPerPixel, bool interlaced) {
  const auto rows = [&](uint64_t w, uint64_t h) { return w == 0 ? 0 : h * (1 + (w * bitsPerPixel + 7) / 8); };
  if (!interlaced) return rows(width, height);
  struct Pass {
    uint32_t x0, y0, dx, dy;
  };
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const Pass& p : kAdam7) {
    const uint64_t w = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
    const uint64_t h = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
    total += rows(w, h);
  }
  return total;
}

// Inflates the concatenated IDAT data only to count it: output goes to a
// small scratch buffer, and no more than the declared size plus one byte
// is ever produced, however much a few kilobytes would expand to.
class imageDataCounter {
 public:
  explicit imageDataCounter(uint64_t expected) : expected_(expected) {}
  ~imageDataCounter() {
    if (started_) inflateEnd(&z_);
  }
  imageDataCounter(const imageDataCounter&) = delete;
  imageDataCounter& operator=(const imageDataCounter&) = delete;

  Status feed(std::string_view in) {
    if (!started_) {
      if (inflateInit(&z_) != Z_OK) return Error("png: cannot inflate image data");
      started_ = true;
    }
    // Bytes after the end of the stream are not image data; decoders ignore
    // them, and so does this check.
    if (ended_) return Status();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      const uint64_t room = std::min<uint64_t>(sizeof scratch_, expected_ + 1 - produced_);
      const uInt before = z_.avail_in;
      z_.next_out = scratch_;
      z_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const uint64_t out = room - z_.avail_out;
      produced_ += out;
      if (produced_ > expected_) return Error("png: more image data than declared");
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return Status();
      }
      const bool stuck = out == 0 && z_.avail_in == before;
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || stuck) return Error("png: corrupt image data");
    }
    return Status();
  }

  Status finish() const {
    if (!ended_) return Error("png: image data truncated");
    if (produced_ < expected_) return Error("png: less image data than declared");
    return Status();
  }

 private:
  uint64_t expected_;
  uint64_t produced_ = 0;
  bool started_ = false;
  bool ended_ = false;
  z_stream z_{};
  Bytef scratch_[16 << 10];
};

}  // namespace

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
  if (be32(data, 8) != 13) return Error("png: bad IHDR chunk length");

  // Every chunk must be whole and carry its checksum; the image data must
  // inflate to exactly what the header declares, so a file that only
  // claims an image (a bare header, a cut or damaged stream) is refused
  // before anyone tries to draw it.
  const auto u8 = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(data[i])); };
  const int depth = u8(24), colourType = u8(25);
  std::optional<imageDataCounter> imageData;
  bool sawImageData = false;
  size_t pos = 8;
  while (pos < data.size()) {
    if (data.size() - pos < 12) return Error("png: truncated");
    const uint32_t length = be32(data, pos);
    if (length > data.size() - pos - 12) return Error("png: truncated");
    const std::string_view typed = data.substr(pos + 4, 4 + length);
    const uLong sum = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    if (sum != be32(data, pos + 8 + length)) return Error(strf("png: bad CRC in %q chunk", typed.substr(0, 4)));
    const std::string_view type = typed.substr(0, 4);
    if (pos == 8) {
      if (!validDepth(colourType, depth)) {
        return Error(strf("png: bit depth %d invalid for colour type %d", depth, colourType));
      }
      if (u8(26) != 0 || u8(27) != 0 || u8(28) > 1) {
        return Error("png: unknown compression, filter or interlace method");
      }
      imageData.emplace(imageDataSize(width, height, channelsOf(colourType) * depth, u8(28) == 1));
    } else if (type == "IDAT") {
      sawImageData = true;
      PLM_TRY(imageData->feed(typed.substr(4)));
    } else if (type == "IEND") {
      break;
    }
    pos += 12 + length;
  }
  if (!sawImageData) return Error("png: missing IDAT chunk");
  return imageData->finish();
}

std::string_view logoContentType(std::string_view data) {
  if (isJPEGPrefix(data)) return "image/jpeg";
  if (isPNGPrefix(data)) return "image/png";
  return "";
}

}  // namespace pellomar::api
