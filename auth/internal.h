#pragma once
// Helpers shared by the files of auth/.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantro::auth::internal {

using Clock = std::chrono::steady_clock;

// A setting read from the environment; "" when unset.
[[nodiscard]] std::string Setting(const char* name);
// A positive whole number of seconds from a test setting, or fallback.
[[nodiscard]] std::chrono::seconds SecondsSetting(const char* name, std::chrono::seconds fallback);
// n random bytes from OpenSSL's generator as lower-case hex; aborts the
// process when the generator fails (a predictable token would be worse).
[[nodiscard]] std::string RandomHex(size_t bytes);
// SHA-256 of text, raw bytes: what the session table keys on, so the table
// never holds a usable token and look-ups do not compare secrets bytewise.
[[nodiscard]] std::string Sha256(std::string_view text);

}  // namespace vantro::auth::internal
