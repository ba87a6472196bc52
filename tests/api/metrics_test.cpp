// /metrics pieces without a server: label quoting, the scraper's token, and
// the process's counters as the exposition shows them.
#include "api/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "api/api.h"
#include "config/config.h"

namespace vantro::api {
namespace {

TEST(MetricsText, LabelValueEscaping) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // Only backslash, quote and line feed are escaped here, unlike in JSON. Some literals are cut in
  // two because a hex escape takes in every hex digit that follows: "\xBC" directly before "cher"
  // would swallow the c.
  const Case cases[] = {
      {"plain", "a.example", "a.example"},
      {"backslash, quote, line feed", "a\\b\"c\nd", "a\\\\b\\\"c\\nd"},
      {"other controls and tabs stay", "a\tb\rc", "a\tb\rc"},
      {"UTF-8 stays",
       "b\xC3\xBC"
       "cher.example",
       "b\xC3\xBC"
       "cher.example"},
      {"each invalid octet becomes U+FFFD",
       "a\xFF\xC3"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"a surrogate's encoding is invalid", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metrics::EscapeLabelValue(c.in), c.out);
  }
  // Label writes name and quotes itself and escapes the value, so callers must pass the value raw.
  EXPECT_EQ(metrics::Text::Label("domain", "x\"y"), "domain=\"x\\\"y\"");
}

// Add keeps repeated fields apart, so two values make two Authorization headers, and an empty list
// makes a request without one.
http::Request WithAuthorization(std::initializer_list<const char*> values) {
  http::Request r;
  for (const char* v : values) r.headers.Add("Authorization", v);
  return r;
}

TEST(MetricsToken, BearerAcceptedOnlyForTheConfiguredToken) {
  struct Case {
    const char* name;
    const char* token;  // METRICS_TOKEN; nullptr: unset
    std::initializer_list<const char*> header;
    bool accepted;
  };
  // The wrong tokens cover each way to differ: same length with another last letter, shorter, and
  // longer. White space around the whole field is ignored, but exactly one space may follow the
  // scheme. Without a setting, or with an empty one, no header is accepted, not even an empty
  // bearer.
  const Case cases[] = {
      {"the token", "s3cret-token", {"Bearer s3cret-token"}, true},
      {"scheme in any case, white space around", "s3cret-token", {"  bEARER s3cret-token "}, true},
      {"another token", "s3cret-token", {"Bearer s3cret-tokem"}, false},
      {"a prefix of the token", "s3cret-token", {"Bearer s3cret"}, false},
      {"the token and more", "s3cret-token", {"Bearer s3cret-token2"}, false},
      {"two spaces after the scheme", "s3cret-token", {"Bearer  s3cret-token"}, false},
      {"Basic with the token", "s3cret-token", {"Basic s3cret-token"}, false},
      {"no header", "s3cret-token", {}, false},
      {"two Authorization fields",
       "s3cret-token",
       {"Bearer s3cret-token", "Bearer s3cret-token"},
       false},
      {"an empty bearer against an empty setting", "", {"Bearer "}, false},
      {"no setting: no bearer at all", nullptr, {"Bearer "}, false},
      {"no setting, any value", nullptr, {"Bearer s3cret-token"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row installs its own configuration over that of the row before.
    if (c.token) {
      vantro::config::Install({.metricsToken = c.token});
    } else {
      vantro::config::Install({});
    }
    EXPECT_EQ(MetricsBearerAccepted(WithAuthorization(c.header)), c.accepted);
  }
  // The configuration belongs to the whole process, so the default is put back for the tests that
  // follow.
  vantro::config::Install({});
}

// The value of the one sample of the text whose name and labels are given.
long long SampleValue(const std::string& text, const std::string& series) {
  // The line feed before and the space after make the match cover the whole series, so a longer
  // name that ends or begins alike is not taken for it.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;  // a counter that is still zero is left out
  // The 2 skips the line feed and the space; stoll then reads up to the end of the digits.
  return std::stoll(text.substr(at + series.size() + 2));
}

std::string ProcessMetrics() {
  metrics::Text out;
  metrics::AppendProcessMetrics(out);
  return out.str();
}

TEST(MetricsCounters, RequestsByMethodAndStatusClass) {
  // The counters live as long as the process and other tests may have moved them, so only
  // differences between two readings are compared.
  const std::string before = ProcessMetrics();
  CountRequest("GET", 200);
  CountRequest("GET", 204);
  CountRequest("POST", 404);
  CountRequest("get", 200);       // methods are case-sensitive: not GET
  CountRequest("PROPFIND", 301);  // any other method: "other"
  CountRequest("HEAD", 0);        // nothing sent: an aborted handler, 500
  const std::string after = ProcessMetrics();
  struct Case {
    const char* series;
    long long added;
  };
  // 200 and 204 fall into one class, so GET gains 2 under "2xx". The lower-case get goes to
  // "other" with its 2xx, and a status of 0 is counted under "5xx".
  const Case cases[] = {
      {R"(vantro_http_requests_total{method="GET",code="2xx"})", 2},
      {R"(vantro_http_requests_total{method="POST",code="4xx"})", 1},
      {R"(vantro_http_requests_total{method="other",code="2xx"})", 1},
      {R"(vantro_http_requests_total{method="other",code="3xx"})", 1},
      {R"(vantro_http_requests_total{method="HEAD",code="5xx"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(SampleValue(after, c.series) - SampleValue(before, c.series), c.added);
  }
  // Method names sent by clients do not become label values, so the number of series does not grow
  // with what clients send.
  EXPECT_EQ(after.find("method=\"get\""), std::string::npos);
  EXPECT_EQ(after.find("PROPFIND"), std::string::npos);
}

TEST(MetricsCounters, IssuanceHistogramIsCumulative) {
  using std::chrono::milliseconds;
  const std::string before = ProcessMetrics();
  ObserveIssuance(milliseconds(20));     // first bucket
  ObserveIssuance(milliseconds(50));     // upper bounds are inclusive
  ObserveIssuance(milliseconds(3000));   // the 5 s bucket
  ObserveIssuance(milliseconds(60000));  // only +Inf
  const std::string after = ProcessMetrics();
  struct Case {
    const char* le;
    long long added;
  };
  // Every bucket counts all observations up to its bound: 20 ms gives 1 at 0.025, 50 ms makes it 2
  // at 0.05, 3 s is still above 2.5 and makes it 3 at 5, and 60 s appears only in +Inf, which
  // therefore equals the count.
  const Case cases[] = {{"0.025", 1}, {"0.05", 2}, {"2.5", 2}, {"5", 3}, {"30", 3}, {"+Inf", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.le);
    std::string series =
        std::string("vantro_issuance_duration_seconds_bucket{le=\"") + c.le + "\"}";
    EXPECT_EQ(SampleValue(after, series) - SampleValue(before, series), c.added);
  }
  EXPECT_EQ(SampleValue(after, "vantro_issuance_duration_seconds_count") -
                SampleValue(before, "vantro_issuance_duration_seconds_count"),
            4);
  std::smatch m;
  // The text is cut at the sum's own line first; if there were none, substr would throw and fail
  // the test.
  std::string sumLine = after.substr(after.find("vantro_issuance_duration_seconds_sum "));
  ASSERT_TRUE(std::regex_search(sumLine, m, std::regex(R"(_sum ([0-9.e+-]+)\n)")));
  // 0.02 + 0.05 + 3 + 60 = 63.07. This total is not a difference, and earlier observations can
  // only raise it, hence "at least"; 1e-9 leaves room for binary rounding.
  EXPECT_GE(std::stod(m[1]), 63.07 - 1e-9);
}

}  // namespace
}  // namespace vantro::api
