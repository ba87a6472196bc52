// The settings auth reads, and the small helpers its files share.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "auth/auth.h"
#include "auth/internal.h"
#include "config/config.h"
#include "log/log.h"
#include "utils/wiped.h"

namespace vantro::auth {
namespace internal {

// Gives two digits per byte, so RandomHex(32) returns 64 characters. A request above 64 bytes is
// fatal, like a generator failure, so no caller has an error to handle.
std::string RandomHex(size_t bytes) {
  std::array<unsigned char, 64> raw{};
  utils::Wiped wipe{raw};
  if (bytes > raw.size() || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    log::Fatal("auth: the random generator failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) {
    // High nibble first: 0xa7 becomes "a7".
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 15];
  }
  return out;
}

std::string Sha256(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), md.data(), &size, EVP_sha256(), nullptr) != 1) {
    log::Fatal("auth: SHA-256 failed");
  }
  // These are 32 raw bytes, not hex, and may include zeros, hence the explicit size. Sessions use
  // them directly as table keys; DigestHex converts them for tokens.
  return std::string(reinterpret_cast<const char*>(md.data()), size);
}

}  // namespace internal

bool RequireLogin() { return config::Current().requireLogin; }

bool SetupFromLoopback() { return config::Current().setupFromLoopback; }

}  // namespace vantro::auth
