#pragma once
// Helpers shared by the api handlers that unlock the root; not part of the
// module's surface (api/api.h).
#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "crt/crt.h"
#include "http/http.h"
#include "utils/result.h"

namespace vantro::api::internal {

// The plain-text 500 answer, then the standard-output line "words text".
void Fail500(http::ResponseWriter& w, std::string_view words, const std::string& text);

// Wipes the root password when the request ends, whichever way it ends.
struct PasswordWipe {
  std::string& password;
  ~PasswordWipe() { OPENSSL_cleanse(password.data(), password.size()); }
};

// The root certificate and its key, decrypted with password (wiped here). On
// failure the caller answers as issuance does: Fail500 with
// "error loading certificate and key:".
[[nodiscard]] Result<crt::RootCA> UnlockRoot(std::string& password);

// The password is at hand: re-sign the CRL if it is missing or past half its
// lifetime. A failure is logged, never the answer of the request that
// happened to carry the password.
void RefreshCrl(const crt::RootCA& root);

}  // namespace vantro::api::internal
