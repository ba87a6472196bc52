#pragma once
// Helpers shared by the files of auth/.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantro::auth::internal {

using Clock = std::chrono::steady_clock;

// n random bytes from OpenSSL's generator as lower-case hex; aborts the
// process when the generator fails (a predictable token would be worse).
[[nodiscard]] std::string RandomHex(size_t bytes);
// SHA-256 of text, raw bytes: what the session table keys on, so the table
// never holds a usable token and look-ups do not compare secrets bytewise.
[[nodiscard]] std::string Sha256(std::string_view text);

}  // namespace vantro::auth::internal
