// The routing table of the real server, with handlers that only say who they
// are, driven without a network.
#include "http/router.h"

#include <gtest/gtest.h>

namespace vantro::http {
namespace {

// Stands in for a network connection and keeps what a handler sends, so that a test can look at
// status, headers and body afterwards.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // Zero means that no status was sent yet. The first one sticks, and later calls change
    // nothing.
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    // A handler that writes a body without choosing a status answers 200. This is why the routing
    // test can expect 200 from the named handlers, which only call Write.
    if (status == 0) status = 200;
    body += data;
  }
  Headers headers;
  int status = 0;
  std::string body;
};

// The name is captured by value, since the handler stays registered after the argument is gone.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) { w.Write(name); };
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routes live outside the fixture, so they are cleared before each test as well as after
    // it. Otherwise a test would depend on what ran before it.
    ResetRoutes();
    // Registered in the server's order; the order must not matter.
    Handle("/", Named("frontend"));
    Handle("/api/certs", Named("certs"));
    Handle("/api/certs/root", Named("root"));
    Handle("/api/certs/download/", Named("download"));
    Handle("/api/certs/create", Named("create"));
    Handle("/api/certs/delete", Named("delete"));
  }
  void TearDown() override { ResetRoutes(); }

  // Builds a request by splitting the target at the first question mark and returns what the
  // router wrote. "/api/certs/download?domain=root" gives the path "/api/certs/download" and the
  // raw query "domain=root".
  static RecordingWriter Serve(std::string method, std::string target) {
    Request r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    // Kept apart from rawQuery because "/x" and "/x?" both leave that empty. The redirect from
    // "/api//certs?" has to keep its bare question mark.
    r.hasQuery = q != std::string::npos;
    if (r.hasQuery) r.rawQuery = target.substr(q + 1);
    // A CONNECT target such as "example.com:443" names a host and port and has no path, so the
    // path is emptied. The redirect table expects such a request to be sent to "/".
    if (r.method == "CONNECT" && !target.starts_with("/")) r.path.clear();
    RecordingWriter w;
    ServeRouted(w, r);
    return w;
  }
};

TEST_F(Router, MostSpecificPatternWins) {
  struct Case {
    const char* target;
    const char* handler;
  };
  // A pattern ending in a slash takes everything below it, while one without matches only that
  // exact path. So "/api/certs/" is not "/api/certs" and falls through to "/", which catches
  // whatever nothing else claims.
  const Case cases[] = {
      {"/", "frontend"},
      {"/api/certs", "certs"},
      {"/api/certs/", "frontend"},
      {"/api/certs/root", "root"},
      {"/api/certs/root/", "frontend"},
      {"/api/certs/create", "create"},
      {"/api/certs/delete", "delete"},
      {"/api/certs/download/", "download"},
      {"/api/certs/download/anything?domain=x", "download"},
      {"/api/certs/download/a/b", "download"},
      {"/api/other", "frontend"},
      // Prefixes of a subtree pattern that are not its root are not redirected.
      {"/api", "frontend"},
      {"/api/certs/down", "frontend"},
      {"/API/certs", "frontend"},
      {"/js/certs.js", "frontend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w = Serve("GET", c.target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.handler);
  }
  // Methods are not filtered by the router.
  EXPECT_EQ(Serve("get", "/api/certs").body, "certs");
  EXPECT_EQ(Serve("DELETE", "/api/certs/create").body, "create");
}

TEST_F(Router, Redirects) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  // Two things cause a redirect here: a path that changes when cleaned, and a subtree root asked
  // for without its final slash. The query travels along in both cases, but a bare "?" survives
  // only the first.
  const Case cases[] = {
      {"GET", "/api/certs/download", "/api/certs/download/"},
      {"GET", "/api/certs/download?domain=root", "/api/certs/download/?domain=root"},
      {"POST", "/api/certs/download?domain=root", "/api/certs/download/?domain=root"},
      {"GET", "/api//certs", "/api/certs"},
      {"GET", "/a/../js/certs.js", "/js/certs.js"},
      {"GET", "/.", "/"},
      {"GET", "/api/./certs/?x=1", "/api/certs/?x=1"},
      {"GET", "/api//certs?", "/api/certs?"},
      {"GET", "/api/certs/download?", "/api/certs/download/"},
      {"HEAD", "//", "/"},
      {"CONNECT", "example.com:443", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RecordingWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    const std::string method = c.method;
    // HEAD gets the same content type as GET but no body, and other methods get neither.
    if (method == "GET" || method == "HEAD") {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_FALSE(w.headers.Has("Content-Type"));
    }
    if (method == "GET") {
      // The location can be pasted in as it stands because no row has a character that HTML must
      // escape. A row with "&" or a quote would need the escaped form, as in the next test.
      EXPECT_EQ(w.body, std::string("<a href=\"") + c.location + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(w.body, "");
    }
  }
}

TEST_F(Router, RedirectBodyEscapesTheTarget) {
  // The double slash forces the redirect. The Location header carries the query unchanged, while
  // the link in the body turns "&" into "&amp;" and each quote into "&#34;".
  RecordingWriter w = Serve("GET", "//x?a=1&b=\"2\"");
  EXPECT_EQ(w.headers.Get("Location"), "/x?a=1&b=\"2\"");
  EXPECT_EQ(w.body, "<a href=\"/x?a=1&amp;b=&#34;2&#34;\">Moved Permanently</a>.\n\n");
}

TEST_F(Router, ConnectWithPathIsNotCleaned) {
  // A GET for this path is redirected to "/api/certs". CONNECT is matched on the raw path instead,
  // where the double slash misses that pattern and only "/" is left.
  EXPECT_EQ(Serve("CONNECT", "/api//certs").body, "frontend");
}

}  // namespace
}  // namespace vantro::http
