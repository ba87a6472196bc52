// The ACME request parser: flattened JWS, its protected header, the JWK in it
// and base64url. Invariants: base64url has one spelling (decode then encode
// gives the input back); an accepted message has a known alg and exactly one
// of jwk and kid; a JWK that imports has a 43-character thumbprint, and
// checking a signature with it never crashes whatever the bytes.
#include "acme/internal.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;
using namespace vantro::acme::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string_view text = in.RestText();

  if (auto bytes = Base64UrlDecode(text)) FUZZ_CHECK(Base64UrlEncode(*bytes) == text);

  auto message = ParseJws(text);
  if (!message) {
    FUZZ_CHECK(!message.error().type.empty());
    return 0;
  }
  FUZZ_CHECK(message->alg == "RS256" || message->alg == "ES256" || message->alg == "ES384" ||
             message->alg == "EdDSA");
  FUZZ_CHECK(message->jwk.has_value() != message->kid.has_value());
  if (!message->jwk) return 0;
  auto key = KeyFromJwk(*message->jwk);
  if (!key) return 0;
  auto thumbprint = Thumbprint(*message->jwk);
  FUZZ_CHECK(thumbprint && thumbprint->size() == 43);
  (void)VerifyJws(*message, key->get());
  return 0;
}
