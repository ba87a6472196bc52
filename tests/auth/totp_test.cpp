// TOTP codes against RFC 6238's own test vectors (SHA-1 secret
// "12345678901234567890"; the RFC prints eight digits, a six-digit code is
// their last six) and Base32 against RFC 4648's.
#include <gtest/gtest.h>

#include "auth/auth.h"

namespace vantro::auth {
namespace {

TEST(Totp, MatchesTheRfcVectors) {
  struct Case {
    int64_t time;
    const char* code;
  } const cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(TotpCode("12345678901234567890", c.time / 30), c.code);
  }
}

TEST(Totp, Base32MatchesRfc4648WithoutPadding) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {{"", ""},
                     {"f", "MY"},
                     {"fo", "MZXQ"},
                     {"foo", "MZXW6"},
                     {"foob", "MZXW6YQ"},
                     {"fooba", "MZXW6YTB"},
                     {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) EXPECT_EQ(Base32(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantro::auth
