/*
 * Tests the multipart/form-data parser with bodies built as strings. The helpers part(), field(),
 * filePart() and close() write the wire format around the shared boundary kB, and parse() feeds
 * the result through a reader whose step decides where the input is cut. The tests cover accepted
 * forms, file names, refusals with their expected error, the boundary parameter and spooling to
 * disk. The last one sends raw requests to a running server and judges the parser by the handler's
 * reply. A body parses only when a closing delimiter follows its last part, so an accepted case
 * must end with one.
 */
#include "internal/platform/http/multipart.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "internal/platform/base/format.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/http/server_testing.hpp"

namespace pellomar::platform::http {
namespace {

using ::testing::ElementsAre;

// Hands out the body in pieces of at most `step` bytes, so every chunk
// boundary of the scanner gets crossed somewhere.
class SlowReader final : public io::Reader {
 public:
  SlowReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The smallest of the three bounds wins. Once all data is handed out the remainder is 0, so
    // the read returns 0, which is how the parser learns of the end of the stream.
    const size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy(data_.data() + pos_, data_.data() + pos_ + k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Delivers its head in one read and fails on the next, which imitates a connection that breaks in
// the middle of a part.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(std::string head) : head_(std::move(head)) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (sent_) return Error("connection reset");
    sent_ = true;
    // What does not fit into the first buffer is never delivered, because the next call fails
    // regardless. Keep the head short enough for a single read.
    const size_t k = std::min(n, head_.size());
    std::copy(head_.data(), head_.data() + k, buf);
    return k;
  }

 private:
  std::string head_;
  bool sent_ = false;
};

// A temporary directory that must be empty again when the test looks.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/plm-multipart-XXXXXX";
    EXPECT_NE(::mkdtemp(t), nullptr);
    path_ = t;
  }
  // rmdir removes only an empty directory and its result is dropped, so a leftover file shows up
  // through entries(), not here.
  ~TempDir() { ::rmdir(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Names in the directory without the "." and ".." entries that readdir also reports. The list is
  // empty too when the directory cannot be opened.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

 private:
  std::string path_;
};

// The boundary as the Content-Type carries it. A delimiter line puts two more dashes in front, so
// in the body it starts with six dashes.
constexpr std::string_view kB = "----plmBoundary7MA4YWxk";

// `headers` must bring the CRLF of its last line, since the format adds only the empty line that
// ends the block. For "X: y\r\n" and "v" the text after the delimiter line is "X: y\r\n\r\nv\r\n".
// The last CRLF belongs to the delimiter that follows and is not part of the content.
std::string part(std::string_view headers, std::string_view content) {
  return strf("--%s\r\n%s\r\n%s\r\n", kB, headers, content);
}
std::string field(std::string_view name, std::string_view value) {
  return part(strf("Content-Disposition: form-data; name=\"%s\"\r\n", name), value);
}
// The name and file name go between the quotes unescaped, so a test can send raw backslashes, but
// a quote in them would end the parameter early.
std::string filePart(std::string_view name, std::string_view filename, std::string_view content,
                     std::string_view type = "application/octet-stream") {
  return part(strf("Content-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\nContent-Type: %s\r\n", name,
                   filename, type),
              content);
}
std::string close() { return strf("--%s--\r\n", kB); }

// The default step is larger than the bodies used here, so the parser's own buffer decides the
// read size unless a test asks for smaller pieces. The reader is gone when this returns; the form
// has to stand on its own contents.
Result<MultipartForm> parse(const std::string& body, MultipartLimits limits = {}, size_t step = 1 << 20) {
  SlowReader r(body, step);
  return parse_multipart(r, kB, limits);
}

TEST(Multipart, FieldsAndFiles) {
  // Content that looks like a boundary without being one stays data.
  const std::string tricky = strf("a\r\n--%sX\r\n--%s  x\r\n-- %s\r\nend", kB, kB, kB);
  // Besides the ordinary parts this holds a Windows path as file name, an empty file, a repeated
  // field name and two parts that must be dropped. The closing delimiter has a blank after it, and
  // the epilogue repeats the delimiter text in the middle of a line, where it must not count.
  const std::string body = "preamble to ignore\r\n" + field("org_name", "ACME  Ümlaut") + field("csrf", "tok.en") +
                           field("empty", "") + filePart("logo", "C:\\Users\\me\\logo.png", tricky, "image/png") +
                           filePart("logo", "second.jpg", "") +
                           part("Content-Disposition: form-data; name=\"multi\"\r\n", "1") +
                           part("Content-Disposition: form-data; name=\"multi\"\r\n", "2") +
                           part("Content-Disposition: form-data; name=\"nofile\"; filename=\"\"\r\n", "") +
                           part("Content-Type: text/plain\r\n", "no disposition: dropped") +
                           part("Content-Disposition: attachment; name=\"x\"\r\n", "not form-data: dropped") +
                           strf("--%s-- \r\nepilogue --%s\r\n", kB, kB);
  // Step 1 splits every delimiter at each of its bytes, 7 and 64 cut at shifting places, and the
  // last step leaves the cuts to the parser. The outcome must not depend on it.
  for (size_t step : {size_t{1}, size_t{7}, size_t{64}, size_t{1} << 20}) {
    auto f = parse(body, {}, step);
    ASSERT_TRUE(f.ok()) << step << ": " << f.error().message();
    EXPECT_EQ(f->value("org_name"), "ACME  Ümlaut") << step;
    EXPECT_EQ(f->value("csrf"), "tok.en");
    EXPECT_TRUE(f->values().has("empty"));
    EXPECT_THAT(f->values().all("multi"), ElementsAre("1", "2"));
    EXPECT_TRUE(f->values().has("nofile"));  // a file input left empty is a value
    EXPECT_FALSE(f->values().has("x"));
    // The five names are org_name, csrf, empty, multi and nofile. The two values of multi share
    // one entry, and the dropped parts add none.
    EXPECT_EQ(f->values().map().size(), 5u);
    ASSERT_EQ(f->files("logo").size(), 2u);
    const MultipartFile* logo = f->file("logo");
    EXPECT_EQ(logo->filename(), "logo.png");
    EXPECT_EQ(logo->content_type(), "image/png");
    EXPECT_EQ(logo->size(), tricky.size());
    EXPECT_EQ(*logo->read_all(1 << 20), tricky) << step;
    EXPECT_TRUE(logo->in_memory());
    EXPECT_EQ(f->files("logo")[1]->filename(), "second.jpg");
    EXPECT_EQ(f->files("logo")[1]->size(), 0u);
    EXPECT_EQ(f->file("nofile"), nullptr);
  }
}

TEST(Multipart, FileNames) {
  struct Case {
    const char* disposition;
    const char* want;
  };
  // These fix the order of the steps: escapes and percent codes are decoded first, then the last
  // path element is taken, so "dir%2F." becomes "dir/." and ends as an empty name. A decodable
  // filename* wins over filename wherever it stands. With the charset koi8-r it is passed over in
  // favour of filename. The byte E9 in iso-8859-1 comes out as UTF-8.
  const Case cases[] = {
      {R"(form-data; name="f"; filename="a\"b.png")", "a\"b.png"},
      {R"(form-data; name="f"; filename="../../etc/passwd")", "passwd"},
      {R"(form-data; name="f"; filename*=UTF-8''na%C3%AFve%20logo.png; filename="naive.png")", "naïve logo.png"},
      {R"(form-data; name="f"; filename*=iso-8859-1''caf%E9.png)", "café.png"},
      {R"(form-data; name="f"; filename*=koi8-r''x.png; filename="fallback.png")", "fallback.png"},
      {R"(FORM-DATA; NAME=f; FILENAME=plain.png)", "plain.png"},
      // A name without a usable last element is still a file, without a name.
      {R"(form-data; name="f"; filename="..")", ""},
      {R"(form-data; name="f"; filename*=UTF-8''dir%2F.)", ""},
  };
  for (const auto& c : cases) {
    auto f = parse(part(strf("Content-Disposition: %s\r\n", c.disposition), "x") + close());
    ASSERT_TRUE(f.ok()) << c.disposition << ": " << f.error().message();
    ASSERT_NE(f->file("f"), nullptr) << c.disposition;
    EXPECT_EQ(f->file("f")->filename(), c.want) << c.disposition;
  }
}

TEST(Multipart, RefusesMalformedAndOversizedBodies) {
  const std::string disp = "Content-Disposition: form-data; name=\"a\"\r\n";
  // Each limit is small enough to be passed by one case without meeting another first. Two values
  // of 600 bytes exceed the 1024 of memory while their body stays under 8192, and 5000 header
  // bytes pass 256 but not the body cap. A file of 9000 bytes may leave memory, so the body cap is
  // what stops it.
  MultipartLimits tight;
  tight.max_parts = 3;
  tight.max_header_bytes = 256;
  tight.max_memory = 1024;
  tight.max_body = 8192;
  struct Case {
    const char* name;
    std::string body;
    const Sentinel* want;
  };
  const Case cases[] = {
      {"empty body", "", &ErrMalformedMultipart},
      {"no boundary at all", "just some text\r\n", &ErrMalformedMultipart},
      {"other boundary", "--other\r\n" + disp + "\r\nx\r\n--other--\r\n", &ErrMalformedMultipart},
      {"long preamble", std::string(1000, 'p') + "\r\n" + field("a", "1") + close(), &ErrMalformedMultipart},
      {"no closing boundary", field("a", "1"), &ErrMalformedMultipart},
      {"cut inside content", strf("--%s\r\n%s\r\nhalf a val", kB, disp), &ErrMalformedMultipart},
      {"cut inside header", strf("--%s\r\nContent-Disp", kB), &ErrMalformedMultipart},
      {"cut after boundary", strf("--%s", kB), &ErrMalformedMultipart},
      {"header without colon", part("Content-Disposition form-data\r\n", "x") + close(), &ErrMalformedMultipart},
      {"header with bad name", part("Bad Name: x\r\n", "x") + close(), &ErrMalformedMultipart},
      {"folded header", part(disp + " folded\r\n", "x") + close(), &ErrMalformedMultipart},
      {"control byte in header", part("X-A: a\x01z\r\n" + disp, "x") + close(), &ErrMalformedMultipart},
      {"bare LF in header", part("X-A: a\nB: c\r\n" + disp, "x") + close(), &ErrMalformedMultipart},
      {"unclosed quote", part("Content-Disposition: form-data; name=\"a\r\n", "x") + close(), &ErrMalformedMultipart},
      {"duplicate parameter", part("Content-Disposition: form-data; name=a; name=b\r\n", "x") + close(),
       &ErrMalformedMultipart},
      {"parameter without value", part("Content-Disposition: form-data; name\r\n", "x") + close(),
       &ErrMalformedMultipart},
      {"header block too large", part(std::string("X-Pad: ") + std::string(300, 'p') + "\r\n" + disp, "x") + close(),
       &ErrMalformedMultipart},
      {"endless header line", strf("--%s\r\n", kB) + std::string(5000, 'h'), &ErrMalformedMultipart},
      {"too many parts", field("a", "1") + field("b", "2") + field("c", "3") + field("d", "4") + close(),
       &ErrTooManyParts},
      {"values over the memory limit", field("a", std::string(600, 'v')) + field("b", std::string(600, 'v')) + close(),
       &ErrMultipartTooLarge},
      {"body over the cap", filePart("f", "f.bin", std::string(9000, 'b')) + close(), &ErrBodyTooLarge},
      {"line break smuggled into a file name",
       part("Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''a%0D%0Ab.png\r\n", "x") + close(),
       &ErrMalformedMultipart},
      {"NUL in a file name",
       part("Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''a%00b\r\n", "x") + close(),
       &ErrMalformedMultipart},
      {"file name not UTF-8",
       part("Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''%FF.png\r\n", "x") + close(),
       &ErrMalformedMultipart},
      {"undecodable filename* alone",
       part("Content-Disposition: form-data; name=\"f\"; filename*=koi8-r''x\r\n", "x") + close(),
       &ErrMalformedMultipart},
  };
  for (const auto& c : cases) {
    // Step 3 makes the refusal happen across many short reads, and the large step in few. Both
    // must give the same kind of error.
    for (size_t step : {size_t{3}, size_t{1} << 20}) {
      auto f = parse(c.body, tight, step);
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_TRUE(is(f.error(), *c.want)) << c.name << ": " << f.error().message();
      // rfind with position 0 can match only at the start, so this is a prefix test. The body
      // limit's error is exempt because it need not carry the multipart prefix.
      EXPECT_EQ(f.error().message().rfind("multipart: ", 0) == 0 || is(f.error(), ErrBodyTooLarge), true)
          << c.name << ": " << f.error().message();
    }
  }
  // A read error of the stream is passed on, not taken for a malformed body.
  FailingReader broken(strf("--%s\r\n%s\r\nsome", kB, disp));
  // The head stops inside the content of a part, so the failure arrives when the parser asks for
  // more of a value it has begun.
  auto f = parse_multipart(broken, kB);
  ASSERT_FALSE(f.ok());
  EXPECT_FALSE(is(f.error(), ErrMalformedMultipart));
  EXPECT_EQ(f.error().message(), "multipart: read body: connection reset");
}

TEST(Multipart, Boundaries) {
  struct Case {
    const char* content_type;
    const char* boundary;  // nullptr: refused
    const Sentinel* want;
  };
  // An empty value is told apart by its quotes: bare "boundary=" expects ErrNotMultipart, while a
  // quoted empty string expects ErrMalformedMultipart. A blank inside a quoted boundary is
  // accepted, but not at its end.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", nullptr},
      {"Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c", nullptr},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW",
       nullptr},
      {"application/x-www-form-urlencoded", nullptr, &ErrNotMultipart},
      {"multipart/mixed; boundary=abc", nullptr, &ErrNotMultipart},
      {"", nullptr, &ErrNotMultipart},
      {"multipart/form-data", nullptr, &ErrMalformedMultipart},
      {"multipart/form-data; boundary=", nullptr, &ErrNotMultipart},
      {"multipart/form-data; boundary=\"\"", nullptr, &ErrMalformedMultipart},
      {"multipart/form-data; boundary=\"ends with blank \"", nullptr, &ErrMalformedMultipart},
      {"multipart/form-data; boundary=\"semi;colon\"", nullptr, &ErrMalformedMultipart},
  };
  for (const auto& c : cases) {
    auto b = multipart_boundary(c.content_type);
    // A null boundary marks a refused case, and only then is `want` dereferenced; accepted cases
    // leave it null.
    if (c.boundary != nullptr) {
      ASSERT_TRUE(b.ok()) << c.content_type << ": " << b.error().message();
      EXPECT_EQ(*b, c.boundary);
    } else {
      ASSERT_FALSE(b.ok()) << c.content_type;
      EXPECT_TRUE(is(b.error(), *c.want)) << c.content_type << ": " << b.error().message();
    }
  }
  // 70 characters is the longest boundary RFC 2046 allows, so 70 must pass and 71 must fail.
  std::string seventy(70, 'b');
  EXPECT_TRUE(multipart_boundary("multipart/form-data; boundary=" + seventy).ok());
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + seventy + "b").ok());
}

TEST(Multipart, SpoolsFilesBeyondTheMemoryBudgetToAnonymousFiles) {
  TempDir dir;
  MultipartLimits limits;
  // The field takes 500 bytes and the small file 400, which leaves 100. The big file does not fit
  // and is spooled, and its bytes must not stay charged to the budget, or the 4 bytes of "tail"
  // would be spooled as well.
  limits.max_memory = 1000;
  limits.temp_dir = dir.path();
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. Arbitrary byte
  // values show that spooled content is not treated as text.
  std::mt19937 rng(7);
  std::string big(300000, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  const std::string small(400, 's');
  const std::string body = field("a", std::string(500, 'a')) + filePart("small", "s.txt", small) +
                           filePart("big", "b.bin", big) + filePart("after", "t.txt", "tail") + close();
  // 4093 is prime, so the reads drift against buffers of a power-of-two size instead of ending at
  // the same edges.
  auto f = parse(body, limits, 4093);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_TRUE(dir.entries().empty());  // nothing ever carries a name in the directory
  const MultipartFile* s = f->file("small");
  const MultipartFile* b = f->file("big");
  EXPECT_TRUE(s->in_memory());
  EXPECT_FALSE(b->in_memory());
  EXPECT_TRUE(f->file("after")->in_memory());  // 4 bytes still fit
  EXPECT_EQ(b->size(), big.size());
  EXPECT_EQ(*b->read_all(big.size()), big);
  // The limit is inclusive: exactly the file's size succeeds, one byte less is refused.
  EXPECT_TRUE(is(b->read_all(big.size() - 1).error(), io::ErrTooLarge));
  // Two readers are independent.
  auto r1 = b->open();
  auto r2 = b->open();
  char x[10], y[10];
  ASSERT_EQ(*r1->read(x, 10), 10u);
  // The second read moves only r1, so x now holds bytes 10 to 19. If both readers shared the
  // descriptor's offset, r2 would start at byte 20 instead of 0.
  ASSERT_EQ(*r1->read(x, 10), 10u);
  ASSERT_EQ(*r2->read(y, 10), 10u);
  EXPECT_EQ(std::string(y, 10), big.substr(0, 10));
  EXPECT_EQ(std::string(x, 10), big.substr(10, 10));

  // Each spooled file holds a descriptor while the form lives; a form with
  // more of them than allowed is refused instead of exhausting the process.
  MultipartLimits few = limits;
  // Each of the three files is far over the 1000 bytes of memory and must be spooled. Two allowed
  // means the third is refused; three allowed means all pass, so the limit itself may be reached.
  few.max_spooled_files = 2;
  const std::string many = filePart("x", "1", big) + filePart("x", "2", big) + filePart("x", "3", big) + close();
  auto m = parse(many, few, 4093);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(is(m.error(), ErrMultipartTooLarge)) << m.error().message();
  few.max_spooled_files = 3;
  EXPECT_TRUE(parse(many, few, 4093).ok());

  MultipartLimits nowhere = limits;
  // The directory does not exist, so creating the spool file fails, and the error has to name the
  // directory that was tried.
  nowhere.temp_dir = dir.path() + "/missing";
  auto g = parse(body, nowhere);
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().message().find("create spool file in " + nowhere.temp_dir), std::string::npos);
}

// Through a running server: a chunked upload streams into the form, the CSRF
// field reaches post_form_value, and a body beyond the route's limit is
// refused while it is read.
TEST(Multipart, FromARequestBody) {
  TempDir dir;
  std::string big(200000, 'z');
  // One differing byte in the uniform content makes the comparison notice data that was shifted or
  // reordered, which a run of equal letters would hide.
  big[12345] = 'Q';
  const std::string body = field("csrf", "t0ken") + filePart("blob", "blob.bin", big) + close();
  // Just past the limit, so the refusal comes at the end of what was sent.
  const std::string over =
      field("csrf", "t0ken") + filePart("blob", "blob.bin", big + std::string(1100, 'o')) + close();
  Router router;
  // The handler reports its findings in the response text, and the assertions run on the client's
  // side. The route admits body.size() + 1000 bytes; `over` is 1100 bytes longer than `body` and
  // so passes the limit by 100.
  router.must_handle(
      "POST /upload",
      [&](ResponseWriter& w, Request& r) {
        MultipartLimits l;
        l.max_memory = 4096;
        l.temp_dir = dir.path();
        auto f = parse_multipart_form(r, l);
        if (!f.ok()) {
          write_text(w, is(f.error(), ErrBodyTooLarge) ? 413 : 400, f.error().message());
          return;
        }
        // The first call has already consumed the request's body, so this one can succeed only by
        // returning the stored form. The reply compares the two pointers, not the contents.
        auto again = parse_multipart_form(r, l);
        const MultipartFile* file = (*f)->file("blob");
        auto content = file ? file->read_all(1 << 20) : Result<std::string>(Error("no file"));
        write_text(w, 200,
                   strf("csrf=%s same=%t spooled=%t ok=%t", r.post_form_value("csrf"), again.ok() && *again == *f,
                        file && !file->in_memory(), content.ok() && *content == big));
      },
      RouteOptions{body.size() + 1000, Duration::zero()});
  // Declared after the router and the directory, so it is destroyed before both; the handler
  // refers to `dir` while requests run.
  testing::TestServer srv(router.handler());
  // Frames the body in chunks of at most 10000 bytes, each led by its size in hexadecimal: a full
  // chunk starts with "2710\r\n". The chunk of size 0 ends the body. These cuts ignore the part
  // borders, so delimiters and chunks need not line up.
  auto chunked = [&](const std::string& b) {
    std::string out;
    for (size_t i = 0; i < b.size(); i += 10000) {
      const std::string piece = b.substr(i, 10000);
      out += strf("%x\r\n", piece.size()) + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::string head = strf(
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      kB);
  {
    testing::RawConn c(srv.address());
    ASSERT_TRUE(c.send(head + chunked(body)).ok());
    auto a = c.read();
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(a->body, "csrf=t0ken same=true spooled=true ok=true\n");
  }
  {
    testing::RawConn c(srv.address());
    ASSERT_TRUE(c.send(head + chunked(over)).ok());
    auto a = c.read();
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->status, 413) << a->body;
  }
  {
    testing::RawConn c(srv.address());
    // A form in the other encoding must be turned down by its media type, and the reply is then
    // the plain text of ErrNotMultipart with the newline that ends the response text.
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 3\r\n\r\na=b")
                    .ok());
    auto a = c.read();
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->status, 400);
    EXPECT_EQ(a->body, std::string(ErrNotMultipart.text) + "\n");
  }
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace pellomar::platform::http
