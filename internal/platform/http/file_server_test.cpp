/*
 * Checks the static file answers through requests to a test server, and the type and date
 * functions directly. The fixture serves the "site" part of a small embedded tree under /static/,
 * and run() sends the rows of a table as raw request text and compares status, body and chosen
 * headers. The last test sets up its own server over a temporary file, because serve_open_file
 * reads from a descriptor and the test varies the size it is told.
 */
#include "internal/platform/http/file_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "internal/platform/http/cookie.hpp"
#include "internal/platform/http/server_testing.hpp"

namespace pellomar::platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tree: two files at the root, one in a directory, and one outside
// the subtree that is served, to prove a path cannot reach it.
const embed::File kFiles[] = {
    {"secret.txt", "outside"},
    {"site/app.js", "console.log(1);\n"},
    {"site/empty.bin", ""},
    {"site/img/a b.png", "\x89PNG-data"},
    {"site/tokens.css", "0123456789abcdefghij"},
};
const embed::FS kTree(kFiles);
const TimePoint kModified = TimePoint(std::chrono::seconds(1700000000));  // Tue, 14 Nov 2023 22:13:20 GMT
// The same instant as kModified, in the form the server writes; the conditional cases send it
// back, so the two have to change together.
const std::string kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";

// One request and what its answer must hold. `want` lists only the fields that matter to the case;
// others in the answer are not looked at.
struct Case {
  std::string name;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  int status;
  std::string body;                         // exact, unless it starts with "~" (a substring)
  std::map<std::string, std::string> want;  // header -> exact value ("" = absent)
};

class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest()
      : files_(kTree.sub("site"), FileServerOptions{kModified}), srv_(strip_prefix("/static/", files_.handler())) {}

  // A failed exchange ends this call at once, since ASSERT returns from the function it stands in,
  // while a wrong value is only recorded and the later cases still run.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string req = c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n";
      for (const auto& [k, v] : c.headers) req += k + ": " + v + "\r\n";
      req += "\r\n";
      auto res = testing::roundtrip(srv_.address(), req, c.method == "HEAD");
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->status, c.status);
      if (c.body.rfind("~", 0) == 0) {
        EXPECT_THAT(res->body, HasSubstr(c.body.substr(1)));
      } else {
        EXPECT_EQ(res->body, c.body);
      }
      for (const auto& [k, v] : c.want) {
        // An empty string means absent, so a case cannot ask for a field that is there with an
        // empty value.
        if (v.empty()) {
          EXPECT_FALSE(res->headers.has(k)) << k << ": " << res->headers.get(k);
        } else {
          EXPECT_EQ(res->headers.get(k), v) << k;
        }
      }
    }
  }

  // Members are built in this order, and the server's handler is made from files_, so files_ has
  // to stay first. Teardown runs the other way, the server before the files.
  FileServer files_;
  testing::TestServer srv_;
};

TEST_F(FileServerTest, ServesFilesWithTypeLengthAndValidators) {
  const std::string tag = files_.etag("tokens.css");
  // 32 hex digits and the two quotes.
  ASSERT_EQ(tag.size(), 34u);
  EXPECT_NE(tag, files_.etag("app.js"));
  EXPECT_EQ(files_.etag("missing.css"), "");
  // The extension of empty.bin is not in the type table and the file has no bytes, so its row
  // checks the fallback type and the zero length at once.
  run({
      {"css",
       "GET",
       "/static/tokens.css",
       {},
       200,
       "0123456789abcdefghij",
       {{"Content-Type", "text/css; charset=utf-8"},
        {"Content-Length", "20"},
        {"ETag", tag},
        {"Last-Modified", kModifiedText},
        {"Accept-Ranges", "bytes"},
        {"Cache-Control", ""}}},
      {"script",
       "GET",
       "/static/app.js",
       {},
       200,
       "console.log(1);\n",
       {{"Content-Type", "text/javascript; charset=utf-8"}}},
      {"escaped name in a directory",
       "GET",
       "/static/img/a%20b.png",
       {},
       200,
       "\x89PNG-data",
       {{"Content-Type", "image/png"}}},
      {"empty file",
       "GET",
       "/static/empty.bin",
       {},
       200,
       "",
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "0"}}},
      // HEAD declares what GET would send, even for a body the writer drops.
      {"head", "HEAD", "/static/tokens.css", {}, 200, "", {{"Content-Length", "20"}, {"ETag", tag}}},
      {"post",
       "POST",
       "/static/tokens.css",
       {{"Content-Length", "0"}},
       405,
       "~method not allowed",
       {{"Allow", "GET, HEAD"}}},
  });
}

// A 304 must carry the validators but neither Content-Type nor Content-Length:
// serve_representation sets those two only after the preconditions, so moving them up would break
// the first row.
TEST_F(FileServerTest, ConditionalRequests) {
  const std::string tag = files_.etag("tokens.css");
  // The same tag marked weak: If-None-Match ignores the mark and gives 304, while If-Match demands
  // a strong tag and gives 412.
  const std::string weak = "W/" + tag;
  // The dates sit on both sides of 22:13:20. With If-Modified-Since the exact second gives 304,
  // for the file has not changed after it, and 22:13:19 is one second too early and gives 200.
  // If-Unmodified-Since makes the same comparison the other way round: the exact second passes,
  // the day before gives 412.
  run({
      {"matching tag",
       "GET",
       "/static/tokens.css",
       {{"If-None-Match", tag}},
       304,
       "",
       {{"ETag", tag}, {"Last-Modified", kModifiedText}, {"Content-Type", ""}, {"Content-Length", ""}}},
      {"tag in a list, weakly compared",
       "GET",
       "/static/tokens.css",
       {{"If-None-Match", "\"other\", " + weak}},
       304,
       "",
       {}},
      {"star", "HEAD", "/static/tokens.css", {{"If-None-Match", "*"}}, 304, "", {}},
      {"other tag", "GET", "/static/tokens.css", {{"If-None-Match", "\"other\""}}, 200, "0123456789abcdefghij", {}},
      {"another file's tag", "GET", "/static/app.js", {{"If-None-Match", tag}}, 200, "console.log(1);\n", {}},
      {"unreadable list",
       "GET",
       "/static/tokens.css",
       {{"If-None-Match", "no-quotes"}},
       200,
       "0123456789abcdefghij",
       {}},
      {"not modified since", "GET", "/static/tokens.css", {{"If-Modified-Since", kModifiedText}}, 304, "", {}},
      {"not modified since, RFC 850 date",
       "GET",
       "/static/tokens.css",
       {{"If-Modified-Since", "Wednesday, 15-Nov-23 00:00:00 GMT"}},
       304,
       "",
       {}},
      {"not modified since, asctime date",
       "GET",
       "/static/tokens.css",
       {{"If-Modified-Since", "Wed Nov 15 00:00:00 2023"}},
       304,
       "",
       {}},
      {"modified since",
       "GET",
       "/static/tokens.css",
       {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       200,
       "0123456789abcdefghij",
       {}},
      {"bad date is ignored",
       "GET",
       "/static/tokens.css",
       {{"If-Modified-Since", "yesterday"}},
       200,
       "0123456789abcdefghij",
       {}},
      // If-None-Match decides alone when both are sent.
      {"tag differs, date matches",
       "GET",
       "/static/tokens.css",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", kModifiedText}},
       200,
       "0123456789abcdefghij",
       {}},
      {"if-match strong", "GET", "/static/tokens.css", {{"If-Match", tag}}, 200, "0123456789abcdefghij", {}},
      {"if-match weak never matches", "GET", "/static/tokens.css", {{"If-Match", weak}}, 412, "~precondition", {}},
      {"if-unmodified-since earlier",
       "GET",
       "/static/tokens.css",
       {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       412,
       "~precondition",
       {}},
      {"if-unmodified-since later",
       "GET",
       "/static/tokens.css",
       {{"If-Unmodified-Since", kModifiedText}},
       200,
       "0123456789abcdefghij",
       {}},
  });
}

TEST_F(FileServerTest, ByteRanges) {
  const std::string tag = files_.etag("tokens.css");
  // Digits at 0 to 9 and letters from 10 on make a position readable from the body: `f` is byte
  // 15, so "bytes=15-" must give "fghij".
  const std::string all = "0123456789abcdefghij";
  // A range that meets the file gives 206: "-3" starts at 20 - 3 = 17, and "18-99" is clipped to
  // 18-19. A well-formed one that misses it gives 416, as "20-" does because the last byte is 19.
  // A malformed, reversed or multiple range gives 200 with the whole file. In the If-Range rows
  // only the exact tag or date keeps the range.
  run({
      {"first bytes",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=0-3"}},
       206,
       "0123",
       {{"Content-Range", "bytes 0-3/20"},
        {"Content-Length", "4"},
        {"Content-Type", "text/css; charset=utf-8"},
        {"ETag", tag}}},
      {"open end",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=15-"}},
       206,
       "fghij",
       {{"Content-Range", "bytes 15-19/20"}}},
      {"suffix",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=-3"}},
       206,
       "hij",
       {{"Content-Range", "bytes 17-19/20"}}},
      {"suffix longer than the file",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=-50"}},
       206,
       all,
       {{"Content-Range", "bytes 0-19/20"}}},
      {"last beyond the end is clipped",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=18-99"}},
       206,
       "ij",
       {{"Content-Range", "bytes 18-19/20"}}},
      {"unit is case-insensitive, spaces allowed",
       "GET",
       "/static/tokens.css",
       {{"Range", "Bytes= 2-2 "}},
       206,
       "2",
       {}},
      {"one satisfiable among unsatisfiable",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=40-50, 1-1"}},
       206,
       "1",
       {}},
      {"beyond the end",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=20-"}},
       416,
       "~not satisfiable",
       {{"Content-Range", "bytes */20"}}},
      {"zero suffix", "GET", "/static/tokens.css", {{"Range", "bytes=-0"}}, 416, "~not satisfiable", {}},
      {"any range of an empty file",
       "GET",
       "/static/empty.bin",
       {{"Range", "bytes=0-"}},
       416,
       "~not satisfiable",
       {{"Content-Range", "bytes */0"}}},
      // Ranges the server does not take give the whole file.
      {"reversed", "GET", "/static/tokens.css", {{"Range", "bytes=5-2"}}, 200, all, {{"Content-Range", ""}}},
      {"unknown unit", "GET", "/static/tokens.css", {{"Range", "items=0-1"}}, 200, all, {}},
      {"garbage", "GET", "/static/tokens.css", {{"Range", "bytes=a-b"}}, 200, all, {}},
      {"several ranges", "GET", "/static/tokens.css", {{"Range", "bytes=0-1,5-6"}}, 200, all, {}},
      {"head ignores range",
       "HEAD",
       "/static/tokens.css",
       {{"Range", "bytes=0-3"}},
       200,
       "",
       {{"Content-Length", "20"}}},
      {"if-range with the tag", "GET", "/static/tokens.css", {{"Range", "bytes=0-0"}, {"If-Range", tag}}, 206, "0", {}},
      {"if-range with the date",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=0-0"}, {"If-Range", kModifiedText}},
       206,
       "0",
       {}},
      {"if-range with another tag",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}},
       200,
       all,
       {}},
      {"if-range with a weak tag",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=0-0"}, {"If-Range", "W/" + tag}},
       200,
       all,
       {}},
      {"if-range with another date",
       "GET",
       "/static/tokens.css",
       {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200,
       all,
       {}},
  });
}

// The root listing is compared whole, which fixes the order, the links and the markup; a change to
// the HTML in serve has to be made here too.
TEST_F(FileServerTest, ListsDirectoriesAndRefusesEverythingElse) {
  // The refused paths stop at different steps. "%2e%2e" and "..%2F" pass strip_prefix, because the
  // raw path still starts with /static/, and then decode to a ".." segment that tree_name refuses,
  // as it does a backslash or a NUL. "/static%2Fapp.js" has the prefix only after decoding and
  // stops in strip_prefix.
  run({
      {"root",
       "GET",
       "/static/",
       {},
       200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"app.js\">app.js</a>\n<a href=\"empty.bin\">empty.bin</a>\n<a href=\"img/\">img/</a>\n"
       "<a href=\"tokens.css\">tokens.css</a>\n</pre>\n",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"directory, names escaped", "GET", "/static/img/", {}, 200, "~<a href=\"a%20b.png\">a b.png</a>", {}},
      {"directory without slash", "GET", "/static/img", {}, 301, "~moved", {{"Location", "img/"}}},
      {"unknown", "GET", "/static/nope.js", {}, 404, "404 page not found\n", {{"ETag", ""}}},
      {"unknown directory", "GET", "/static/nope/", {}, 404, "404 page not found\n", {}},
      {"file with a slash", "GET", "/static/app.js/", {}, 404, "404 page not found\n", {}},
      {"case matters", "GET", "/static/APP.JS", {}, 404, "404 page not found\n", {}},
      // The subtree's neighbour stays out of reach however the path is spelt.
      {"escaped dot segments", "GET", "/static/%2e%2e/secret.txt", {}, 404, "404 page not found\n", {}},
      {"escaped slash and dots", "GET", "/static/..%2Fsecret.txt", {}, 404, "404 page not found\n", {}},
      {"backslash", "GET", "/static/..%5Csecret.txt", {}, 404, "404 page not found\n", {}},
      {"nul byte", "GET", "/static/app.js%00.png", {}, 404, "404 page not found\n", {}},
      {"prefix escaped", "GET", "/static%2Fapp.js", {}, 404, "404 page not found\n", {}},
      {"no prefix", "GET", "/app.js", {}, 404, "404 page not found\n", {}},
  });
}

TEST(FileServerFunctions, ContentTypeByExtension) {
  // The names cover the edges of the lookup: upper case, a dot in the directory part, no dot at
  // all, and a double extension, of which only the last part ("zst") is looked up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app.js", "text/javascript; charset=utf-8"}, {"tokens.CSS", "text/css; charset=utf-8"},
      {"manifest.json", "application/json"},        {"icon.svg", "image/svg+xml"},
      {"dir.v2/icon-192.png", "image/png"},         {"page.html", "text/html; charset=utf-8"},
      {"README", "application/octet-stream"},       {"archive.tar.zst", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(FileServerFunctions, HttpDates) {
  const TimePoint t = TimePoint(std::chrono::seconds(784111777));  // 1994-11-06 08:49:37 UTC
  // One instant in the three forms, then through http_date and back. The RFC 850 text has the year
  // as 94 and the asctime text pads the day with a blank, so both special steps are run.
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_EQ(parse_http_date(http_date(t)), t);
  // Besides the empty text, the rows break the zone, the month name, the day (32), the hour (25),
  // leave out the time, or use a form that is none of the three.
  for (const char* bad :
       {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:00:00 GMT", "Sunday, 06-Nov-94", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(parse_http_date(bad).has_value()) << bad;
  }
}

// A file larger than the read buffer, served from its descriptor; a size
// claimed beyond the file stands for a file cut short under the server.
TEST(ServeOpenFile, ReadsInPiecesAndCutsTheAnswerWhenTheFileEndsEarly) {
  std::string content;
  // Running numbers make the content differ from place to place, so a piece read from a wrong
  // offset shows up. 200 KiB against a 64 KiB buffer takes at least four reads.
  for (int i = 0; content.size() < (200u << 10); ++i) content += std::to_string(i) + ",";
  // An array, not a pointer to a literal: mkstemp writes the chosen name over the Xs.
  char path[] = "/tmp/plm-serve-open-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // Atomic because the test thread changes it between requests while the handler reads it on the
  // server's side.
  std::atomic<uint64_t> claimed{content.size()};
  testing::TestServer srv([&](ResponseWriter& w, Request& r) {
    serve_open_file(w, r, fd, claimed.load(), kModified, "application/octet-stream");
  });
  const std::string size = std::to_string(content.size());
  struct OpenCase {
    const char* name;
    std::string method;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    std::map<std::string, std::string> want;  // header -> exact value ("" = absent)
  } cases[] = {
      {"whole", "GET", {}, 200, content, {{"Content-Length", size}, {"Last-Modified", kModifiedText}, {"ETag", ""}}},
      {"a range across the buffer's end",
       "GET",
       {{"Range", "bytes=65530-131090"}},
       206,
       content.substr(65530, 131090 - 65530 + 1),
       {{"Content-Range", "bytes 65530-131090/" + size}}},
      {"head", "HEAD", {}, 200, "", {{"Content-Length", size}}},
      {"unchanged", "GET", {{"If-Modified-Since", kModifiedText}}, 304, "", {}},
      // Without an entity tag, a tag precondition is not evaluated.
      {"a tag precondition", "GET", {{"If-Match", "\"x\""}}, 200, content, {}},
  };
  // The range from 65530 to 131090 is 65561 bytes long, 25 more than the 65536-byte buffer, so it
  // needs at least two reads and would expose a wrong offset in the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string req = c.method + " /f HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [k, v] : c.headers) req += k + ": " + v + "\r\n";
    auto res = testing::roundtrip(srv.address(), req + "\r\n", c.method == "HEAD");
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    // Compared as a plain condition so that a failure prints the two sizes and not 200 KiB of
    // content.
    EXPECT_TRUE(res->body == c.body) << res->body.size() << " bytes, want " << c.body.size();
    for (const auto& [k, v] : c.want) EXPECT_EQ(res->headers.get(k), v) << k;
  }

  // The header promised more than the file holds: the client must not take
  // the short answer for the whole.
  claimed = content.size() + 10;
  // The file's bytes run out with 10 still owed: pread returns 0 and serve_open_file aborts the
  // answer.
  auto cut = testing::roundtrip(srv.address(), "GET /f HTTP/1.1\r\nHost: x\r\n\r\n");
  // Either sign of the cut will do: an exchange that fails, or a body that is not of the promised
  // length.
  EXPECT_FALSE(cut.ok() && cut->body.size() == content.size() + 10);
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace pellomar::platform::http
