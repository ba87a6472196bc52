// The two places where /metrics meets client text: the Authorization field
// judged against METRICS_TOKEN, and certificate names quoted as label values.
// The bearer check agrees with a plain model (trim, case-insensitive scheme,
// one space, exact token); a quoted label value is valid UTF-8 that ends only
// at its closing quote and unescapes back to the valid input.
#include <cstdlib>
#include <string>

#include "api/api.h"
#include "api/metrics.h"
#include "config/config.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;

namespace {

constexpr const char* kToken = "s3cret-Token_9";

bool ModelAccepts(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() < 7) return false;
  std::string scheme(value.substr(0, 7));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "bearer " && value.substr(7) == kToken;
}

// Undoes the label escaping; false at a quote, line feed or lone backslash
// that the format would misread.
bool Unescape(std::string_view quoted, std::string* out) {
  for (size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i == quoted.size()) return false;
    char e = quoted[i];
    if (e == '\\' || e == '"') {
      *out += e;
    } else if (e == 'n') {
      *out += '\n';
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    config::Install({.metricsToken = kToken});
    return true;
  }();
  FUZZ_CHECK(once);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  http::Request r;
  r.headers.Add("Authorization", text);
  FUZZ_CHECK(api::MetricsBearerAccepted(r) == ModelAccepts(text));

  std::string quoted = api::metrics::EscapeLabelValue(text);
  FUZZ_CHECK(fuzz::IsValidUTF8(quoted));
  std::string back;
  FUZZ_CHECK(Unescape(quoted, &back));
  if (fuzz::IsValidUTF8(text)) FUZZ_CHECK(back == text);
  return 0;
}
