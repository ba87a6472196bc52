// The X.509 pieces acme writes itself (RFC 5280, sections 4.1 and 5.1): the
// TBSCertificate and TBSCertList are ours, DER by der::Writer; the signature is OpenSSL's and
// is checked against the signer's own public key before it is handed out.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

const der::Oid kSha256WithRSA = {1, 2, 840, 113549, 1, 1, 11};
const der::Oid kEcdsaWithSha256 = {1, 2, 840, 10045, 4, 3, 2};
const der::Oid kEcdsaWithSha384 = {1, 2, 840, 10045, 4, 3, 3};
const der::Oid kSubjectKeyId = {2, 5, 29, 14};

struct Algorithm {
  const der::Oid* oid;
  const EVP_MD* md;
  bool nullParams;  // RSA carries NULL parameters, ECDSA none (RFC 5758, 3.2)
};

Result<Algorithm> AlgorithmFor(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
    return Algorithm{&kSha256WithRSA, EVP_sha256(), true};
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    if (EVP_PKEY_get_bits(key) > 256) return Algorithm{&kEcdsaWithSha384, EVP_sha384(), false};
    return Algorithm{&kEcdsaWithSha256, EVP_sha256(), false};
  }
  return Fail("x509: the signing key is neither RSA nor ECDSA");
}

void AddAlgorithm(der::Writer& w, const Algorithm& a) {
  w.AddSequence([&](der::Writer& alg) {
    alg.AddOid(*a.oid);
    if (a.nullParams) alg.AddNull();
  });
}

}  // namespace

void AddExtension(der::Writer& exts, const der::Oid& id, bool critical, Span value) {
  exts.AddSequence([&](der::Writer& ext) {
    ext.AddOid(id);
    if (critical) ext.AddBoolean(true);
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
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(bits.data(), bits.size(), digest.data());
  return digest;
}

std::optional<Bytes> SubjectKeyIdOf(const crt::Certificate& cert) {
  for (const crt::Extension& ext : cert.extensions) {
    if (ext.id != kSubjectKeyId) continue;
    der::Reader in(ext.value);
    Span id;
    if (!in.ReadOctetString(&id) || !in.ExpectEnd()) return std::nullopt;
    return Bytes(id.begin(), id.end());
  }
  return std::nullopt;
}

Result<Bytes> RandomSerial() {
  Bytes serial(16);
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  serial[0] &= 0x7f;  // positive, and never longer than 16 octets
  serial[0] |= 0x01;  // never shorter either: no leading zero octets to trim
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

Result<Bytes> AlgorithmIdentifierFor(EVP_PKEY* signer) {
  auto alg = AlgorithmFor(signer);
  if (!alg) return Fail(alg.error());
  der::Writer w;
  AddAlgorithm(w, *alg);
  return w.Take();
}

Result<Bytes> SignTbs(Span tbs, EVP_PKEY* signer) {
  auto alg = AlgorithmFor(signer);
  if (!alg) return Fail(alg.error());
  utils::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, alg->md, nullptr, signer) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()) != 1) {
    ERR_clear_error();
    return Fail("x509: signing failed");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, tbs.data(), tbs.size()) != 1) {
    ERR_clear_error();
    return Fail("x509: signing failed");
  }
  sig.resize(len);
  utils::MdCtxPtr vctx(EVP_MD_CTX_new());
  if (!vctx || EVP_DigestVerifyInit(vctx.get(), nullptr, alg->md, nullptr, signer) != 1 ||
      EVP_DigestVerify(vctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) != 1) {
    ERR_clear_error();
    return Fail("x509: the new signature does not verify");
  }
  der::Writer out;
  out.AddSequence([&](der::Writer& seq) {
    seq.AddRaw(tbs);
    AddAlgorithm(seq, *alg);
    seq.AddBitString(sig);
  });
  return out.Take();
}

Result<Bytes> SignCertificate(const TbsParts& parts, EVP_PKEY* signer) {
  auto algId = AlgorithmIdentifierFor(signer);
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
  return SignTbs(tbsWriter.bytes(), signer);
}

}  // namespace vantro::acme::internal
