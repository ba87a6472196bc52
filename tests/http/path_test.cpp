/*
 * Tests the lexical path cleaning, percent decoding, query lookup and header map that the rest of
 * the HTTP code builds on. Path and decoding cases sit in tables, and a trace of the input names
 * the failing row. The request and header tests instead drive one small object through a sequence
 * of calls, where later checks depend on earlier ones.
 */
#include "http/path.h"

#include <gtest/gtest.h>

#include "http/http.h"

namespace vantro::http {
namespace {

struct PathCase {
  const char* in;
  const char* clean;
  // Always starts with a slash, so an empty input gives "/" and ".." cannot climb above the root:
  // "a/../../b" cleans to "../b" but becomes "/b" here.
  const char* keepSlash;
};

// Each row: input, lexical cleaning, cleaning for the router (rooted, trailing
// slash kept).
const PathCase kPathCases[] = {
    {"", ".", "/"},
    {"/", "/", "/"},
    {".", ".", "/"},
    {"..", "..", "/"},
    {"../a", "../a", "/a"},
    {"a/../../b", "../b", "/b"},
    {"/..", "/", "/"},
    {"/../a/", "/a", "/a/"},
    {"/.", "/", "/"},
    {"/./", "/", "/"},
    {"//", "/", "/"},
    {"/api//certs", "/api/certs", "/api/certs"},
    {"/a/../js/certs.js", "/js/certs.js", "/js/certs.js"},
    {"/a/b/c/../../d/", "/a/d", "/a/d/"},
    {"abc", "abc", "/abc"},
    {"abc/", "abc", "/abc/"},
    {"/abc/./def/.", "/abc/def", "/abc/def"},
    {"/a/...", "/a/...", "/a/..."},
    {"/a/..b/.c", "/a/..b/.c", "/a/..b/.c"},
    {"/%2e%2e/x", "/%2e%2e/x", "/%2e%2e/x"},  // escapes are not elements
    {"/api/certs/download/", "/api/certs/download", "/api/certs/download/"},
};

TEST(CleanPath, Table) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(CleanPathKeepSlash(c.in), c.keepSlash);
  }
}

TEST(PercentDecode, EscapesPlusAndInvalid) {
  struct Case {
    const char* in;
    bool plus;
    std::string out;
  };
  // "%41%6a" decodes byte by byte: 0x41 is A and 0x6a is j. The "%00x" row passes an explicit
  // length of 2, because a string built from the bare literal would end at the NUL and come out
  // empty.
  const Case cases[] = {
      {"a%20b", false, "a b"}, {"a+b", false, "a+b"},     {"a+b", true, "a b"},
      {"%41%6a", false, "Aj"}, {"%zz%4", false, "%zz%4"},  // invalid escapes stay
      {"%", false, "%"},       {"100%", true, "100%"},    {"%00x", false, std::string("\0x", 2)},
      {"%2F", false, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.out);
  }
}

TEST(Request, QueryValueAndDecodedPath) {
  Request r;
  r.path = "/api/certs/download/a%20b";
  // The first of the two domain values wins, with %41 decoded to A and the plus turned into a
  // space. A key without "=" is present with an empty value, unlike a missing key, which gives
  // nullopt.
  r.rawQuery = "x=1&domain=ex%41mple+com&domain=second&flag";
  EXPECT_EQ(r.DecodedPath(), "/api/certs/download/a b");
  EXPECT_EQ(r.QueryValue("domain"), "exAmple com");
  EXPECT_EQ(r.QueryValue("flag"), "");
  EXPECT_EQ(r.QueryValue("missing"), std::nullopt);
}

TEST(Headers, CaseInsensitiveSetAddDel) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  h.Add("X-Other", "c");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("Content-Type"), (std::vector<std::string>{"a", "b"}));
  h.Set("Content-type", "z");
  EXPECT_EQ(h.Values("content-type"), (std::vector<std::string>{"z"}));
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  // Set folded the two Content-Type values into one and Del took out X-Other, which leaves a
  // single entry.
  EXPECT_EQ(h.All().size(), 1u);
}

}  // namespace
}  // namespace vantro::http
