// The guard's readings of request headers: the host a Host value names,
// whether a state-changing request comes from another site, and the password
// of Basic credentials. Wrong readings here let a foreign page in.
#include <gtest/gtest.h>

#include "api/api.h"
#include "server/internal.h"

namespace vantro::server::internal {
namespace {

// Builds requests in memory, without a server or a connection, and hands them to the functions
// that read their headers. MakeRequest fills in the method, the TLS flag and the headers, which is
// what the cross-site check weighs against each other. Each test walks a table and puts the case
// into the failure trace. HostOf takes the bare header value, while the other functions take the
// whole request.
http::Request MakeRequest(std::string method,
                          std::vector<std::pair<std::string, std::string>> headers,
                          bool tls = false) {
  http::Request r;
  r.method = std::move(method);
  r.tls = tls;
  // Added one by one in list order, so a case can give the same name twice, as the split Cookie
  // case does.
  for (auto& [name, value] : headers) r.headers.Add(name, value);
  return r;
}

TEST(Guard, HostOfAHostHeader) {
  struct Case {
    const char* value;
    // nullopt means that the value names no host, which the caller can tell apart from any name.
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"Example.COM:8080", "example.com"},
      {"example.com.", "example.com"},  // the absolute form is the same name
      {" localhost:1 ", "localhost"},
      {"127.0.0.1:8080", "127.0.0.1"},
      {"[::1]:8080", "[::1]"},
      {"[::1]", "[::1]"},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"::1", std::nullopt},  // an IPv6 literal needs its brackets
      {"", std::nullopt},
      {":8080", std::nullopt},
      {".", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A port is cut off, letters are lowered and one final dot is dropped: "Example.COM:8080"
    // gives "example.com". What is left must not be empty, so "." and ":8080" have no host. IPv6
    // literals keep their brackets in the result.
    EXPECT_EQ(HostOf(c.value), c.host);
  }
}

TEST(Guard, CrossSiteStateChanges) {
  struct Case {
    const char* name;
    // Compared exactly as written: only "GET" is exempt, so "get" is checked like any other
    // method.
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool tls;
    bool crossSite;
  };
  const Case cases[] = {
      {"curl sends neither header", "POST", {{"Host", "127.0.0.1:8080"}}, false, false},
      {"the page itself",
       "POST",
       {{"Host", "127.0.0.1:8080"},
        {"Origin", "http://127.0.0.1:8080"},
        {"Sec-Fetch-Site", "same-origin"}},
       false,
       false},
      {"default port left out by the Origin",
       "POST",
       {{"Host", "ca.example:443"}, {"Origin", "https://CA.example"}},
       true,
       false},
      {"default port left out by the Host",
       "DELETE",
       {{"Host", "ca.example"}, {"Origin", "http://ca.example:80"}},
       false,
       false},
      {"IPv6 host",
       "POST",
       {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}},
       false,
       false},
      {"user typed the address", "POST", {{"Sec-Fetch-Site", "none"}}, false, false},
      {"cross-site", "POST", {{"Sec-Fetch-Site", "cross-site"}}, false, true},
      {"same-site is another origin", "POST", {{"Sec-Fetch-Site", "Same-Site"}}, false, true},
      {"foreign Origin",
       "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "https://evil.example"}},
       false,
       true},
      {"other port",
       "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}},
       false,
       true},
      {"other scheme",
       "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}},
       false,
       true},
      {"opaque origin", "POST", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false, true},
      {"Origin with a path",
       "POST",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080/x"}},
       false,
       true},
      {"Origin but no Host", "POST", {{"Origin", "http://127.0.0.1:8080"}}, false, true},
      {"lower-case method is not GET", "get", {{"Sec-Fetch-Site", "cross-site"}}, false, true},
      {"GET reads only",
       "GET",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}},
       false,
       false},
      // Creation and deletion take every method but GET: HEAD and OPTIONS
      // reach them too, so they are checked like POST.
      {"HEAD", "HEAD", {{"Sec-Fetch-Site", "cross-site"}}, false, true},
      {"OPTIONS", "OPTIONS", {{"Origin", "https://evil.example"}}, false, true},
      {"OPTIONS from the page itself",
       "OPTIONS",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCrossSite(MakeRequest(c.method, c.headers, c.tls)), c.crossSite);
  }
}

TEST(Guard, BasicCredentialsAndSessionCookie) {
  struct Case {
    const char* header;
    // An empty password and no password differ: "a:" decodes to a password of "", while
    // credentials without a colon give nullopt.
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"Basic OnNlY3JldA==", "secret"},        // ":secret"
      {"basic  YWRtaW46c2VjcmV0 ", "secret"},  // "admin:secret"
      {"Basic YTpiOmM=", "b:c"},               // the password may hold ":"
      {"Basic YTo=", ""},                      // "a:"
      {"Basic c2VjcmV0", std::nullopt},        // no ":" at all
      {"Basic !!!!", std::nullopt},
      {"Basic YWJj", std::nullopt},  // "abc"
      {"Basic YQ", std::nullopt},    // unpadded
      {"Basic ", std::nullopt},
      {"Bearer OnNlY3JldA==", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The password is everything after the first colon, so "a:b:c" gives "b:c", and the user name
    // is not part of the result. The scheme matches in any letter case and may be followed by more
    // than one space.
    EXPECT_EQ(BasicPassword(MakeRequest("GET", {{"Authorization", c.header}})), c.password);
  }
  EXPECT_EQ(BasicPassword(MakeRequest("GET", {})), std::nullopt);

  const std::string token(64, 'b');
  // A long value comes back whole.
  EXPECT_EQ(api::SessionToken(MakeRequest("GET", {{"Cookie", "vantro_session=" + token}})), token);
  EXPECT_EQ(api::SessionToken(
                MakeRequest("GET", {{"Cookie", "x=1"}, {"Cookie", "a=2;  vantro_session=t ;b"}})),
            "t");  // HTTP/2 sends each cookie in a field of its own
  // The name has to match in full, and a bare name without "=" is no cookie value. Here the
  // absence is an empty string, not nullopt as for the password.
  EXPECT_EQ(
      api::SessionToken(MakeRequest("GET", {{"Cookie", "xvantro_session=t; vantro_session"}})), "");
}

}  // namespace
}  // namespace vantro::server::internal
