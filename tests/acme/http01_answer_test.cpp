// How http-01 reads a peer's answer and where a redirect may lead: pure
// functions, so every framing and every refusal is shown byte by byte.
#include <gtest/gtest.h>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

// Answers that are whole once all their bytes are in, and never before: each
// is fed at every split point as a peer that keeps its connection open.
TEST(AcmeHttp01Answer, FramedAnswersAtEverySplit) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  // Between them the cases fix when an answer counts as whole. In the third, chunked framing wins
  // over the Content-Length of 99: sizes 2 and A (ten) give "he" and "llo, world", 000 is the
  // closing chunk, and the trailer must still be read to its blank line. The 103 answer is skipped
  // for the one behind it. The 302 and the 404 are whole once their heads end, with no body waited
  // for.
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"chunked, one chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       "hello"},
      {"chunked, extensions, upper-case hex and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 99\r\n\r\n"
       "2;name=value\r\nhe\r\nA \t;x\r\nllo, world\r\n000\r\nX-Trailer: 1\r\n\r\n",
       200, "hello, world"},
      {"an interim answer first",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok",
       200, "ok"},
      {"a redirect, body not waited for",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 9\r\n\r\n", 302, ""},
      {"a status without a reason", "HTTP/1.0 404\r\n\r\n", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each proper prefix, from no bytes to all but the last, must give a success holding an empty
    // optional, meaning "read more". An error here would drop a slow but correct peer, and a value
    // would mean the answer was cut short.
    for (size_t k = 0; k < c.raw.size(); ++k) {
      auto partial = ReadHttpAnswer(std::string_view(c.raw).substr(0, k), false);
      ASSERT_TRUE(partial.has_value()) << k << ": " << partial.error().detail;
      ASSERT_FALSE(partial->has_value()) << "whole after only " << k << " bytes";
    }
    auto whole = ReadHttpAnswer(c.raw, false);
    ASSERT_TRUE(whole.has_value()) << whole.error().detail;
    ASSERT_TRUE(whole->has_value());
    EXPECT_EQ((*whole)->status, c.status);
    EXPECT_EQ((*whole)->body, c.body);
  }
  // The table has no column for the location, so it is checked apart. Index 4 is the redirect
  // case, and a row inserted above it would shift that index.
  auto redirect = ReadHttpAnswer(cases[4].raw, false);
  EXPECT_EQ((*redirect)->location, "/b");
}

TEST(AcmeHttp01Answer, UnframedBodyEndsWithTheConnection) {
  const std::string raw = "HTTP/1.0 200 OK\r\n\r\nbody";
  // With neither a length nor chunks, "body" may be only the start of the content, so the same
  // bytes are incomplete while the connection is open and whole once the second argument says it
  // has ended.
  auto open = ReadHttpAnswer(raw, false);
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->has_value());
  auto closed = ReadHttpAnswer(raw, true);
  ASSERT_TRUE(closed.has_value() && closed->has_value());
  EXPECT_EQ((*closed)->body, "body");
}

// Every malformed answer is a reason, never an exception or a wait.
TEST(AcmeHttp01Answer, MalformedAnswersAreRefusedWithAReason) {
  // One byte past the limit, so the cases built from it test the boundary itself and follow the
  // constant if it changes.
  const std::string big(kMaxChallengeBody + 1, 'x');
  struct Case {
    const char* name;
    std::string raw;
    bool ended;
    std::string detail;
  };
  // Where ended is false the refusal must come from the bytes already in, without waiting for
  // more; where it is true, most cases need the end of the connection to become errors. Twenty hex
  // digits do not fit in 64 bits and must not wrap to a small size. The chunks of 0x1000 and
  // 0x1001 add up to 8193 bytes, and the second is refused from its size line, before its data.
  // The endless head has no line end after its X field, so only a limit on the head can stop it.
  const Case cases[] = {
      {"a status line of 8 bytes", "HTTP/1.1\r\n\r\n", true, "has a malformed status line"},
      {"a short answer, then the end", "HTTP/1.", true, "has a malformed status line"},
      {"nothing, then the end", "", true, "is empty"},
      {"a two-digit status", "HTTP/1.1 20\r\n\r\n", false, "has a malformed status line"},
      {"a four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, "has a malformed status line"},
      {"letters for a status", "HTTP/1.1 abc OK\r\n\r\n", false, "has a malformed status line"},
      {"another protocol", "SSH-2.0-OpenSSH\r\n", false, "is not HTTP"},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", false, "is not HTTP"},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false,
       "has a malformed header field"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       "has a malformed Content-Length"},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
       "has a malformed Content-Length"},
      {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
       "uses a transfer coding other than chunked"},
      {"a chunk size that is not hex",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "has a malformed chunk"},
      {"a chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false,
       "has a malformed chunk"},
      {"a chunk size that overflows",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", false,
       "has a malformed chunk"},
      {"chunks over the size limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("1000\r\n") +
           std::string(0x1000, 'x') + "\r\n1001\r\n",
       false, "is too large"},
      {"a length over the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", false,
       "is too large"},
      {"an unframed body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + big, true, "is too large"},
      {"a cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
       "ended early"},
      {"a cut body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, "ended early"},
      {"an endless head", "HTTP/1.1 200 OK\r\nX: " + big + big, false, "is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ReadHttpAnswer(c.raw, c.ended);
    ASSERT_FALSE(answer.has_value());
    // All these failures share one problem type, so the detail is what tells them apart. It is
    // compared in full, with the fixed words in front.
    EXPECT_EQ(answer.error().type, "unauthorized");
    EXPECT_EQ(answer.error().detail, "the challenge answer " + c.detail);
  }
}

TEST(AcmeHttp01Redirect, WhereARedirectLeads) {
  // The starting path has both a last segment and a query, so the relative case "other" shows that
  // T is replaced and ?q=1 is dropped.
  const HttpTarget from{false, "a.example.test", 80, "/.well-known/acme-challenge/T?q=1"};
  struct Case {
    const char* location;
    HttpTarget to;
  };
  // A target holds whether it is https, then host, port, and path with query. The second case
  // lower-cases scheme and host, drops the host's final dot, takes 443 from the scheme, keeps ?y
  // and loses #frag. A written port wins over the scheme's, so https on port 80 stays https. A
  // missing path becomes "/", even before a query, and an IPv6 host loses its brackets.
  const Case cases[] = {
      {"http://b.example.test/x", {false, "b.example.test", 80, "/x"}},
      {"HTTPS://B.Example.Test./x?y#frag", {true, "b.example.test", 443, "/x?y"}},
      {"https://b.example.test:80", {true, "b.example.test", 80, "/"}},
      {"http://b.example.test:443?q", {false, "b.example.test", 443, "/?q"}},
      {"http://192.168.1.2/p", {false, "192.168.1.2", 80, "/p"}},
      {"http://b.example.test:/x", {false, "b.example.test", 80, "/x"}},  // an empty port
      {"https://[FE80::1]:443/p", {true, "fe80::1", 443, "/p"}},
      {"//c.example.test/p", {false, "c.example.test", 80, "/p"}},
      {"/elsewhere", {false, "a.example.test", 80, "/elsewhere"}},
      {"other", {false, "a.example.test", 80, "/.well-known/acme-challenge/other"}},
      {"  /padded \t", {false, "a.example.test", 80, "/padded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto to = RedirectTarget(from, c.location);
    ASSERT_TRUE(to.has_value()) << to.error().detail;
    EXPECT_EQ(*to, c.to);
  }
  // A relative reference keeps the scheme and port it came from.
  auto rel = RedirectTarget({true, "a.example.test", 443, "/x/y"}, "z");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, (HttpTarget{true, "a.example.test", 443, "/x/z"}));
}

TEST(AcmeHttp01Redirect, RefusedTargets) {
  const HttpTarget from{false, "a.example.test", 80, "/t"};
  struct Case {
    std::string location;
    std::string why;
  };
  const Case cases[] = {
      {"http://b.example.test:8080/x", "is to a port other than 80 and 443"},
      {"https://b.example.test:0443/x", "is to a port other than 80 and 443"},
      {"http://b.example.test:22", "is to a port other than 80 and 443"},
      {"ftp://b.example.test/x", "is not to http or https"},
      {"file:///etc/passwd", "is not to http or https"},
      {"gopher://b.example.test:70/", "is not to http or https"},
      {"http:b.example.test/x", "is not a URL"},
      {"http://user:pw@b.example.test/", "names a user"},
      {"http://b_x.example.test/", "names no valid host"},
      {"http://[::1/", "names no valid host"},
      {"http://[127.0.0.1]/", "names no valid host"},
      {"http:///x", "names no valid host"},
      {"http://b.example.test/\x7f", "is not a URL"},
      {"http://b.example.test/a b", "is not a URL"},
      {"http://b.example.test/\nFAKE", "is not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto to = RedirectTarget(from, c.location);
    ASSERT_FALSE(to.has_value());
    // Only the ending is compared, because the message carries more text in front of the reason;
    // the full detail is printed on failure.
    EXPECT_TRUE(to.error().detail.ends_with(c.why)) << to.error().detail;
  }
  EXPECT_EQ(RedirectTarget(from, "").error().detail, "a redirect has no Location");
}

}  // namespace
}  // namespace vantro::acme::internal
