// The second factor: time-based one-time codes (RFC 6238 over RFC 4226's
// HOTP, HMAC-SHA1, 30-second steps, 6 digits), the form authenticator apps
// and oathtool make. The secret is kept in the accounts file (0600, not
// encrypted: the server must compute codes without anyone's help). A code
// counts for the step before, the current one and the one after (clocks
// drift), and each step once: a code seen on the wire cannot log in again.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>

#include "auth/auth.h"
#include "auth/internal.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::auth {
namespace {

constexpr int64_t kStepSeconds = 30;
constexpr size_t kSecretBytes = 20;  // 160 bits, as RFC 4226 recommends

int64_t CurrentStep() { return internal::Now() / kStepSeconds; }

bool IsCode(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The step of the window whose code this is, after lastStep; nullopt if none.
std::optional<int64_t> MatchingStep(const std::string& secretHex, std::string_view code,
                                    int64_t lastStep) {
  if (!IsCode(code)) return std::nullopt;
  auto secret = utils::FromHex(secretHex);
  if (!secret) return std::nullopt;
  utils::Wiped wipe{*secret};
  const std::string_view raw(reinterpret_cast<const char*>(secret->data()), secret->size());
  const int64_t now = CurrentStep();
  std::optional<int64_t> found;
  for (int64_t step = now - 1; step <= now + 1; ++step) {
    // Every step is computed, whichever matches, so the time does not tell.
    const std::string expected = TotpCode(raw, step);
    if (step > lastStep && CRYPTO_memcmp(expected.data(), code.data(), 6) == 0 && !found) {
      found = step;
    }
  }
  return found;
}

}  // namespace

std::string TotpCode(std::string_view secret, int64_t step) {
  std::array<unsigned char, 8> counter{};
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<size_t>(i)] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter.data(),
           counter.size(), mac.data(), &size) == nullptr ||
      size < 20) {
    return "";
  }
  const unsigned offset = mac[size - 1] & 0x0f;
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  char text[8];
  std::snprintf(text, sizeof text, "%06u", binary % 1000000);
  OPENSSL_cleanse(mac.data(), mac.size());
  return text;
}

std::string Base32(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;  // authenticator URIs carry it without padding
}

Result<std::string> BeginSecondFactor(std::string_view name) {
  std::string secretHex = internal::RandomHex(kSecretBytes);
  utils::Wiped wipe{secretHex};
  auto edited = internal::EditAccount(name, [&](ca::AccountRecord& a) -> Result<void> {
    if (a.totpConfirmed) {
      return Fail("a second factor is already on: remove it first", ErrorKind::kAlreadyExists);
    }
    a.totpSecret = secretHex;
    a.totpLastStep = 0;
    return {};
  });
  if (!edited) return Fail(edited.error());
  auto raw = utils::FromHex(secretHex);
  utils::Wiped rawWipe{*raw};
  const std::string secret32 =
      Base32(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  // Names are plain words (IsAccountName), so they need no escaping here.
  return "otpauth://totp/Vantro:" + std::string(name) + "?secret=" + secret32 +
         "&issuer=Vantro&algorithm=SHA1&digits=6&period=30";
}

Result<void> ConfirmSecondFactor(std::string_view name, std::string_view code) {
  return internal::EditAccount(name, [&](ca::AccountRecord& a) -> Result<void> {
    if (a.totpConfirmed) return Fail("the second factor is already on", ErrorKind::kAlreadyExists);
    if (a.totpSecret.empty()) {
      return Fail("no second factor is being set up", ErrorKind::kNotFound);
    }
    auto step = MatchingStep(a.totpSecret, code, a.totpLastStep);
    if (!step) return Fail("incorrect code", ErrorKind::kInvalidInput);
    a.totpConfirmed = true;
    a.totpLastStep = *step;
    return {};
  });
}

Result<void> RemoveSecondFactor(std::string_view name) {
  return internal::EditAccount(name, [&](ca::AccountRecord& a) -> Result<void> {
    a.totpSecret.clear();
    a.totpConfirmed = false;
    a.totpLastStep = 0;
    return {};
  });
}

Result<void> CheckSecondFactor(std::string_view name, std::string_view code) {
  return internal::EditAccount(name, [&](ca::AccountRecord& a) -> Result<void> {
    if (!a.totpConfirmed) return {};
    auto step = MatchingStep(a.totpSecret, code, a.totpLastStep);
    if (!step) return Fail("incorrect code", ErrorKind::kUnauthorized);
    a.totpLastStep = *step;
    return {};
  });
}

}  // namespace vantro::auth
