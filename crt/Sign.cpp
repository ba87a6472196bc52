// Signing shared by the certificate and CRL encoders: the scheme follows the
// signer's key, and every signature is checked before it is handed out.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crt/internal.h"

namespace vantro::crt::internal {

// Picks a signature scheme from the signer's key, signs the encoded body of a certificate or CRL,
// and wraps body, algorithm and signature into the finished document. SignTbs and
// SignatureAlgorithmOf both ask SchemeOf, so the algorithm a caller writes into the body matches
// the one placed beside the signature, as X.509 demands. SignTbsWith then runs Sign, Verify and
// the wrapping in that order.
std::optional<der::Oid> CurveOf(EVP_PKEY* key) {
  char name[64] = {};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) !=
      1) {
    return std::nullopt;
  }
  // The same curve may be reported under its SEC/X9.62 name or its NIST name, so both are
  // accepted.
  const std::string_view group(name);
  if (group == "prime256v1" || group == "P-256") return kPrime256v1;
  if (group == "secp384r1" || group == "P-384") return kSecp384r1;
  return std::nullopt;
}

Result<SignatureScheme> SchemeOf(EVP_PKEY* signer) {
  // A null signer becomes EVP_PKEY_NONE and ends in the failure below instead of reaching OpenSSL.
  const int type = signer != nullptr ? EVP_PKEY_get_base_id(signer) : EVP_PKEY_NONE;
  // The true asks for explicit NULL parameters, which RSA signature identifiers carry and ECDSA
  // ones leave out.
  if (type == EVP_PKEY_RSA) return SignatureScheme{kSha256WithRsa, true, EVP_sha256};
  if (type == EVP_PKEY_EC) {
    // The hash follows the curve: P-256 takes SHA-256, P-384 takes SHA-384. An unknown curve gives
    // nullopt, which equals neither, and falls through to the failure.
    auto curve = CurveOf(signer);
    if (curve == kPrime256v1) return SignatureScheme{kEcdsaWithSha256, false, EVP_sha256};
    if (curve == kSecp384r1) return SignatureScheme{kEcdsaWithSha384, false, EVP_sha384};
  }
  return Fail("x509: only RSA and ECDSA keys are supported");
}

void AddSignatureAlgorithm(der::Writer& w, const SignatureScheme& scheme) {
  w.AddSequence([&](der::Writer& alg) {
    alg.AddOid(scheme.oid);
    if (scheme.nullParams) alg.AddNull();
  });
}

std::string OpenSSLReason(std::string_view fallback) {
  // Takes the oldest queued error; the rest are cleared below, or a later failure on this thread
  // would report them as its own.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "";
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

Result<Bytes> Sign(EVP_PKEY* key, const EVP_MD* md, Span data) {
  utils::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return Fail("x509: signing failed: " + OpenSSLReason("unknown error"));
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    return Fail("x509: signing failed: " + OpenSSLReason("unknown error"));
  }
  sig.resize(len);  // an ECDSA signature's DER is often shorter than the bound
  return sig;
}

// Anything but 1 from OpenSSL counts as failure, a mismatch as well as an internal error.
Result<void> Verify(EVP_PKEY* key, const EVP_MD* md, Span data, Span sig) {
  utils::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1) {
    ERR_clear_error();
    return {};
  }
  return Fail("x509: signature returned by signer is invalid: " +
              OpenSSLReason("crypto/rsa: verification error"));
}

}  // namespace vantro::crt::internal

namespace vantro::crt {

Result<Bytes> internal::SignTbsWith(const SignatureScheme& scheme, EVP_PKEY* signer, Span tbs) {
  auto signature = Sign(signer, scheme.digest(), tbs);
  if (!signature) return Fail(signature.error());
  // Checks with the signer's own public half, before any output is built.
  if (auto ok = Verify(signer, scheme.digest(), tbs, *signature); !ok) return Fail(ok.error());
  der::Writer out;
  out.AddSequence([&](der::Writer& seq) {
    // The body goes in byte for byte, because the signature covers exactly this encoding.
    seq.AddRaw(tbs);
    AddSignatureAlgorithm(seq, scheme);
    seq.AddBitString(*signature);
  });
  return out.Take();
}

Result<Bytes> SignatureAlgorithmOf(EVP_PKEY* signer) {
  auto scheme = internal::SchemeOf(signer);
  if (!scheme) return Fail(scheme.error());
  der::Writer w;
  internal::AddSignatureAlgorithm(w, *scheme);
  return w.Take();
}

Result<Bytes> SignTbs(Span tbs, EVP_PKEY* signer) {
  auto scheme = internal::SchemeOf(signer);
  if (!scheme) return Fail(scheme.error());
  return internal::SignTbsWith(*scheme, signer, tbs);
}

}  // namespace vantro::crt
