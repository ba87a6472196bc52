// Password hashes: scrypt through OpenSSL's KDF API. The parameters travel
// with each hash, so stronger ones later do not break stored accounts.
// N = 2^14, r = 8 takes 16 MiB and tens of milliseconds; it runs on the
// bounded work pool, so a flood of logins cannot take more memory than the
// pool's workers use.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <ctime>
#include <memory>
#include <vector>

#include "auth/internal.h"
#include "utils/utils.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::auth::internal {
namespace {

// These values apply to new hashes only: PasswordMatches takes log2n, r and p from the stored
// text, so changing them leaves existing hashes verifiable.
constexpr int kLog2N = 14;
constexpr int kR = 8;
constexpr int kP = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Refuses stored parameters that would take more than this (a tampered file
// must not make a login allocate gigabytes).
constexpr uint64_t kMaxMemory = 64ull << 20;

struct Params {
  int log2n = kLog2N;
  int r = kR;
  int p = kP;
};

Result<std::vector<uint8_t>> Scrypt(std::string_view password, std::span<const uint8_t> salt,
                                    Params params, size_t length) {
  using KdfPtr = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
  using CtxPtr = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr), &EVP_KDF_free);
  if (!kdf) return Fail("scrypt is not available");
  CtxPtr ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return Fail("scrypt context");
  // The parameter list holds the addresses of n, r, p and maxmem, not copies, so these locals must
  // live until EVP_KDF_derive returns.
  uint64_t n = uint64_t{1} << params.log2n;
  uint32_t r = static_cast<uint32_t>(params.r), p = static_cast<uint32_t>(params.p);
  // scrypt needs some working blocks beyond 128 * r * N bytes. The extra 1 MiB keeps OpenSSL from
  // refusing parameters that sit exactly at kMaxMemory.
  uint64_t maxmem = kMaxMemory + (1 << 20);
  OSSL_PARAM list[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), list) != 1) return Fail("scrypt failed");
  return out;
}

// The lambda captures by reference, so the memory behind password and salt must stay valid until
// RunOnPool hands back the result.
Result<std::vector<uint8_t>> ScryptOnPool(std::string_view password, std::span<const uint8_t> salt,
                                          Params params, size_t length) {
  return utils::RunOnPool([&] { return Scrypt(password, salt, params, length); });
}

// from_chars stops at the first character that does not fit, so the end check is what refuses
// "14x". Negative numbers pass here; PasswordMatches checks the ranges.
bool ParseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Wall-clock seconds, because token expiry times are stored and TOTP steps must agree with the
// clock of another device.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The result has six fields, "scrypt$14$8$1$salt$hash" with the last two in hex, and
// PasswordMatches depends on that order. The fresh salt gives two accounts with the same password
// different hashes.
Result<std::string> HashPassword(std::string_view password) {
  std::array<uint8_t, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), salt.size()) != 1) return Fail("random generator failed");
  auto hash = ScryptOnPool(password, salt, Params{}, kHashBytes);
  if (!hash) return Fail(hash.error());
  return "scrypt$" + std::to_string(kLog2N) + "$" + std::to_string(kR) + "$" + std::to_string(kP) +
         "$" + utils::Hex(salt) + "$" + utils::Hex(*hash);
}

// A wrong password is the value false; an error means that the stored text is unusable or the
// derivation could not run.
Result<bool> PasswordMatches(std::string_view stored, std::string_view password) {
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    const auto d = stored.find('$', start);
    // Without another '$' the count is npos, which takes the rest. The last field is pushed even
    // when empty, so a trailing '$' makes a seventh field and the text is refused.
    f.push_back(stored.substr(start, d == std::string_view::npos ? d : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  Params params;
  if (f.size() != 6 || f[0] != "scrypt" || !ParseInt(f[1], params.log2n) ||
      !ParseInt(f[2], params.r) || !ParseInt(f[3], params.p)) {
    return Fail("unreadable password hash");
  }
  auto salt = utils::FromHex(f[4]);
  auto want = utils::FromHex(f[5]);
  // An empty hash must be refused, since comparing zero bytes would match every password. The
  // range checks come before the shift, so it cannot overflow: at most 128 * 32 * 2^20 = 2^32.
  // With r = 8, log2n = 16 needs exactly 64 MiB and passes, while 17 is refused.
  if (!salt || !want || want->empty() || want->size() > 64 || params.log2n < 10 ||
      params.log2n > 20 || params.r < 1 || params.r > 32 || params.p < 1 || params.p > 4 ||
      (uint64_t{128} * params.r << params.log2n) > kMaxMemory) {
    return Fail("unreadable password hash");
  }
  // Deriving want->size() bytes gives both buffers the same length, which the comparison below
  // relies on.
  auto got = ScryptOnPool(password, *salt, params, want->size());
  if (!got) return Fail(got.error());
  utils::Wiped wipe{*got};
  return CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

}  // namespace vantro::auth::internal
