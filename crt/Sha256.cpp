// SHA-256 of a byte string: certificate fingerprints.
#include <openssl/evp.h>

#include "crt/crt.h"

namespace vantro::crt {

Bytes Sha256(Span data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace vantro::crt
