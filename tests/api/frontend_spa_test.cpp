// The frontend handler over the compiled-in tree: method refusal, the
// standard-output line, and the mapping of request paths to tree paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "api/api.h"

namespace vantro::api {
namespace {

// Stands in for a connection: status stays 0 until the handler sends something, so a test can tell
// "nothing sent" from any real status.
struct Recorder : http::ResponseWriter {
  http::Headers headers;
  int status = 0;
  std::string body;
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // Only the first status counts; a second WriteHeader leaves it as it was.
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    // A body sent without a status makes it 200, so the 200 rows below do not prove that the
    // handler calls WriteHeader.
    if (status == 0) status = 200;
    body += data;
  }
};

struct Answer {
  Recorder w;
  std::string stdoutText;
};

// Runs the handler with standard output sent to a temporary file.
Answer Handle(const std::string& method, const std::string& path, const std::string& query = "") {
  // Built at the first call and shared by all later ones, so no case may depend on a fresh
  // handler.
  static const http::Handler handler = SpaHandler(Frontend());
  http::Request r;
  r.method = method;
  r.path = path;
  // The query goes into target, rawQuery and hasQuery together; an empty one leaves out the "?"
  // too.
  r.target = path + (query.empty() ? "" : "?" + query);
  r.rawQuery = query;
  r.hasQuery = !query.empty();
  Answer a;
  FILE* capture = std::tmpfile();
  // The capture works on the descriptor, not on the stdio stream: it sees what reaches descriptor
  // 1 before the restore below. The duplicate keeps the real output open meanwhile.
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(capture), STDOUT_FILENO);
  handler(a.w, r);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // The stream and descriptor 1 shared one file offset, which the handler's output moved to the
  // end; without the rewind the read would find nothing.
  std::rewind(capture);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) a.stdoutText.append(buf, n);
  std::fclose(capture);
  return a;
}

// The path must be in the tree, as the result of Stat is used without a test.
std::string TreeFile(const std::string& path) {
  return std::string(Frontend().Stat(path)->content);
}

struct Case {
  const char* name;
  std::string method;
  std::string path;  // as sent, percent-encoded
  int status;
  std::string location;  // "" : none
  std::string file;      // tree file expected as the body; "" : empty body
  std::string line;      // standard output
};

// The printed line shows the decoded path before any cleaning: "/%2E%2E/%2e%2e/js/theme.js" is
// printed as "/frontend/../../js/theme.js" while js/theme.js is served. Unknown paths get
// index.html with 200, not 404.
const Case kCases[] = {
    {"root", "GET", "/", 200, "", "frontend/index.html", "/frontend/\n"},
    {"file", "GET", "/js/certs.js", 200, "", "frontend/js/certs.js", "/frontend/js/certs.js\n"},
    {"escaped letters", "GET", "/js/%63erts%2Ejs", 200, "", "frontend/js/certs.js",
     "/frontend/js/certs.js\n"},
    {"escaped slash", "GET", "/js%2Ftheme.js", 200, "", "frontend/js/theme.js",
     "/frontend/js/theme.js\n"},
    {"dot segments cannot leave the tree", "GET", "/%2E%2E/%2e%2e/js/theme.js", 200, "",
     "frontend/js/theme.js", "/frontend/../../js/theme.js\n"},
    {"unknown file", "GET", "/nonexistent", 200, "", "frontend/index.html",
     "/frontend/nonexistent\n"},
    {"unknown file below a directory", "GET", "/js/none.js", 200, "", "frontend/index.html",
     "/frontend/js/none.js\n"},
    {"file named as a directory", "GET", "/js/certs.js/", 200, "", "frontend/js/certs.js",
     "/frontend/js/certs.js/\n"},
    {"tree root is not reachable", "GET", "/frontend/index.html", 200, "", "frontend/index.html",
     "/frontend/frontend/index.html\n"},
    {"index page redirect", "GET", "/index.html", 301, "./", "", "/frontend/index.html\n"},
    {"directory", "GET", "/css", 301, "css/", "", "/frontend/css\n"},
    {"directory with slash", "GET", "/js/", 301, "js/", "", "/frontend/js/\n"},
    {"doubled slashes", "GET", "/css//", 301, "css/", "", "/frontend/css//\n"},
    {"lower-case post is another method", "post", "/", 200, "", "frontend/index.html",
     "/frontend/\n"},
};

TEST(FrontendSpa, MapsPaths) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = Handle(c.method, c.path);
    EXPECT_EQ(a.w.status, c.status);
    EXPECT_EQ(a.w.headers.Get("Location").value_or(""), c.location);
    // EXPECT_TRUE over a plain comparison keeps a mismatch from printing two whole files.
    EXPECT_TRUE(a.w.body == (c.file.empty() ? "" : TreeFile(c.file)));
    EXPECT_EQ(a.stdoutText, c.line);
  }
}

TEST(FrontendSpa, RedirectKeepsTheQuery) {
  // Location is relative, and the query follows its slash: "./" and "x=1" give "./?x=1".
  EXPECT_EQ(Handle("GET", "/index.html", "x=1").w.headers.Get("Location"), "./?x=1");
  EXPECT_EQ(Handle("GET", "/css", "x=1").w.headers.Get("Location"), "css/?x=1");
}

TEST(FrontendSpa, PostIsRefusedSilently) {
  // The root, an unknown path and a real file give the same answer, so the method decides before
  // the path matters. Only the exact "POST" is refused; "post" in the table above gets the page.
  for (const char* path : {"/", "/nonexistent", "/js/theme.js"}) {
    SCOPED_TRACE(path);
    Answer a = Handle("POST", path);
    EXPECT_EQ(a.w.status, 405);
    EXPECT_EQ(a.w.body, "Method not allowed\n");
    EXPECT_EQ(a.w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.stdoutText, "");
  }
}

}  // namespace
}  // namespace vantro::api
