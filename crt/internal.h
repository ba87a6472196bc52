#pragma once
// Object identifiers and helpers that several crt operations share; not part
// of the module's surface (crt/crt.h).
#include <openssl/bn.h>

#include <optional>
#include <string>
#include <string_view>

#include "crt/crt.h"

namespace vantro::crt::internal {

// ---- Object identifiers ------------------------------------------------------

// Algorithms (RFC 3279, RFC 4055, RFC 5480, RFC 5758).
inline const der::Oid kRsaEncryption{1, 2, 840, 113549, 1, 1, 1};
inline const der::Oid kSha256WithRsa{1, 2, 840, 113549, 1, 1, 11};
inline const der::Oid kEcPublicKey{1, 2, 840, 10045, 2, 1};
inline const der::Oid kEcdsaWithSha256{1, 2, 840, 10045, 4, 3, 2};
inline const der::Oid kEcdsaWithSha384{1, 2, 840, 10045, 4, 3, 3};
inline const der::Oid kPrime256v1{1, 2, 840, 10045, 3, 1, 7};
inline const der::Oid kSecp384r1{1, 3, 132, 0, 34};
inline const der::Oid kEd25519{1, 3, 101, 112};  // RFC 8410
inline const der::Oid kX25519{1, 3, 101, 110};

// Password-based encryption (RFC 8018).
inline const der::Oid kPbes2{1, 2, 840, 113549, 1, 5, 13};
inline const der::Oid kPbkdf2{1, 2, 840, 113549, 1, 5, 12};
inline const der::Oid kHmacWithSha1{1, 2, 840, 113549, 2, 7};
inline const der::Oid kHmacWithSha256{1, 2, 840, 113549, 2, 9};
inline const der::Oid kAes256Cbc{2, 16, 840, 1, 101, 3, 4, 1, 42};

// Certificate extensions (RFC 5280, 4.2.1).
inline const der::Oid kSubjectKeyId{2, 5, 29, 14};
inline const der::Oid kKeyUsage{2, 5, 29, 15};
inline const der::Oid kSubjectAltName{2, 5, 29, 17};
inline const der::Oid kBasicConstraints{2, 5, 29, 19};
inline const der::Oid kNameConstraints{2, 5, 29, 30};
inline const der::Oid kAuthorityKeyId{2, 5, 29, 35};
inline const der::Oid kExtKeyUsage{2, 5, 29, 37};
inline const der::Oid kCrlDistributionPoints{2, 5, 29, 31};
inline const der::Oid kAuthorityInfoAccess{1, 3, 6, 1, 5, 5, 7, 1, 1};
inline const der::Oid kCaIssuers{1, 3, 6, 1, 5, 5, 7, 48, 2};  // an access method

// CRL and CRL entry extensions (RFC 5280, 5.2 and 5.3).
inline const der::Oid kCrlNumber{2, 5, 29, 20};
inline const der::Oid kReasonCode{2, 5, 29, 21};

// GeneralName choices (RFC 5280, 4.2.1.6).
inline constexpr uint8_t kDnsNameTag = der::ContextPrimitive(2);
inline constexpr uint8_t kIpAddressTag = der::ContextPrimitive(7);
inline constexpr uint8_t kRfc822NameTag = der::ContextPrimitive(1);

// ---- Helpers -------------------------------------------------------------------

// The PrintableString alphabet (X.680, 41.4).
constexpr bool IsPrintableChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
// (RFC 5280, 4.1.1.2). Fails when the SEQUENCE, the OID or present parameters
// do not read; whether anything follows the parameters is left to the caller.
struct AlgorithmIdentifier {
  der::Oid oid;
  bool hasParams = false;
  Span params;            // the whole parameters element
  Span whole;             // the whole AlgorithmIdentifier element
  bool trailing = false;  // bytes after the parameters
};
bool ReadAlgorithmIdentifier(der::Reader& r, AlgorithmIdentifier* out);

// A BIGNUM as a DER INTEGER, written straight into the writer's buffer (no
// temporary copy of a private number).
void AddBigNum(der::Writer& w, const BIGNUM* bn);

// Double-quoted, with backslash escapes for quotes, controls and invisible
// characters, so that a refused name reads back unambiguously.
std::string Quote(std::string_view s);

// ---- Signing (certificates and CRLs) -------------------------------------------

// The named curve of an EC key, among those we issue for and sign with.
[[nodiscard]] std::optional<der::Oid> CurveOf(EVP_PKEY* key);

// How the signer signs: the AlgorithmIdentifier written twice into a
// certificate or CRL, and the digest. RSA keys sign with PKCS #1 v1.5 and
// SHA-256 (RFC 4055, 5; NULL parameters); ECDSA keys with the digest that
// matches their curve (RFC 5758, 3.2; no parameters).
struct SignatureScheme {
  der::Oid oid;
  bool nullParams = false;
  const EVP_MD* (*digest)() = nullptr;
};
[[nodiscard]] Result<SignatureScheme> SchemeOf(EVP_PKEY* signer);
void AddSignatureAlgorithm(der::Writer& w, const SignatureScheme& scheme);

// The reason of OpenSSL's oldest queued error, or fallback; clears the queue.
[[nodiscard]] std::string OpenSSLReason(std::string_view fallback);
[[nodiscard]] Result<Bytes> Sign(EVP_PKEY* key, const EVP_MD* md, Span data);
// Checks a signature before it is handed out, so a faulty key or engine never
// produces a document that fails verification.
[[nodiscard]] Result<void> Verify(EVP_PKEY* key, const EVP_MD* md, Span data, Span sig);
// Signs tbs with the scheme and returns the whole signed document (see
// crt::SignTbs).
[[nodiscard]] Result<Bytes> SignTbsWith(const SignatureScheme& scheme, EVP_PKEY* signer, Span tbs);

}  // namespace vantro::crt::internal
