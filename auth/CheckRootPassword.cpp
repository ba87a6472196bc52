// The root password is checked the way issuance uses it: by decrypting
// root/root.key. A root created with an empty password keeps its key
// unencrypted; then only the empty password is right.
#include <sys/stat.h>

#include "auth/auth.h"
#include "crt/crt.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::auth {
namespace {

constexpr std::string_view kWrongPassword = "incorrect password";

}  // namespace

bool RootExists() {
  auto path = utils::StorePath("root/root.crt");
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0;
}

bool IsWrongPassword(std::string_view failureText) { return failureText.ends_with(kWrongPassword); }

Result<void> CheckRootPassword(std::string_view password) {
  auto keyFile = utils::StorePath("root/root.key");
  if (!keyFile) return Fail(keyFile.error());
  auto text = utils::ReadWholeFile(*keyFile);
  if (!text) return Fail(text.error());
  utils::Wiped textWipe{*text};
  auto block = crt::DecodeFirstPEM(*text);
  if (!block) return Fail("failed to parse CA key PEM");
  utils::Wiped derWipe{block->bytes};
  const crt::Bytes& der = block->bytes;

  if (crt::ParsePKCS8PrivateKey(der)) {
    if (!password.empty()) return Fail(std::string(kWrongPassword), ErrorKind::kUnauthorized);
    return {};
  }
  auto key = crt::DecodeRootKeyOnPool(der, password);
  if (!key) {
    if (key.error().kind() == ErrorKind::kUnavailable) return Fail(key.error());
    if (IsWrongPassword(key.error())) {
      return Fail(std::string(kWrongPassword), ErrorKind::kUnauthorized);
    }
    return Fail("failed to decrypt CA key: " + key.error());
  }
  return {};
}

}  // namespace vantro::auth
