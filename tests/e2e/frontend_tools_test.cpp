// The page's answers as independent HTTP clients see them: curl's own parser
// over HTTP/1.1 and HTTP/2, Python's MIME parser for multipart/byteranges,
// and nghttp loading the page together with every asset it links.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// Splits curl -D output + body on disk into its parts with Python's email
// package and prints "<Content-Range>|<Content-Type>|<payload>" per part.
constexpr const char* kSplitParts = R"PY(
import email.parser, sys
head = open(sys.argv[1], 'rb').read().decode('latin-1')
ctype = [l.split(':', 1)[1].strip() for l in head.split('\r\n') if l.lower().startswith('content-type:')][-1]
msg = email.parser.BytesParser().parsebytes(b'Content-Type: ' + ctype.encode() + b'\r\n\r\n' + open(sys.argv[2], 'rb').read())
assert msg.is_multipart() and msg.get_content_type() == 'multipart/byteranges', ctype
for part in msg.get_payload():
    print(part['Content-Range'] + '|' + part['Content-Type'] + '|' + part.get_payload())
)PY";

TEST(FrontendTools, CurlSeesMultipartByterangesOnBothProtocols) {
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    Server server({.tls = http2});
    std::string dir = server.dir();
    WriteFile(dir + "/split.py", kSplitParts);
    std::string out;
    std::string curl = "curl -sS -k " + std::string(http2 ? "--http2 " : "--http1.1 ") +
                       "-r 0-0,5-5 -D " + dir + "/head -o " + dir + "/body " + server.base() +
                       "/js/theme.js";
    ASSERT_EQ(Shell(curl, &out), 0) << out;
    std::string head = ReadFile(dir + "/head");
    EXPECT_TRUE(head.starts_with(http2 ? "HTTP/2 206" : "HTTP/1.1 206")) << head;
    ASSERT_EQ(Shell("python3 " + dir + "/split.py " + dir + "/head " + dir + "/body", &out), 0)
        << out;
    std::string theme = PageFile("js/theme.js");
    std::string size = std::to_string(theme.size());
    std::string js = "text/javascript; charset=utf-8";
    EXPECT_EQ(out, "bytes 0-0/" + size + "|" + js + "|" + theme.substr(0, 1) + "\n" + "bytes 5-5/" +
                       size + "|" + js + "|" + theme.substr(5, 1) + "\n");
  }
}

TEST(FrontendTools, CurlResumesADownloadWithARange) {
  Server server;
  std::string css = PageFile("css/bootstrap.min.css");
  std::string path = server.dir() + "/partial.css";
  WriteFile(path, css.substr(0, 100000));
  std::string out;
  ASSERT_EQ(
      Shell("curl -sS -C - -o " + path + " " + server.base() + "/css/bootstrap.min.css", &out), 0)
      << out;
  std::string got = ReadFile(path);
  ASSERT_EQ(got.size(), css.size());
  EXPECT_TRUE(got == css);
}

// A HEAD answer carries a Content-Length but no body; the connection must
// still be read correctly afterwards, so a request that follows on the same
// connection gets its own answer.
TEST(FrontendTools, HeadThenGetOnOneConnection) {
  Server server;
  std::string theme = PageFile("js/theme.js");
  std::string out = RawExchange(server.port(),
                                "HEAD /js/theme.js HTTP/1.1\r\nHost: a\r\n\r\n"
                                "GET /js/theme.js HTTP/1.1\r\nHost: a\r\nRange: bytes=0-1\r\n\r\n");
  size_t second = out.find("HTTP/1.1 206 Partial Content\r\n");
  ASSERT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  ASSERT_NE(second, std::string::npos) << out;
  std::string first = out.substr(0, second);
  EXPECT_NE(first.find("Content-Length: " + std::to_string(theme.size()) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(first.ends_with("\r\n\r\n")) << "HEAD answer carries a body: " << first;
  EXPECT_TRUE(out.ends_with("\r\n\r\n" + theme.substr(0, 2))) << out;
}

// nghttp -a fetches the page and then every style sheet and script it links,
// all on one HTTP/2 connection.
TEST(FrontendTools, NghttpLoadsThePageAndItsAssets) {
  Server server({.tls = true});
  std::string out;
  ASSERT_EQ(Shell("nghttp -ans " + server.base() + "/", &out), 0) << out;
  std::string index = PageFile("index.html");
  for (const char* asset : {"css/bootstrap.min.css", "js/bootstrap.min.js", "js/theme.js",
                            "js/certs.js", "js/create_cert.js", "js/rootcrt.js"}) {
    SCOPED_TRACE(asset);
    // Only assets the page links are fetched; the check is for those.
    if (index.find(asset) == std::string::npos) continue;
    size_t at = out.find(std::string("/") + asset);
    ASSERT_NE(at, std::string::npos) << out;
    size_t lineStart = out.rfind('\n', at) + 1;
    std::string line = out.substr(lineStart, out.find('\n', at) - lineStart);
    EXPECT_NE(line.find(" 200 "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vantro::test
