// Small shared pieces: clock, random tokens, strict JSON parsing, store paths.
#include <openssl/rand.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "acme/internal.h"
#include "der/der.h"
#include "utils/utils.h"

namespace vantro::acme::internal {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string Rfc3339(int64_t t) {
  der::CivilTime c = der::CivilFromUnix(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string RandomToken(size_t bytes) {
  Bytes b(bytes);
  // A failing random source is not survivable for a CA: nothing it hands out
  // could be trusted, so stop rather than answer with predictable values.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  return Base64UrlEncode(b);
}

std::optional<boost::json::value> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = 16;
  boost::json::value v = boost::json::parse(text, ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

// The records' places are the store's (ca/).
Result<std::string> AcmePath(std::string_view rest) { return ca::AcmeRecordPath(rest); }

Result<void> EnsureAcmeDir(std::string_view sub) { return ca::EnsureAcmeRecordDir(sub); }

}  // namespace vantro::acme::internal

namespace vantro::acme::internal {

std::string Hex(Span bytes) { return utils::Hex(bytes); }

bool IsIdText(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace vantro::acme::internal
