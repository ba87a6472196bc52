// Key identifiers (RFC 5280, 4.2.1.1 and 4.2.1.2) and the extension wrapper
// every certificate and CRL writer uses.
#include <openssl/sha.h>

#include "crt/internal.h"

namespace vantro::crt {

// Writes extensions in their DER form and derives or reads the key identifiers that link a
// certificate to its issuer's key. KeyIdentifier computes one from a public key, while
// SubjectKeyIdOf takes the one a certificate already states.
void AddExtension(der::Writer& exts, const der::Oid& id, bool critical, Span value) {
  exts.AddSequence([&](der::Writer& ext) {
    ext.AddOid(id);
    if (critical) ext.AddBoolean(true);  // DEFAULT FALSE is never written
    ext.AddOctetString(value);
  });
}

Result<Bytes> KeyIdentifier(Span spki) {
  der::Reader in(spki), seq;
  Span alg, bits;
  uint8_t unused = 0;
  if (!in.ReadElement(der::kSequence, &seq) || !seq.ReadElement(der::kSequence, &alg) ||
      !seq.ReadBitString(&bits, &unused)) {
    return Fail("x509: malformed public key");
  }
  // Only the key bits are hashed, without the algorithm or the BIT STRING's tag, length and
  // unused-bit count.
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(bits.data(), bits.size(), digest.data());
  return digest;
}

std::optional<Bytes> SubjectKeyIdOf(const Certificate& cert) {
  for (const Extension& ext : cert.extensions) {
    // The first match decides; a malformed one gives nullopt, just like a missing one.
    if (ext.id != internal::kSubjectKeyId) continue;
    der::Reader in(ext.value);
    Span id;
    if (!in.ReadOctetString(&id) || !in.ExpectEnd()) return std::nullopt;
    return Bytes(id.begin(), id.end());
  }
  return std::nullopt;
}

}  // namespace vantro::crt
