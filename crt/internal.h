#pragma once
// Helpers shared by the crt operations; not part of the module's surface
// (crt/crt.h).
#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <string_view>

#include "crt/crt.h"

namespace vantro::crt::internal {

// Wipes a secret buffer however the function is left.
template <class Buffer>
struct Cleanse {
  Buffer& buffer;
  ~Cleanse() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class Buffer>
Cleanse(Buffer&) -> Cleanse<Buffer>;

// The reason of OpenSSL's oldest queued error, or fallback; clears the queue.
[[nodiscard]] std::string OpenSSLReason(std::string_view fallback);
// Signs data with SHA-256 (RSASSA-PKCS1-v1_5 for RSA keys).
[[nodiscard]] Result<Bytes> SignSha256(EVP_PKEY* key, Span data);
// Checks a signature made by SignSha256 with the same key.
[[nodiscard]] Result<void> VerifySha256(EVP_PKEY* key, Span data, Span sig);

// The certificate's subjectKeyIdentifier octets, if it has one.
[[nodiscard]] std::optional<Bytes> SubjectKeyIdOf(const Certificate& cert);

}  // namespace vantro::crt::internal
