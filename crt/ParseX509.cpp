// A DER certificate as an OpenSSL object, for the operations OpenSSL does for
// us (PKCS #12, signature checks); trailing bytes are refused.
#include <openssl/x509.h>

#include "crt/crt.h"

namespace vantro::crt {

utils::X509Ptr ParseX509(Span der) {
  const unsigned char* p = der.data();
  utils::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

}  // namespace vantro::crt
