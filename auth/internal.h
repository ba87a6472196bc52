#pragma once
// Helpers shared by the files of auth/.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ca/ca.h"
#include "utils/result.h"

namespace vantro::auth::internal {

using Clock = std::chrono::steady_clock;

// n random bytes from OpenSSL's generator as lower-case hex; aborts the
// process when the generator fails (a predictable token would be worse).
[[nodiscard]] std::string RandomHex(size_t bytes);
// SHA-256 of text, raw bytes: what the session table keys on, so the table
// never holds a usable token and look-ups do not compare secrets bytewise.
[[nodiscard]] std::string Sha256(std::string_view text);

// A password's scrypt hash with its parameters and a fresh salt, one text
// ("scrypt$LOG2N$R$P$SALT$HASH", hex), computed on the work pool.
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);
// Whether password gives the stored hash (constant-time comparison); an
// unreadable hash is a failure, never a match.
[[nodiscard]] Result<bool> PasswordMatches(std::string_view stored, std::string_view password);
// Unix seconds now.
[[nodiscard]] int64_t Now();

// Changes one account under the accounts' lock: edit works on a copy, which
// is stored when edit succeeds (kNotFound for an unknown name).
[[nodiscard]] Result<void> EditAccount(std::string_view name,
                                       const std::function<Result<void>(ca::AccountRecord&)>& edit);

}  // namespace vantro::auth::internal
