#pragma once
// Helpers of the account, token and two-factor tests: a server with a root,
// people made through the API, and requests as one of them.
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test::accounts {

inline constexpr char kRootPassword[] = "root-secret";

// A server that requires login, with a root made by a loopback client;
// *rootSession is the cookie header of the root password's session.
ServerConfig Config();
std::string MakeRoot(const Server& s);

std::string CookieHeader(const std::string& token);
std::string BasicHeader(const std::string& user, const std::string& password);
std::string BearerHeader(const std::string& token);

Response Send(const Server& s, const std::string& method, const std::string& path,
              const std::string& body, const std::vector<std::string>& headers);

// POST /api/users as the holder of auth (a header); fails the test unless 200.
void AddUser(const Server& s, const std::string& auth, const std::string& name,
             const std::string& password, const std::string& role);
// Logs in and returns the session's cookie header ("" when refused).
std::string LoginAs(const Server& s, const std::string& name, const std::string& password,
                    const std::string& code = "");
// POST /api/tokens; returns the token text ("" when refused).
std::string MakeToken(const Server& s, const std::string& auth, const std::string& name,
                      const std::string& role, int days = 1);
// A certificate issued with the root password (as auth), named srv.home.arpa.
void Issue(const Server& s, const std::string& auth, const std::string& name = "srv.home.arpa");
// The store's files with their contents, the audit log left out.
std::map<std::string, std::string> StoreNow(const Server& s);

}  // namespace vantro::test::accounts
