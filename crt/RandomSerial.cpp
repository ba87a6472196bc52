// Serial numbers: 128 random bits, so that two certificates of one issuer never
// share one (RFC 5280, 4.1.2.2) however close together they are made.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

constexpr size_t kSerialBytes = 16;

std::string RandomFailure() {
  std::string text = "crypto/rand: ";
  unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  text += reason != nullptr ? reason : "random source failed";
  ERR_clear_error();
  return text;
}

}  // namespace

Result<Bytes> RandomSerial() {
  Bytes serial(kSerialBytes);
  // Zero is not positive; drawing again is the uniform way around it.
  do {
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
      return Fail(RandomFailure());
    }
  } while (std::all_of(serial.begin(), serial.end(), [](uint8_t b) { return b == 0; }));
  return serial;
}

}  // namespace vantro::crt
