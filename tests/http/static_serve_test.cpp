// Static file answers against a small in-memory tree, through a recording
// ResponseWriter.
#include <gtest/gtest.h>

#include <map>

#include "http/static.h"

namespace vantro::http {
namespace {

// Requests run against a fixed in-memory tree, and the tests compare the status, headers and body
// that reach the response writer. Table rows go through ServePath, which builds a new request,
// server and recorder for each call, so only the constant tree is shared. The multipart tests read
// the boundary from the answer and build the expected body around it. The streaming test skips the
// tree and gives ServeContent its bytes directly. The recorder keeps the first status it gets,
// with 0 standing for no answer yet.
struct Recorder : ResponseWriter {
  Headers headers;
  int status = 0;
  std::string body;
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    // A body sent before any status counts as 200. An error answer that wrote its text first would
    // be recorded as 200 and fail its row.
    if (status == 0) status = 200;
    body += data;
  }
};

// Lookup is by exact key, without a leading slash. Directories need entries of their own, as
// parents are not derived from file paths, and a path with a trailing slash such as "site/" finds
// nothing.
class MapFS : public FileSystem {
 public:
  std::optional<FileInfo> Stat(std::string_view path) const override {
    if (path.starts_with('/')) path.remove_prefix(1);
    // The std::less<> in the map type lets find take the string_view without building a
    // std::string.
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // The logo entry gives its length, 16, because its bytes contain NULs: built from the bare
  // literal, the view would end after 8. a.CSS keeps its capitals for the row on extension case.
  std::map<std::string, FileInfo, std::less<>> entries_ = {
      {"", {".", true, {}}},
      {"site", {"site", true, {}}},
      {"site/index.html", {"index.html", false, "<!doctype html><p>home</p>"}},
      {"site/css", {"css", true, {}}},
      {"site/css/a.CSS", {"a.CSS", false, "body{}"}},
      {"site/js", {"js", true, {}}},
      {"site/js/a.js", {"a.js", false, "0123456789abcdefghij"}},
      {"site/js/a.js.map", {"a.js.map", false, "{\"version\":3}"}},
      {"site/empty.txt", {"empty.txt", false, ""}},
      {"site/logo", {"logo", false, std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)}},
      {"site/noindex", {"noindex", true, {}}},
  };
};

// Both header lists are partial: a header in neither list is not checked. An empty body string
// demands that nothing was written, which is how the HEAD rows work, while nullopt skips the
// check.
struct Want {
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // must be present
  std::vector<std::string> absent;
  std::optional<std::string> body;  // nullopt: not checked
};

// Request headers are a list of pairs and not a map, so a row can send the same name twice, as the
// one with two If-Match lines does.
struct Case {
  const char* name;
  std::string method;
  std::string path;  // the tree path handed to Serve
  std::vector<std::pair<std::string, std::string>> headers;
  // Without the question mark and still percent-encoded, since redirects must carry it on
  // unchanged: "x=%20" comes back in "js/?x=%20".
  std::string query;
  Want want;
};

// Same bytes as a.js in the tree, so the two must change together. Digits sit at offsets 0 to 9, a
// at 10 and j at 19, so bytes 17-19 are "hij". It has to stand above kCases, which copies it
// during initialisation.
const std::string kJs = "0123456789abcdefghij";
const std::string kIndex = "<!doctype html><p>home</p>";

Recorder ServePath(const std::string& method, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& query = "") {
  static const MapFS fs;
  StaticFileServer server(fs);
  Request r;
  r.method = method;
  r.path = path;
  r.rawQuery = query;
  r.hasQuery = !query.empty();
  for (const auto& [n, v] : headers) r.headers.Add(n, v);
  Recorder w;
  server.Serve(w, r, path);
  return w;
}

// In the row asking for too many bytes, 0-15 is 16 bytes and 5-19 is 15, together 31 of a 20-byte
// file, so the whole file is expected with 200, although the two would join to just 0-19. If-Range
// discards the Range for GET and HEAD, even one with a bad unit, but PUT keeps it. A star in
// If-None-Match gives 304 for GET and HEAD and 412 for PUT.
const Case kCases[] = {
    {"file",
     "GET",
     "/site/js/a.js",
     {},
     "",
     {200,
      {{"Content-Type", "text/javascript; charset=utf-8"},
       {"Accept-Ranges", "bytes"},
       {"Content-Length", "20"}},
      {"Last-Modified", "ETag", "Location"},
      kJs}},
    {"extension case ignored",
     "GET",
     "/site/css/a.CSS",
     {},
     "",
     {200, {{"Content-Type", "text/css; charset=utf-8"}}, {}, "body{}"}},
    {"unknown extension sniffed as text",
     "GET",
     "/site/js/a.js.map",
     {},
     "",
     {200, {{"Content-Type", "text/plain; charset=utf-8"}}, {}, "{\"version\":3}"}},
    {"unknown extension sniffed as image",
     "GET",
     "/site/logo",
     {},
     "",
     {200, {{"Content-Type", "image/png"}, {"Content-Length", "16"}}, {}, std::nullopt}},
    {"HEAD: headers of GET, no body",
     "HEAD",
     "/site/js/a.js",
     {},
     "",
     {200, {{"Content-Type", "text/javascript; charset=utf-8"}, {"Content-Length", "20"}}, {}, ""}},
    {"PUT answered as GET", "PUT", "/site/js/a.js", {}, "", {200, {}, {}, kJs}},
    {"DELETE answered as GET", "DELETE", "/site/", {}, "", {200, {}, {}, kIndex}},
    {"empty file",
     "GET",
     "/site/empty.txt",
     {{"Range", "bytes=0-5"}},
     "",
     {200, {{"Content-Length", "0"}, {"Accept-Ranges", "bytes"}}, {"Content-Range"}, ""}},

    // Redirects.
    {"index.html goes to its directory",
     "GET",
     "/site/index.html",
     {},
     "",
     {301, {{"Location", "./"}}, {"Content-Type"}, ""}},
    {"index.html keeps the query",
     "GET",
     "/site/index.html",
     {},
     "a=1&b",
     {301, {{"Location", "./?a=1&b"}}, {}, ""}},
    {"index.html redirect needs no such file",
     "GET",
     "/nowhere/index.html",
     {},
     "",
     {301, {{"Location", "./"}}, {}, ""}},
    {"directory without slash", "GET", "/site/css", {}, "", {301, {{"Location", "css/"}}, {}, ""}},
    {"directory without slash keeps the query",
     "HEAD",
     "/site/js",
     {},
     "x=%20",
     {301, {{"Location", "js/?x=%20"}}, {}, ""}},
    {"directory with slash serves its index",
     "GET",
     "/site/",
     {},
     "",
     {200, {{"Content-Type", "text/html; charset=utf-8"}}, {}, kIndex}},
    {"missing path", "GET", "/site/none", {}, "", {404, {}, {}, "404 page not found\n"}},
    {"directory without index", "GET", "/site/noindex/", {}, "", {404, {}, {}, std::nullopt}},

    // Ranges.
    {"one range",
     "GET",
     "/site/js/a.js",
     {{"Range", "bytes=0-9"}},
     "",
     {206,
      {{"Content-Range", "bytes 0-9/20"},
       {"Content-Length", "10"},
       {"Content-Type", "text/javascript; charset=utf-8"},
       {"Accept-Ranges", "bytes"}},
      {},
      "0123456789"}},
    {"suffix",
     "GET",
     "/site/js/a.js",
     {{"Range", "bytes=-3"}},
     "",
     {206, {{"Content-Range", "bytes 17-19/20"}}, {}, "hij"}},
    {"range on HEAD",
     "HEAD",
     "/site/js/a.js",
     {{"Range", "bytes=2-3"}},
     "",
     {206, {{"Content-Range", "bytes 2-3/20"}, {"Content-Length", "2"}}, {}, ""}},
    {"range on PUT", "PUT", "/site/js/a.js", {{"Range", "bytes=2-3"}}, "", {206, {}, {}, "23"}},
    {"past the end",
     "GET",
     "/site/js/a.js",
     {{"Range", "bytes=20-"}},
     "",
     {416,
      {{"Content-Range", "bytes */20"},
       {"Content-Type", "text/plain; charset=utf-8"},
       {"X-Content-Type-Options", "nosniff"}},
      {"Accept-Ranges", "Content-Length"},
      "invalid range: failed to overlap\n"}},
    {"other unit",
     "GET",
     "/site/js/a.js",
     {{"Range", "items=0-1"}},
     "",
     {416, {{"Content-Type", "text/plain; charset=utf-8"}}, {"Content-Range"}, "invalid range\n"}},
    {"If-Range drops the range on GET",
     "GET",
     "/site/js/a.js",
     {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}},
     "",
     {200, {}, {"Content-Range"}, kJs}},
    {"If-Range drops even a bad range on HEAD",
     "HEAD",
     "/site/js/a.js",
     {{"Range", "items=0-1"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}},
     "",
     {200, {}, {}, ""}},
    {"If-Range leaves ranges of other methods",
     "PUT",
     "/site/js/a.js",
     {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}},
     "",
     {206, {}, {}, "01"}},
    {"too many bytes asked: whole file",
     "GET",
     "/site/js/a.js",
     {{"Range", "bytes=0-15,5-19"}},
     "",
     {200, {}, {"Content-Range"}, kJs}},

    // Preconditions.
    {"If-Match with a tag",
     "GET",
     "/site/js/a.js",
     {{"If-Match", "\"abc\""}},
     "",
     {412, {}, {"Content-Type", "Accept-Ranges"}, ""}},
    {"If-Match with a star", "GET", "/site/js/a.js", {{"If-Match", "*"}}, "", {200, {}, {}, kJs}},
    {"If-Match star after tags",
     "GET",
     "/site/js/a.js",
     {{"If-Match", "\"a\", W/\"b\", *"}},
     "",
     {200, {}, {}, kJs}},
    {"If-Match star after a bad entry is not read",
     "GET",
     "/site/js/a.js",
     {{"If-Match", "abc, *"}},
     "",
     {412, {}, {}, ""}},
    {"If-Match star in a second field line",
     "GET",
     "/site/js/a.js",
     {{"If-Match", "\"a\""}, {"If-Match", "*"}},
     "",
     {200, {}, {}, kJs}},
    {"If-None-Match star on GET",
     "GET",
     "/site/js/a.js",
     {{"If-None-Match", "*"}},
     "",
     {304, {}, {"Content-Type", "Content-Length", "Accept-Ranges"}, ""}},
    {"If-None-Match star on HEAD",
     "HEAD",
     "/site/",
     {{"If-None-Match", "*"}},
     "",
     {304, {}, {"Content-Type", "Content-Length"}, ""}},
    {"If-None-Match star on PUT",
     "PUT",
     "/site/",
     {{"If-None-Match", "*"}},
     "",
     {412, {}, {"Content-Type"}, ""}},
    {"If-None-Match star after a tag",
     "GET",
     "/site/",
     {{"If-None-Match", "W/\"1\",*"}},
     "",
     {304, {}, {}, ""}},
    {"If-None-Match tag never matches",
     "GET",
     "/site/js/a.js",
     {{"If-None-Match", "\"x\""}},
     "",
     {200, {}, {}, kJs}},
    {"If-None-Match star after a bad entry",
     "GET",
     "/site/js/a.js",
     {{"If-None-Match", "\"x\" junk, *"}},
     "",
     {200, {}, {}, kJs}},
    {"If-Match is checked before If-None-Match",
     "PUT",
     "/site/js/a.js",
     {{"If-Match", "*"}, {"If-None-Match", "*"}},
     "",
     {412, {}, {}, ""}},
    {"preconditions before ranges",
     "GET",
     "/site/js/a.js",
     {{"If-None-Match", "*"}, {"Range", "items=1-2"}},
     "",
     {304, {}, {}, ""}},
    {"dates have no effect",
     "GET",
     "/site/js/a.js",
     {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"},
      {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
     "",
     {200, {}, {}, kJs}},
};

TEST(StaticServe, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder w = ServePath(c.method, c.path, c.headers, c.query);
    EXPECT_EQ(w.status, c.want.status);
    for (const auto& [name, value] : c.want.headers) {
      // The placeholder makes a missing header fail with a readable value, and keeps it distinct
      // from one that is present but empty.
      EXPECT_EQ(w.headers.Get(name).value_or("<absent>"), value) << name;
    }
    for (const std::string& name : c.want.absent) {
      EXPECT_FALSE(w.headers.Has(name)) << name;
    }
    if (c.want.body) {
      EXPECT_EQ(w.body, *c.want.body);
    }
  }
}

// Splits a multipart/byteranges body by hand, as a client would.
TEST(StaticServe, MultipleRangesAreMultipart) {
  // On 20 bytes the suffix -2 means 18-19. The three ranges neither touch nor overlap, so the
  // parts are expected in the order asked, 5, 0, 18, and not sorted.
  Recorder w = ServePath("GET", "/site/js/a.js", {{"Range", "bytes=5-5,0-0,-2"}});
  ASSERT_EQ(w.status, 206);
  std::string type = w.headers.Get("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(w.body.size()));
  // With several parts the range is stated inside each one, not for the answer as a whole.
  EXPECT_FALSE(w.headers.Has("Content-Range"));

  // No line break follows the data: the CRLF before a delimiter belongs to the delimiter, so the
  // caller puts it between parts. One added here would look like file content to a client.
  auto part = [&](const char* range, const char* data) {
    return "--" + boundary + "\r\nContent-Range: bytes " + range +
           "/20\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" + data;
  };
  std::string want = part("5-5", "5") + "\r\n" + part("0-0", "0") + "\r\n" + part("18-19", "ij") +
                     "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(w.body, want);

  // A fresh boundary for each answer.
  Recorder again = ServePath("GET", "/site/js/a.js", {{"Range", "bytes=5-5,0-0"}});
  EXPECT_NE(again.headers.Get("Content-Type"), w.headers.Get("Content-Type"));

  // HEAD: the same length, no body.
  Recorder head = ServePath("HEAD", "/site/js/a.js", {{"Range", "bytes=5-5,0-0,-2"}});
  EXPECT_EQ(head.status, 206);
  // This answer has a boundary of its own, so the lengths can agree only if both boundaries are
  // equally long.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(head.body, "");
}

// A multipart answer goes out part by part: its length is declared first, and
// no write carries more than one large part (or a gathered run of small ones),
// so the answer is never held whole. Joined ranges come as one part.
TEST(StaticServe, MultipartIsStreamedPartByPart) {
  struct Writes : Recorder {
    std::vector<size_t> sizes;
    void Write(std::string_view data) override {
      sizes.push_back(data.size());
      Recorder::Write(data);
    }
  };
  std::string file(300000, 'x');
  // The 26-letter cycle makes a slice from a wrong offset differ, unless it is off by a multiple
  // of 26.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  Request r;
  r.method = "GET";
  // The ranges ask for 100000 + 10 + 50000 + 2 + 10 = 150022 bytes, less than the file's 300000,
  // so the answer stays partial. The first two touch, and the last two share byte 200001.
  r.headers.Add("Range", "bytes=0-99999,100000-100009,250000-,200000-200001,200001-200010");
  Writes w;
  ServeContent(w, r, "big.css", file);
  ASSERT_EQ(w.status, 206);
  std::string type = w.headers.Get("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string b = type.substr(prefix.size());
  // The end is inclusive, hence the + 1: 200000 to 200010 is 11 bytes.
  auto part = [&](uint64_t first, uint64_t last) {
    return "--" + b + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/300000\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" +
           file.substr(first, last - first + 1);
  };
  // 0-99999 and 100000-100009 touch, as do the two near 200000: all sorted.
  const std::string want = part(0, 100009) + "\r\n" + part(200000, 200010) + "\r\n" +
                           part(250000, 299999) + "\r\n--" + b + "--\r\n";
  ASSERT_EQ(w.body.size(), want.size());
  // A plain comparison keeps a failure from printing two bodies of over 150000 bytes.
  EXPECT_TRUE(w.body == want);
  EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(want.size()));
  // 100010 is the data of the largest part, 0-100009, alone, so its headers have to go out in
  // another write.
  for (size_t size : w.sizes) EXPECT_LE(size, 100010u);
  EXPECT_GE(w.sizes.size(), 3u);
}

TEST(StaticContentType, ByExtensionThenSniffed) {
  EXPECT_EQ(StaticContentType("x.HTML", "{}"), "text/html; charset=utf-8");
  EXPECT_EQ(StaticContentType("x.Js", ""), "text/javascript; charset=utf-8");
  EXPECT_EQ(StaticContentType("x.css.map", "{\"a\":1}"), "text/plain; charset=utf-8");
  // A name without a dot has no extension, so this result comes from the doctype.
  EXPECT_EQ(StaticContentType("html", "<!DOCTYPE html>"), "text/html; charset=utf-8");
  // Only the first 512 bytes count: a binary byte after them does not.
  EXPECT_EQ(StaticContentType("x.map", std::string(512, 'a') + '\x01'),
            "text/plain; charset=utf-8");
  // With 511 letters the \x01 is byte 512, the last one examined, and the content counts as
  // binary.
  EXPECT_EQ(StaticContentType("x.map", std::string(511, 'a') + '\x01'), "application/octet-stream");
}

}  // namespace
}  // namespace vantro::http
