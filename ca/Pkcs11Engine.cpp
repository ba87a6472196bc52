// libp11's OpenSSL engine, the one way this system reaches a PKCS #11 token.
// Debian 12's OpenSSL 3 has no PKCS #11 provider, so the (deprecated) ENGINE
// interface is used here, and only here: the rest of the system sees an
// EVP_PKEY whose private operations the engine forwards to the token.
#define OPENSSL_SUPPRESS_DEPRECATED 1  // ENGINE_*: see above

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <mutex>
#include <string_view>

#include "ca/internal.h"

namespace vantro::ca::internal {
namespace {

std::mutex mu;
ENGINE* engine = nullptr;  // structural and functional reference, kept for the process
// Set once the token refused the PIN: a YubiKey blocks its PIN after three
// wrong ones, so a wrong PIN file must not be tried again on every request.
bool pinRefused = false;

// Whether the error queue holds the token's refusal of the PIN (the engine
// reports the module's CKR_ codes as reasons of the "PKCS#11 module" library).
bool PinRefusedIn(unsigned long code) {
  const char* lib = ERR_lib_error_string(code);
  if (lib == nullptr || std::string_view(lib) != "PKCS#11 module") return false;
  const int reason = ERR_GET_REASON(code);
  // CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED, CKR_PIN_LOCKED
  return reason == 0xA0 || reason == 0xA1 || reason == 0xA2 || reason == 0xA3 || reason == 0xA4;
}

// The first failure's reason; notes a refused PIN on the way.
std::string LastOpenSslError() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    if (PinRefusedIn(code)) pinRefused = true;
    const char* reason = ERR_reason_error_string(code);
    if (text.empty() && reason != nullptr) text = reason;
  }
  return text;
}

constexpr std::string_view kPinRefused =
    "the token refused the PIN of PKCS11_PIN_FILE; it is not tried again until a restart (a "
    "token may block its PIN after a few wrong ones)";

}  // namespace

Result<void> StartPkcs11Engine(const std::string& module, const std::string& pin) {
  std::lock_guard lock(mu);
  if (engine != nullptr) return {};
  ENGINE_load_builtin_engines();
  ENGINE* e = ENGINE_by_id("pkcs11");
  if (e == nullptr) {
    ERR_clear_error();
    return Fail("the OpenSSL pkcs11 engine is not installed (Debian: libengine-pkcs11-openssl)");
  }
  if (ENGINE_ctrl_cmd_string(e, "MODULE_PATH", module.c_str(), 0) != 1 ||
      (!pin.empty() && ENGINE_ctrl_cmd_string(e, "PIN", pin.c_str(), 0) != 1)) {
    ENGINE_free(e);
    return Fail("the pkcs11 engine refused its settings: " + LastOpenSslError());
  }
  if (ENGINE_init(e) != 1) {
    ENGINE_free(e);
    return Fail("the pkcs11 engine does not start: " + LastOpenSslError());
  }
  engine = e;
  return {};
}

Result<std::shared_ptr<EVP_PKEY>> LoadEngineKey(const std::string& uri) {
  std::lock_guard lock(mu);
  if (engine == nullptr) {
    return Fail("no PKCS #11 token is configured (PKCS11_MODULE)", ErrorKind::kInvalidInput);
  }
  if (pinRefused) return Fail(std::string(kPinRefused), ErrorKind::kUnavailable);
  EVP_PKEY* key = ENGINE_load_private_key(engine, uri.c_str(), nullptr, nullptr);
  if (key == nullptr) {
    const std::string why = LastOpenSslError();
    if (pinRefused) return Fail(std::string(kPinRefused), ErrorKind::kUnavailable);
    return Fail("no private key on the token matches " + uri + (why.empty() ? "" : ": " + why),
                ErrorKind::kInvalidInput);
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace vantro::ca::internal
