// The CRL reader. The store's CRL is the one revocation list, read back before
// every signing and for every listing: a damaged file must be refused, never
// crash the server or yield entries without a serial.
#include "crt/crt.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto crl = crt::ParseCRL(der::Span(data, size));
  if (!crl) {
    FUZZ_CHECK(crl.error().text() == "x509: malformed CRL");
    return 0;
  }
  FUZZ_CHECK(crl->number >= 0);
  for (const crt::RevokedEntry& e : crl->revoked) {
    FUZZ_CHECK(!e.serial.empty());
    FUZZ_CHECK(!crt::DecimalFromBigEndian(e.serial).empty());
  }
  return 0;
}
