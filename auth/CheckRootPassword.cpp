// The root password is checked the way issuance uses it: by decrypting the
// root key (ca::CheckRootPassword).
#include "auth/auth.h"
#include "ca/ca.h"

namespace vantro::auth {

bool RootExists() { return ca::Files().HasRoot(); }

Result<void> CheckRootPassword(std::string_view password) {
  auto checked = ca::CheckRootPassword(ca::Files(), password);
  if (!checked && checked.error().kind() == ErrorKind::kWrongPassword) {
    return Fail("incorrect password", ErrorKind::kUnauthorized);
  }
  return checked;
}

}  // namespace vantro::auth
