// The online intermediate's certificate: ECDSA P-256 subject key, signed by the
// root; CA with pathLenConstraint 0 (it issues leaves only), keyCertSign and
// cRLSign, extendedKeyUsage serverAuth, and name constraints to the allowed domains and the private
// address ranges (RFC 5280, 4.2.1.10), so that even a misused intermediate
// cannot name a host on the public internet. Valid five years or until the
// root ends, whichever comes first.
#include <algorithm>
#include <cstdio>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

Bytes NameConstraints(const std::vector<std::string>& domains) {
  der::Writer w;
  w.AddSequence([&](der::Writer& nc) {
    nc.AddConstructed(der::ContextConstructed(0), [&](der::Writer& permitted) {
      for (const std::string& d : domains) {
        permitted.AddSequence(
            [&](der::Writer& sub) { sub.AddString(der::ContextPrimitive(2), d); });
      }
      for (const Bytes& range : crt::PrivateIPRanges()) {
        permitted.AddSequence(
            [&](der::Writer& sub) { sub.AddElement(der::ContextPrimitive(7), range); });
      }
    });
  });
  return w.Take();
}

Bytes Subject(int64_t now) {
  der::CivilTime c = der::CivilFromUnix(now);
  char cn[64];
  std::snprintf(cn, sizeof cn, "Vantro ACME %04lld%02d%02d%02d%02d%02d",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  der::Writer atv;
  atv.AddSequence([&](der::Writer& s) {
    s.AddOid(kCommonName);
    s.AddString(der::kPrintableString, cn);
  });
  der::Writer w;
  w.AddSequence([&](der::Writer& name) { name.AddSetOf({atv.Take()}); });
  return w.Take();
}

}  // namespace

Result<Bytes> EncodeIntermediate(const ca::Issuer& rootIssuer, EVP_PKEY* key,
                                 const std::vector<std::string>& domains, int64_t now) {
  const crt::Certificate& root = rootIssuer.Certificate();
  auto serial = IdSerial();
  if (!serial) return Fail(serial.error());
  auto spki = SpkiOf(key);
  if (!spki) return Fail(spki.error());
  auto keyId = crt::KeyIdentifier(*spki);
  if (!keyId) return Fail(keyId.error());

  der::Writer exts;
  der::Writer bc;
  bc.AddSequence([](der::Writer& s) {
    s.AddBoolean(true);
    s.AddInteger(0);
  });
  crt::AddExtension(exts, kBasicConstraints, true, bc.bytes());
  const Bytes keyUsage = {der::kBitString, 2, 1, 0x06};  // keyCertSign, cRLSign
  crt::AddExtension(exts, kKeyUsage, true, keyUsage);
  // Only TLS servers: verifiers that carry the purpose down the chain
  // (OpenSSL, Windows, NSS) then refuse e-mail or code-signing certificates a
  // leaked online key might sign, which name constraints cannot say for every
  // name form alike.
  der::Writer eku;
  eku.AddSequence([](der::Writer& s) { s.AddOid(kServerAuth); });
  crt::AddExtension(exts, kExtKeyUsage, false, eku.bytes());
  der::Writer ski;
  ski.AddOctetString(*keyId);
  crt::AddExtension(exts, kSubjectKeyId, false, ski.bytes());
  if (auto rootId = crt::SubjectKeyIdOf(root)) {
    der::Writer aki;
    aki.AddSequence([&](der::Writer& s) { s.AddElement(der::ContextPrimitive(0), *rootId); });
    crt::AddExtension(exts, kAuthorityKeyId, false, aki.bytes());
  }
  crt::AddExtension(exts, kNameConstraints, true, NameConstraints(domains));

  TbsParts parts;
  parts.serial = std::move(*serial);
  parts.issuer = root.subject;
  parts.subject = Subject(now);
  parts.notBefore = now;
  parts.notAfter = std::min(crt::AddYearsLocal(now, 5), root.notAfter);
  parts.spki = std::move(*spki);
  parts.extensions = exts.Take();
  return SignCertificate(parts, rootIssuer);
}

}  // namespace vantro::acme::internal
