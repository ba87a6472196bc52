// The outcome of one challenge validation as the operator sees it: a failure
// leaves one log line saying which identifier failed and why, so a client's
// "invalid" can be explained from the server's side. The reason may quote
// what the peer sent (a Location, a status line); the log channel escapes
// control characters, so a peer cannot forge or split log lines.
#include "acme/internal.h"
#include "log/log.h"

namespace vantro::acme::internal {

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
    log::Printf("acme: " + std::string(type) + " validation of " + id.type + ":" + id.value +
                " failed: " + outcome.error().type + ": " + outcome.error().detail);
  }
  return outcome;
}

}  // namespace vantro::acme::internal
