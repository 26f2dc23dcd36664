#include "internal/platform/http/multipart.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/headers.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::platform::http {

namespace fs = platform::fs;
namespace text = platform::text;

namespace {

constexpr size_t kReadChunk = 64 << 10;
// Blanks a sender may put between a boundary and its line end (RFC 2046
// transport padding); longer runs are not taken for a boundary line.
constexpr size_t kMaxPadding = 128;

Error malformed(std::string_view what) { return Error(strf("multipart: %s", what), ErrMalformedMultipart); }

using base::errno_text;

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_bchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != 0;
}

bool valid_boundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (unsigned char c : b) {
    if (!is_bchar(c)) return false;
  }
  return true;
}

void skip_ows(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::string_view take_token(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && is_tchar(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(start, i - start);
}

// A quoted string starting at s[i] == '"'. A backslash escapes only a
// quote or a backslash; before anything else it stands for itself, as in
// the Windows paths some browsers send as file names.
std::optional<std::string> take_quoted(std::string_view s, size_t& i) {
  std::string out;
  for (++i; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      out.push_back(s[++i]);
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return std::nullopt;  // no closing quote
}

struct HeaderValue {
  std::string value;                                        // the media type or disposition, lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// `token [ "/" token ] *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )`
// as in Content-Type and Content-Disposition; nullopt when it does not parse
// or names a parameter twice.
std::optional<HeaderValue> parse_header_value(std::string_view s, bool with_subtype) {
  HeaderValue out;
  size_t i = 0;
  skip_ows(s, i);
  std::string_view type = take_token(s, i);
  if (type.empty()) return std::nullopt;
  out.value = text::ascii_lower(type);
  if (with_subtype) {
    if (i >= s.size() || s[i] != '/') return std::nullopt;
    ++i;
    std::string_view sub = take_token(s, i);
    if (sub.empty()) return std::nullopt;
    out.value += "/" + text::ascii_lower(sub);
  }
  for (;;) {
    skip_ows(s, i);
    if (i == s.size()) return out;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skip_ows(s, i);
    if (i == s.size() || s[i] == ';') continue;  // an empty parameter
    std::string name = text::ascii_lower(take_token(s, i));
    if (name.empty() || i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      auto q = take_quoted(s, i);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      std::string_view t = take_token(s, i);
      if (t.empty()) return std::nullopt;
      value = std::string(t);
    }
    if (out.param(name) != nullptr) return std::nullopt;
    out.params.emplace_back(std::move(name), std::move(value));
  }
}

// An RFC 8187 extended value ("UTF-8''na%C3%AFve.png") as UTF-8; nullopt
// for a malformed value or a character set other than UTF-8, US-ASCII and
// ISO-8859-1.
std::optional<std::string> decode_ext_value(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = text::ascii_lower(v.substr(0, q1));
  const bool latin1 = charset == "iso-8859-1";
  if (charset != "utf-8" && charset != "us-ascii" && !latin1) return std::nullopt;
  std::string raw;
  const std::string_view enc = v.substr(q2 + 1);
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      raw.push_back(enc[i]);
      continue;
    }
    if (i + 2 >= enc.size()) return std::nullopt;
    const int hi = text::hex_digit_value(enc[i + 1]);
    const int lo = text::hex_digit_value(enc[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  if (!latin1) return raw;
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// The last element of a client-side path ("C:\up\logo.png" -> "logo.png").
std::string base_name(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last == "." || last == "..") return std::string();
  return std::string(last);
}

// A file name a later caller may show or store: UTF-8 without control
// characters (the quoted form's header line already refuses them; the
// percent-encoded form could smuggle them in).
bool acceptable_file_name(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return text::valid_utf8(name);
}

// A header line of a part: "Name: value".
bool parse_header_line(std::string_view line, std::string& name, std::string& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view n = line.substr(0, colon);
  if (!valid_header_name(n)) return false;
  std::string_view v = line.substr(colon + 1);
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  name.assign(n);
  value.assign(trim_ows(v));
  return true;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return Error(strf("multipart: write spool file: %s", errno_text(errno)));
    }
    data.remove_prefix(static_cast<size_t>(k));
  }
  return Status();
}

Result<int> open_spool_file(const std::string& dir) {
  const std::string d = dir.empty() ? std::string("/tmp") : dir;
  auto fd = fs::open_anonymous_file(d);
  if (!fd.ok()) return Error(strf("multipart: create spool file in %s: %s", d, fd.error().message()));
  return *fd;
}

class SpoolReader final : public io::Reader {
 public:
  explicit SpoolReader(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t k = ::pread(fd_, buf, n, static_cast<off_t>(off_));
      if (k < 0) {
        if (errno == EINTR) continue;
        return Error(strf("multipart: read spool file: %s", errno_text(errno)));
      }
      off_ += static_cast<uint64_t>(k);
      return static_cast<size_t>(k);
    }
  }

 private:
  int fd_;
  uint64_t off_ = 0;
};

// The body as a window over a stream: the bytes read but not yet used.
// It starts with a line end that the stream did not send, so that the
// first boundary line, which may open the body, reads like every other.
class Scanner {
 public:
  Scanner(io::Reader& in, uint64_t max_body) : in_(in), max_body_(max_body), buf_("\r\n") {}

  std::string_view avail() const { return std::string_view(buf_).substr(pos_); }
  void consume(size_t n) { pos_ += n; }
  bool eof() const { return eof_; }

  // Reads more of the stream (at the end: sets eof()).
  Status fill() {
    if (eof_) return Status();
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    // Read into a scratch chunk and append what came: a client that sends
    // a byte at a time must not cost a chunk's worth of work per byte.
    if (!chunk_) chunk_ = std::make_unique<char[]>(kReadChunk);
    auto k = in_.read(chunk_.get(), kReadChunk);
    if (!k.ok()) {
      if (is(k.error(), ErrBodyTooLarge)) return std::move(k).error();
      return errorf("multipart: read body: %w", k.error());
    }
    buf_.append(chunk_.get(), *k);
    if (*k == 0) {
      eof_ = true;
      return Status();
    }
    read_ += *k;
    if (read_ > max_body_) return Error(ErrBodyTooLarge);
    return Status();
  }

 private:
  io::Reader& in_;
  uint64_t max_body_;
  uint64_t read_ = 0;
  std::string buf_;
  std::unique_ptr<char[]> chunk_;
  size_t pos_ = 0;
  bool eof_ = false;
};

enum class After { Close, Next, NotBoundary, NeedMore };

// What follows "CRLF--boundary" in `rest`: "--" closes the body, blanks and
// a line end start the next part; anything else means the bytes were data.
std::pair<After, size_t> after_boundary(std::string_view rest, bool eof) {
  if (rest.size() < 2) return {eof ? After::NotBoundary : After::NeedMore, 0};
  if (rest[0] == '-' && rest[1] == '-') return {After::Close, 2};
  size_t i = 0;
  while (i < rest.size() && i <= kMaxPadding && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  if (i > kMaxPadding) return {After::NotBoundary, 0};
  if (i + 2 > rest.size()) return {eof ? After::NotBoundary : After::NeedMore, 0};
  if (rest[i] == '\r' && rest[i + 1] == '\n') return {After::Next, i + 2};
  return {After::NotBoundary, 0};
}

}  // namespace

// Builds a form from one body; friend of the form and its files.
class MultipartBuilder {
 public:
  MultipartBuilder(io::Reader& body, std::string_view boundary, const MultipartLimits& limits)
      : sc_(body, limits.max_body), delim_("\r\n--" + std::string(boundary)), limits_(limits) {}

  Result<MultipartForm> run() {
    PLM_ASSIGN_OR_RETURN(bool closed, skip_preamble());
    size_t parts = 0;
    while (!closed) {
      if (++parts > limits_.max_parts) return Error(ErrTooManyParts);
      PLM_ASSIGN_OR_RETURN(Headers h, read_part_header());
      PLM_ASSIGN_OR_RETURN(closed, read_part(std::move(h)));
    }
    return std::move(form_);
  }

 private:
  enum class Kind { Drop, Value, File };

  // Up to and over the first boundary line; true when it closes the body.
  Result<bool> skip_preamble() {
    size_t skipped = 0;
    for (;;) {
      const std::string_view a = sc_.avail();
      const size_t p = a.find(delim_);
      if (p != std::string_view::npos) {
        const auto [after, len] = after_boundary(a.substr(p + delim_.size()), sc_.eof());
        if (after == After::NeedMore) {
          PLM_TRY(sc_.fill());
          continue;
        }
        if (after == After::NotBoundary) {
          sc_.consume(p + 1);
          skipped += p + 1;
        } else {
          if (skipped + p > limits_.max_header_bytes) return malformed("no boundary at the start of the body");
          sc_.consume(p + delim_.size() + len);
          return after == After::Close;
        }
      } else {
        if (sc_.eof()) return malformed("no boundary in body");
        const size_t keep = delim_.size() - 1;
        if (a.size() > keep) {
          sc_.consume(a.size() - keep);
          skipped += a.size() - keep;
        }
      }
      if (skipped > limits_.max_header_bytes) return malformed("no boundary at the start of the body");
      if (p == std::string_view::npos) PLM_TRY(sc_.fill());
    }
  }

  Result<Headers> read_part_header() {
    Headers h;
    size_t used = 0;
    for (;;) {
      const std::string_view a = sc_.avail();
      const size_t e = a.find("\r\n");
      if (e == std::string_view::npos) {
        if (used + a.size() > limits_.max_header_bytes) return malformed("part header too large");
        if (sc_.eof()) return malformed("body ends inside a part header");
        PLM_TRY(sc_.fill());
        continue;
      }
      used += e + 2;
      if (used > limits_.max_header_bytes) return malformed("part header too large");
      const std::string_view line = a.substr(0, e);
      if (line.empty()) {
        sc_.consume(2);
        return h;
      }
      std::string name, value;
      if (!parse_header_line(line, name, value)) return malformed("malformed part header line");
      h.add_raw(name, value);
      sc_.consume(e + 2);
    }
  }

  // Reads one part's content into its place; true when the boundary after
  // it closes the body.
  Result<bool> read_part(Headers h) {
    Kind kind = Kind::Drop;
    std::string name, filename;
    const std::string_view disposition = h.get("Content-Disposition");
    if (!disposition.empty()) {
      auto d = parse_header_value(disposition, false);
      if (!d) return malformed("malformed Content-Disposition");
      if (d->value == "form-data" && d->param("name") != nullptr && !d->param("name")->empty()) {
        name = *d->param("name");
        const std::string* ext = d->param("filename*");
        const std::string* plain = d->param("filename");
        std::optional<std::string> decoded;
        // The extended form wins; one in a character set this reader does
        // not know falls back to the plain form, and without that the part
        // is refused rather than taken for a text value.
        if (ext != nullptr && !ext->empty()) decoded = decode_ext_value(*ext);
        if (!decoded && plain != nullptr && !plain->empty()) decoded = *plain;
        if (!decoded && ext != nullptr && !ext->empty()) return malformed("undecodable filename* parameter");
        if (decoded) {
          if (!acceptable_file_name(*decoded)) return malformed("file name with control characters or invalid UTF-8");
          filename = base_name(*decoded);
          kind = Kind::File;
        } else {
          kind = Kind::Value;
        }
      }
    }

    std::string value;
    std::unique_ptr<MultipartFile> file;
    if (kind == Kind::File) file = std::make_unique<MultipartFile>(name, filename, std::move(h));
    auto sink = [&](std::string_view data) -> Status {
      if (data.empty() || kind == Kind::Drop) return Status();
      if (kind == Kind::Value) {
        if (memory_ + value.size() + data.size() > limits_.max_memory) return Error(ErrMultipartTooLarge);
        value.append(data);
        return Status();
      }
      file->size_ += data.size();
      if (file->fd_ < 0 && memory_ + file->data_.size() + data.size() <= limits_.max_memory) {
        file->data_.append(data);
        return Status();
      }
      if (file->fd_ < 0) {
        if (spooled_ >= limits_.max_spooled_files) {
          return errorf("%w (more than %d files in temporary files)", Error(ErrMultipartTooLarge),
                        limits_.max_spooled_files);
        }
        PLM_ASSIGN_OR_RETURN(file->fd_, open_spool_file(limits_.temp_dir));
        ++spooled_;
        PLM_TRY(write_all(file->fd_, file->data_));
        std::string().swap(file->data_);
      }
      return write_all(file->fd_, data);
    };

    for (;;) {
      const std::string_view a = sc_.avail();
      const size_t p = a.find(delim_);
      if (p != std::string_view::npos) {
        const auto [after, len] = after_boundary(a.substr(p + delim_.size()), sc_.eof());
        if (after == After::NeedMore) {
          // What lies before the candidate is content whatever follows it;
          // handing it over now keeps the next search short.
          PLM_TRY(sink(a.substr(0, p)));
          sc_.consume(p);
          PLM_TRY(sc_.fill());
          continue;
        }
        if (after == After::NotBoundary) {
          PLM_TRY(sink(a.substr(0, p + 1)));
          sc_.consume(p + 1);
          continue;
        }
        PLM_TRY(sink(a.substr(0, p)));
        sc_.consume(p + delim_.size() + len);
        if (kind == Kind::Value) {
          memory_ += value.size();
          form_.values_.add(name, value);
        } else if (kind == Kind::File) {
          memory_ += file->data_.size();
          form_.files_.push_back(std::move(file));
        }
        return after == After::Close;
      }
      if (sc_.eof()) return malformed("body ends before the closing boundary");
      const size_t keep = delim_.size() - 1;
      if (a.size() > keep) {
        PLM_TRY(sink(a.substr(0, a.size() - keep)));
        sc_.consume(a.size() - keep);
      }
      PLM_TRY(sc_.fill());
    }
  }

  Scanner sc_;
  std::string delim_;
  const MultipartLimits& limits_;
  MultipartForm form_;
  size_t memory_ = 0;   // values and in-memory file contents kept so far
  size_t spooled_ = 0;  // file parts held in temporary files
};

MultipartFile::MultipartFile(std::string field, std::string filename, Headers headers)
    : field_(std::move(field)), filename_(std::move(filename)), headers_(std::move(headers)) {}

MultipartFile::~MultipartFile() {
  if (fd_ >= 0) ::close(fd_);
}

MultipartFile::MultipartFile(MultipartFile&& o) noexcept
    : field_(std::move(o.field_)),
      filename_(std::move(o.filename_)),
      headers_(std::move(o.headers_)),
      data_(std::move(o.data_)),
      fd_(o.fd_),
      size_(o.size_) {
  o.fd_ = -1;
  o.size_ = 0;
}

MultipartFile& MultipartFile::operator=(MultipartFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    field_ = std::move(o.field_);
    filename_ = std::move(o.filename_);
    headers_ = std::move(o.headers_);
    data_ = std::move(o.data_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
    o.size_ = 0;
  }
  return *this;
}

std::unique_ptr<io::Reader> MultipartFile::open() const {
  if (fd_ >= 0) return std::make_unique<SpoolReader>(fd_);
  return std::make_unique<io::StringReader>(data_);
}

Result<std::string> MultipartFile::read_all(size_t limit) const {
  if (size_ > limit) return Error(io::ErrTooLarge);
  if (fd_ < 0) return data_;
  auto r = open();
  return io::read_all(*r, limit);
}

const MultipartFile* MultipartForm::file(std::string_view name) const {
  for (const auto& f : files_) {
    if (f->field() == name) return f.get();
  }
  return nullptr;
}

std::vector<const MultipartFile*> MultipartForm::files(std::string_view name) const {
  std::vector<const MultipartFile*> out;
  for (const auto& f : files_) {
    if (f->field() == name) out.push_back(f.get());
  }
  return out;
}

Result<std::string> multipart_boundary(std::string_view content_type) {
  auto v = parse_header_value(content_type, true);
  if (!v || v->value != "multipart/form-data") return Error(ErrNotMultipart);
  const std::string* b = v->param("boundary");
  if (b == nullptr) return malformed("no boundary in Content-Type");
  if (!valid_boundary(*b)) return malformed("invalid boundary in Content-Type");
  return *b;
}

Result<MultipartForm> parse_multipart(io::Reader& body, std::string_view boundary, const MultipartLimits& limits) {
  if (!valid_boundary(boundary)) return malformed("invalid boundary");
  MultipartBuilder b(body, boundary, limits);
  return b.run();
}

namespace {

// What parse_multipart_form leaves on the request for a later call.
struct parsedMultipart {
  std::shared_ptr<const MultipartForm> form;
  std::optional<Error> error;
};

}  // namespace

Result<std::shared_ptr<const MultipartForm>> parse_multipart_form(Request& r, const MultipartLimits& limits) {
  if (const auto* done = r.value<parsedMultipart>()) {
    if (done->form) return done->form;
    return *done->error;
  }
  auto parse = [&]() -> Result<std::shared_ptr<const MultipartForm>> {
    PLM_ASSIGN_OR_RETURN(std::string boundary, multipart_boundary(r.header("Content-Type")));
    PLM_ASSIGN_OR_RETURN(MultipartForm f, parse_multipart(r.body(), boundary, limits));
    return std::make_shared<const MultipartForm>(std::move(f));
  };
  auto res = parse();
  auto record = std::make_shared<parsedMultipart>();
  if (res.ok()) {
    r.set_post_form((*res)->values());
    record->form = *res;
  } else {
    record->error = res.error();
  }
  r.set_value<parsedMultipart>(std::move(record));
  return res;
}

}  // namespace pellomar::platform::http
