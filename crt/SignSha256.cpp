// SHA-256 signing with the issuing key, shared by the certificate and CRL
// encoders: both sign, then check the signature before handing it out, so a
// faulty key or engine never produces a document that fails verification.
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crt/internal.h"

namespace vantro::crt::internal {

std::string OpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "";
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

Result<Bytes> SignSha256(EVP_PKEY* key, Span data) {
  utils::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return Fail("x509: signing failed: " + OpenSSLReason("unknown error"));
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    return Fail("x509: signing failed: " + OpenSSLReason("unknown error"));
  }
  sig.resize(len);
  return sig;
}

Result<void> VerifySha256(EVP_PKEY* key, Span data, Span sig) {
  utils::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1) {
    ERR_clear_error();
    return {};
  }
  return Fail("x509: signature returned by signer is invalid: " +
              OpenSSLReason("crypto/rsa: verification error"));
}

}  // namespace vantro::crt::internal
