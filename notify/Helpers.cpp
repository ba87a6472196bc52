// Small helpers the notify files share: the clock, times as text, one-line
// texts and the trust anchors.
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string>

#include "config/config.h"
#include "notify/internal.h"
#include "utils/utf8.h"
#include "utils/utils.h"

namespace vantro::notify::internal {

int64_t ProcessStart() {
  static const int64_t start = static_cast<int64_t>(std::time(nullptr));
  return start;
}

int64_t Now() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string& file = config::Current().test.notifyClockFile;
  if (file.empty()) return now;
  auto text = utils::ReadWholeFile(file);
  if (!text) return now;
  int64_t offset = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  while (e > b && (e[-1] == '\n' || e[-1] == ' ')) --e;
  if (std::from_chars(b, e, offset).ec == std::errc()) now += offset;
  return now;
}

std::string UtcText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::array<char, 40> buf{};
  return std::string(buf.data(),
                     std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S UTC", &tm));
}

std::string OneLine(std::string_view text) {
  // Subjects are short by X.509's upper bounds; a longer one is cut, so one
  // odd certificate cannot make a notice too large for its channel.
  constexpr size_t kMaxBytes = 256;
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < kMaxBytes;) {
    const size_t len = utf8::DecodeAt(text, i).len;
    const auto c = static_cast<unsigned char>(text[i]);
    if (len == 0 || c < 0x20 || c == 0x7f) {
      utf8::Append(out, utf8::kReplacement);
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string TrustBundle(std::string_view rootPem) {
  // Debian's bundle of the system's roots (ca-certificates).
  auto system = utils::ReadWholeFile("/etc/ssl/certs/ca-certificates.crt");
  std::string out = system ? *system : "";
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += rootPem;
  return out;
}

}  // namespace vantro::notify::internal
