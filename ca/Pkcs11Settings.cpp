// The token settings, read and checked once at start, and the keys loaded
// from the token (once per URI: a login per signature would be slow, and a
// YubiKey counts every failed one).
#include <dlfcn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "config/config.h"
#include "ca/ca.h"
#include "ca/internal.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::ca {
namespace {

struct Settings {
  bool enabled = false;
  std::string rootKeyUri, issuingKeyUri;
};

Settings& Configured() {
  static Settings settings;
  return settings;
}

// The module must be a PKCS #11 library: loaded here once, so a wrong path
// is refused at start with the loader's own words rather than at the first
// signature.
Result<void> CheckModule(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail("PKCS11_MODULE " + path + " does not load: " + (why != nullptr ? why : "?"));
  }
  const bool entry = ::dlsym(handle, "C_GetFunctionList") != nullptr;
  ::dlclose(handle);
  if (!entry)
    return Fail("PKCS11_MODULE " + path + " is no PKCS #11 module (no C_GetFunctionList)");
  return {};
}

Result<std::string> ReadPin(const std::string& file) {
  auto text = utils::ReadWholeFile(file);
  if (!text) return Fail("PKCS11_PIN_FILE: " + text.error());
  std::string pin = std::move(*text);
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  if (pin.empty()) {
    return Fail("PKCS11_PIN_FILE " + file + " is empty");
  }
  return pin;
}

Result<void> CheckUriSetting(const char* name, const std::string& value) {
  if (value.empty()) return {};
  auto ok = CheckPkcs11Uri(value);
  if (!ok) return Fail(std::string(name) + ": " + ok.error());
  return {};
}

}  // namespace

Result<void> ConfigurePkcs11() {
  Settings settings;
  const config::Config& c = config::Current();
  const std::string module = c.pkcs11Module, pinFile = c.pkcs11PinFile;
  settings.rootKeyUri = c.rootKeyUri;
  settings.issuingKeyUri = c.issuingKeyUri;
  if (auto ok = CheckUriSetting("ROOT_KEY_URI", settings.rootKeyUri); !ok) return ok;
  if (auto ok = CheckUriSetting("ISSUING_KEY_URI", settings.issuingKeyUri); !ok) return ok;
  // Said at start rather than ignored: a key the operator put on a token must
  // not quietly be replaced by a key file.
  if (!settings.issuingKeyUri.empty()) {
    return Fail(
        "ISSUING_KEY_URI: keeping the issuing intermediate's key on a token is not available yet; "
        "leave it unset (the root's key can be on the token: ROOT_KEY_URI)");
  }
  if (module.empty()) {
    for (const auto& [name, value] :
         {std::pair{"PKCS11_PIN_FILE", pinFile}, std::pair{"ROOT_KEY_URI", settings.rootKeyUri},
          std::pair{"ISSUING_KEY_URI", settings.issuingKeyUri}}) {
      if (!value.empty()) {
        return Fail(std::string(name) +
                    " is set but PKCS11_MODULE is not: it names the token's "
                    "PKCS #11 library, e.g. /usr/lib/x86_64-linux-gnu/libykcs11.so");
      }
    }
    Configured() = std::move(settings);
    return {};
  }
  if (auto ok = CheckModule(module); !ok) return ok;
  // The server has no terminal to ask for the PIN on, and a token's private
  // keys need it.
  if (pinFile.empty()) {
    return Fail("PKCS11_PIN_FILE must be set with PKCS11_MODULE: the token's keys need its PIN");
  }
  auto pin = ReadPin(pinFile);
  if (!pin) return Fail(pin.error());
  utils::Wiped wipe{*pin};
  if (auto started = internal::StartPkcs11Engine(module, *pin); !started) {
    return Fail("PKCS11_MODULE: " + started.error());
  }
  settings.enabled = true;
  Configured() = std::move(settings);
  return {};
}

bool Pkcs11Enabled() { return Configured().enabled; }
const std::string& ConfiguredRootKeyUri() { return Configured().rootKeyUri; }
const std::string& ConfiguredIssuingKeyUri() { return Configured().issuingKeyUri; }

Result<std::shared_ptr<EVP_PKEY>> LoadTokenKey(std::string_view uri) {
  if (auto ok = CheckPkcs11Uri(uri); !ok) return Fail(ok.error());
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<EVP_PKEY>, std::less<>> keys;
  {
    std::lock_guard lock(mu);
    if (auto it = keys.find(uri); it != keys.end()) return it->second;
  }
  auto key = internal::LoadEngineKey(std::string(uri));
  if (!key) return Fail(key.error());
  std::lock_guard lock(mu);
  return keys.emplace(std::string(uri), std::move(*key)).first->second;
}

Result<std::shared_ptr<EVP_PKEY>> LoadTokenKeyFor(std::string_view uri,
                                                  const crt::Certificate& cert) {
  auto key = LoadTokenKey(uri);
  if (!key) return Fail(key.error());
  // A URI that matches another key (a label reused, a token swapped) must
  // not sign in this certificate's name.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key->get(), &der);
  const bool same = len > 0 && static_cast<size_t>(len) == cert.subjectPublicKeyInfo.size() &&
                    std::equal(der, der + len, cert.subjectPublicKeyInfo.begin());
  OPENSSL_free(der);
  if (!same) {
    return Fail("the key on the token at " + std::string(uri) +
                " is not the key of the CA certificate");
  }
  return key;
}

}  // namespace vantro::ca
