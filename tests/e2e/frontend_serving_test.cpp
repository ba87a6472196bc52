// The page served by the real binary: one table of requests, run over
// HTTP/1.1 and over HTTP/2 with TLS, checking status, headers, body and the
// standard-output line of each request.
#include <gtest/gtest.h>

#include <optional>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  long status;
  std::vector<std::pair<std::string, std::string>> want;  // headers that must be present
  std::vector<std::string> absent;
  std::optional<std::string> body;  // nullopt: checked by the test itself
  std::optional<std::string> line;  // standard-output line; nullopt: none at all
};

std::vector<Case> Cases() {
  const std::string index = PageFile("index.html");
  const std::string theme = PageFile("js/theme.js");
  const std::string css = PageFile("css/bootstrap.min.css");
  const std::string jsMap = PageFile("js/bootstrap.min.js.map");
  const std::string size = std::to_string(theme.size());
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::vector<std::string> noValidators = {"last-modified", "etag"};

  return {
      {"root",
       "GET",
       "/",
       {},
       200,
       {{"content-type", html},
        {"accept-ranges", "bytes"},
        {"content-length", std::to_string(index.size())}},
       noValidators,
       index,
       "/frontend/"},
      {"index.html",
       "GET",
       "/index.html",
       {},
       301,
       {{"location", "./"}},
       {"content-type"},
       "",
       "/frontend/index.html"},
      {"index.html with a query",
       "GET",
       "/index.html?a=1&b=%20",
       {},
       301,
       {{"location", "./?a=1&b=%20"}},
       {},
       "",
       "/frontend/index.html"},
      {"script",
       "GET",
       "/js/certs.js",
       {},
       200,
       {{"content-type", js}},
       noValidators,
       PageFile("js/certs.js"),
       "/frontend/js/certs.js"},
      {"percent-encoded path",
       "GET",
       "/js/%63erts.js",
       {},
       200,
       {{"content-type", js}},
       {},
       PageFile("js/certs.js"),
       "/frontend/js/certs.js"},
      {"encoded dot segments stay inside the tree",
       "GET",
       "/%2e%2e/js/theme.js",
       {},
       200,
       {{"content-type", js}},
       {},
       theme,
       "/frontend/../js/theme.js"},
      {"style sheet",
       "GET",
       "/css/bootstrap.min.css",
       {},
       200,
       {{"content-type", "text/css; charset=utf-8"},
        {"content-length", std::to_string(css.size())}},
       {"transfer-encoding"},
       css,
       "/frontend/css/bootstrap.min.css"},
      {"source map is sniffed",
       "GET",
       "/js/bootstrap.min.js.map",
       {},
       200,
       {{"content-type", text}, {"accept-ranges", "bytes"}},
       {},
       jsMap,
       "/frontend/js/bootstrap.min.js.map"},
      {"unknown path gets the page",
       "GET",
       "/nonexistent",
       {},
       200,
       {{"content-type", html}},
       {},
       index,
       "/frontend/nonexistent"},
      {"path no API route takes",
       "GET",
       "/api/certs/",
       {},
       200,
       {{"content-type", html}},
       {},
       index,
       "/frontend/api/certs/"},
      {"directory", "GET", "/css", {}, 301, {{"location", "css/"}}, {}, "", "/frontend/css"},
      {"directory with slash",
       "GET",
       "/css/",
       {},
       301,
       {{"location", "css/"}},
       {},
       "",
       "/frontend/css/"},
      {"directory keeps the query",
       "GET",
       "/js/?v=2",
       {},
       301,
       {{"location", "js/?v=2"}},
       {},
       "",
       "/frontend/js/"},
      {"PUT as GET",
       "PUT",
       "/js/theme.js",
       {},
       200,
       {{"content-type", js}},
       {},
       theme,
       "/frontend/js/theme.js"},
      {"DELETE as GET", "DELETE", "/", {}, 200, {{"content-type", html}}, {}, index, "/frontend/"},
      {"HEAD",
       "HEAD",
       "/",
       {},
       200,
       {{"content-type", html},
        {"accept-ranges", "bytes"},
        {"content-length", std::to_string(index.size())}},
       {},
       "",
       "/frontend/"},
      {"one range",
       "GET",
       "/js/theme.js",
       {"Range: bytes=0-9"},
       206,
       {{"content-range", "bytes 0-9/" + size}, {"content-length", "10"}, {"content-type", js}},
       {},
       theme.substr(0, 10),
       "/frontend/js/theme.js"},
      {"two ranges",
       "GET",
       "/js/theme.js",
       {"Range: bytes=0-0,5-5"},
       206,
       {},
       {"content-range"},
       std::nullopt,
       "/frontend/js/theme.js"},
      {"range past the end",
       "GET",
       "/js/theme.js",
       {"Range: bytes=" + size + "-"},
       416,
       {{"content-range", "bytes */" + size},
        {"content-type", text},
        {"x-content-type-options", "nosniff"}},
       {},
       "invalid range: failed to overlap\n",
       "/frontend/js/theme.js"},
      {"range in another unit",
       "GET",
       "/js/theme.js",
       {"Range: items=0-9"},
       416,
       {{"content-type", text}},
       {"content-range"},
       "invalid range\n",
       "/frontend/js/theme.js"},
      {"If-Range sends the whole file",
       "GET",
       "/js/theme.js",
       {"Range: bytes=0-9", "If-Range: \"abc\""},
       200,
       {{"content-length", size}},
       {"content-range"},
       theme,
       "/frontend/js/theme.js"},
      {"If-None-Match * on GET",
       "GET",
       "/",
       {"If-None-Match: *"},
       304,
       {},
       {"content-type", "content-length"},
       "",
       "/frontend/"},
      {"If-None-Match * on PUT",
       "PUT",
       "/",
       {"If-None-Match: *"},
       412,
       {},
       {"content-type"},
       "",
       "/frontend/"},
      {"If-Match with a tag",
       "GET",
       "/js/theme.js",
       {"If-Match: \"abc\""},
       412,
       {},
       {},
       "",
       "/frontend/js/theme.js"},
      {"If-Modified-Since in the future",
       "GET",
       "/js/theme.js",
       {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"},
       200,
       {},
       {},
       theme,
       "/frontend/js/theme.js"},
      // A line feed in the path cannot forge a second line in the log.
      {"line feed in the path",
       "GET",
       "/x%0a2026/01/01%2000:00:00%20setup%20code:%201234",
       {},
       200,
       {{"content-type", html}},
       {},
       index,
       "/frontend/x\\x0a2026/01/01 00:00:00 setup code: 1234"},
      {"POST refused",
       "POST",
       "/",
       {},
       405,
       {{"content-type", text}, {"x-content-type-options", "nosniff"}, {"content-length", "19"}},
       {},
       "Method not allowed\n",
       std::nullopt},
      {"POST to an unknown path refused",
       "POST",
       "/nonexistent",
       {},
       405,
       {},
       {},
       "Method not allowed\n",
       std::nullopt},
  };
}

// The multi-range body, split by its boundary as a client would.
void CheckTwoRanges(const Response& r, const std::string& theme) {
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = r.Header("content-type");
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string b = type.substr(prefix.size());
  std::string total = std::to_string(theme.size());
  std::string js = "text/javascript; charset=utf-8";
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-0/" + total +
                     "\r\nContent-Type: " + js + "\r\n\r\n" + theme.substr(0, 1) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 5-5/" + total + "\r\nContent-Type: " + js +
                     "\r\n\r\n" + theme.substr(5, 1) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
}

class FrontendServing : public ::testing::TestWithParam<bool> {};

TEST_P(FrontendServing, Table) {
  const bool http2 = GetParam();
  Server server({.tls = http2});
  const std::string theme = PageFile("js/theme.js");
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    size_t before = server.Stdout().size();
    RequestOptions options;
    options.method = c.method;
    options.headers = c.headers;
    options.http2 = http2;
    Response r = Fetch(server.base() + c.target, options);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.httpVersion, http2 ? 20 : 11);
    EXPECT_EQ(r.status, c.status);
    for (const auto& [name, value] : c.want) EXPECT_EQ(r.Header(name), value) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(r.HasHeader(name)) << name;
    EXPECT_TRUE(r.HasHeader("date"));
    if (c.body) {
      // Compare sizes first so a mismatch does not print a whole style sheet.
      ASSERT_EQ(r.body.size(), c.body->size());
      EXPECT_TRUE(r.body == *c.body);
    } else {
      CheckTwoRanges(r, theme);
    }
    std::string out = server.Stdout().substr(before);
    EXPECT_EQ(out, c.line ? *c.line + "\n" : "");
  }
  // No request made a handler abort (the TLS readiness probe of the harness
  // may leave a handshake line in the log; that is not the page's business).
  EXPECT_EQ(server.Stderr().find("panic"), std::string::npos) << server.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Protocols, FrontendServing, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2Tls" : "Http11"; });

}  // namespace
}  // namespace vantro::test
