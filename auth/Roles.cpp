// The three roles and who the root password stands for.
#include "auth/auth.h"

namespace vantro::auth {

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kAdmin:
      return "admin";
    case Role::kOperator:
      return "operator";
    case Role::kViewer:
      return "viewer";
  }
  // Reached only by a value outside the enum, which gets the name of the lowest role.
  return "viewer";
}

// Matching is exact, so "Admin" yields nullopt. For a stored role that does not parse, CheckToken
// refuses the token while InfoOf lists it as viewer.
std::optional<Role> ParseRole(std::string_view name) {
  if (name == "admin") return Role::kAdmin;
  if (name == "operator") return Role::kOperator;
  if (name == "viewer") return Role::kViewer;
  return std::nullopt;
}

Principal RootPasswordPrincipal() {
  return Principal{std::string(kRootPasswordUser), Role::kAdmin};
}

}  // namespace vantro::auth
