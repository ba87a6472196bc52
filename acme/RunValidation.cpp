// The outcome of one challenge validation as the operator sees it: a failure
// leaves one log line saying which identifier failed and why, so a client's
// "invalid" can be explained from the server's side. The reason may quote
// what the peer sent (a Location, a status line), so every byte outside
// printable ASCII is escaped: a peer cannot forge or split log lines.
#include <cstdio>

#include "acme/internal.h"
#include "log/log.h"

namespace vantro::acme::internal {
namespace {

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += ch;
      continue;
    }
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out;
}

}  // namespace

Answer<void> RunValidation(std::string_view type, const Identifier& id,
                           const std::function<Answer<void>()>& validate) {
  Answer<void> outcome;
  try {
    outcome = validate();
  } catch (...) {
    // Nothing a peer sends may leave a challenge processing until it expires.
    outcome = Refuse(500, "serverInternal", "the validation failed unexpectedly");
  }
  if (!outcome) {
    log::Printf(Printable("acme: " + std::string(type) + " validation of " + id.type + ":" +
                          id.value + " failed: " + outcome.error().type + ": " +
                          outcome.error().detail));
  }
  return outcome;
}

}  // namespace vantro::acme::internal
