#pragma once
// Helpers shared by the crt operations that handle secrets; not part of the
// module's surface (crt/crt.h).
#include <openssl/crypto.h>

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

}  // namespace vantro::crt::internal
