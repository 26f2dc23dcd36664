// libFuzzer target for the multipart reader. The input is a Content-Type
// line, a line feed and the body; its first byte also picks the read size
// and a small memory budget, so chunk edges and spooling are crossed. Any
// input must be refused with an Error or give a form that, written out
// again under a fresh boundary, parses back to the same values and files.
#include "internal/platform/http/multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http = pellomar::platform::http;
namespace base = pellomar::platform::base;
namespace io = pellomar::platform::io;

namespace {

class ChunkReader final : public io::Reader {
 public:
  ChunkReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  pellomar::Result<size_t> read(char* buf, size_t n) override {
    size_t k = n < step_ ? n : step_;
    if (k > data_.size() - pos_) k = data_.size() - pos_;
    for (size_t i = 0; i < k; ++i) buf[i] = data_[pos_ + i];
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string pct(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool contains_delimiter(const http::MultipartForm& f, const std::string& delim) {
  for (const auto& [k, vs] : f.values().map()) {
    for (const auto& v : vs) {
      if (v.find(delim) != std::string::npos) return true;
    }
  }
  for (const auto& file : f.all_files()) {
    auto c = file->read_all(SIZE_MAX);
    if (!c.ok() || c->find(delim) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) {
    (void)http::multipart_boundary(in);
    return 0;
  }
  auto boundary = http::multipart_boundary(in.substr(0, nl));
  const std::string b = boundary.ok() ? *boundary : std::string("fuzzboundary");
  const std::string_view body = in.substr(nl + 1);

  const unsigned pick = size > 0 ? data[0] : 0;
  http::MultipartLimits limits;
  limits.max_memory = 64 + (pick & 3) * 512;
  limits.max_parts = 64;
  limits.max_header_bytes = 1024;
  limits.max_body = 1 << 20;
  ChunkReader r(body, 1 + (pick >> 2) % 17);
  auto form = http::parse_multipart(r, b, limits);
  if (!form.ok()) return 0;

  for (const auto& f : form->all_files()) {
    auto c = f->read_all(SIZE_MAX);
    if (!c.ok() || c->size() != f->size() || f->filename().empty()) __builtin_trap();
  }

  // Write it out again under a boundary none of the contents holds.
  std::string nb;
  for (unsigned i = 0;; ++i) {
    nb = "plm" + std::to_string(i);
    if (!contains_delimiter(*form, "\r\n--" + nb)) break;
  }
  std::string out;
  for (const auto& [k, vs] : form->values().map()) {
    for (const auto& v : vs) {
      out += "--" + nb + "\r\nContent-Disposition: form-data; name=" + quoted(k) + "\r\n\r\n" + v + "\r\n";
    }
  }
  for (const auto& f : form->all_files()) {
    out += "--" + nb + "\r\nContent-Disposition: form-data; name=" + quoted(f->field()) + "; filename*=UTF-8''" +
           pct(f->filename()) + "\r\n";
    if (!f->content_type().empty()) out += "Content-Type: " + std::string(f->content_type()) + "\r\n";
    out += "\r\n" + *f->read_all(SIZE_MAX) + "\r\n";
  }
  out += "--" + nb + "--\r\n";

  io::StringReader again(out);
  http::MultipartLimits roomy;
  roomy.max_memory = 1 << 16;
  auto back = http::parse_multipart(again, nb, roomy);
  if (!back.ok()) __builtin_trap();
  if (back->values().map() != form->values().map()) __builtin_trap();
  if (back->all_files().size() != form->all_files().size()) __builtin_trap();
  for (size_t i = 0; i < form->all_files().size(); ++i) {
    const auto& x = *form->all_files()[i];
    const auto& y = *back->all_files()[i];
    if (x.field() != y.field() || x.filename() != y.filename() || x.content_type() != y.content_type() ||
        *x.read_all(SIZE_MAX) != *y.read_all(SIZE_MAX)) {
      __builtin_trap();
    }
  }
  return 0;
}
