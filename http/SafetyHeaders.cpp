// The headers that keep a browser from misreading, framing or leaking an
// answer. Handlers' answers get them from the guard, the engine's own answers
// (refusals before any handler runs) from the engine: one list for both.
#include "http/engine.h"

namespace vantro::http {
namespace {

// Only the page's own origin; no framing, no plug-ins, no foreign form
// targets. Bootstrap draws its switch and close icons as data: SVG images.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

}  // namespace

void SetSafetyHeaders(Headers& h) {
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Content-Security-Policy", kContentSecurityPolicy);
  h.Set("X-Frame-Options", "DENY");
}

void SetNoStore(Headers& h) { h.Set("Cache-Control", "no-store"); }

namespace engine {

void SetOwnAnswerHeaders(Headers& h) {
  SetSafetyHeaders(h);
  // An answer about one malformed request is worth nothing to a cache.
  SetNoStore(h);
}

}  // namespace engine
}  // namespace vantro::http
