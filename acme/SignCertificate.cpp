// The TBSCertificate acme writes itself (RFC 5280, section 4.1), DER by der::Writer; the
// signature scheme, the signing and its check are the issuer's (ca::Issuer).
#include <openssl/x509.h>

#include "acme/internal.h"

namespace vantro::acme::internal {

Result<Bytes> IdSerial() {
  auto serial = crt::RandomSerial();
  if (!serial) return Fail(serial.error());
  (*serial)[0] &= 0x7f;  // positive, and never longer than 16 octets
  (*serial)[0] |= 0x01;  // never shorter either: no leading zero octets to trim
  return serial;
}

Result<Bytes> SpkiOf(EVP_PKEY* key) {
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return Fail("x509: cannot encode the public key");
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

Result<Bytes> SignCertificate(const TbsParts& parts, const ca::Issuer& signer) {
  auto algId = signer.SignatureAlgorithm();
  if (!algId) return Fail(algId.error());
  der::Writer tbsWriter;
  bool timesOk = true;
  tbsWriter.AddSequence([&](der::Writer& tbs) {
    tbs.AddConstructed(der::ContextConstructed(0), [](der::Writer& v) { v.AddInteger(2); });
    tbs.AddUnsignedInteger(parts.serial);
    tbs.AddRaw(*algId);
    tbs.AddRaw(parts.issuer);
    tbs.AddSequence([&](der::Writer& validity) {
      timesOk = validity.AddTime(parts.notBefore) && validity.AddTime(parts.notAfter);
    });
    tbs.AddRaw(parts.subject);
    tbs.AddRaw(parts.spki);
    tbs.AddConstructed(der::ContextConstructed(3), [&](der::Writer& e) {
      e.AddSequence([&](der::Writer& seq) { seq.AddRaw(parts.extensions); });
    });
  });
  if (!timesOk) return Fail("x509: validity cannot be encoded");
  return signer.SignTbs(tbsWriter.bytes());
}

}  // namespace vantro::acme::internal
