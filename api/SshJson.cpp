// The JSON bodies of the SSH routes: small, read whole up to a bound, parsed
// strictly, and wiped (one of them carries the root password).
#include <openssl/crypto.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "api/internal.h"
#include "utils/openssl_ptr.h"
#include "utils/wiped.h"

namespace vantro::api::internal {

Result<boost::json::object> ReadJsonObject(http::Request& r, size_t maxBytes) {
  std::string body;
  body.reserve(maxBytes);  // no reallocation leaves a stray copy of a password
  utils::Wiped wipe{body};
  char buf[4096];
  while (true) {
    auto n = r.body->Read(buf);
    if (!n) return Fail("the request body broke off", ErrorKind::kInvalidInput);
    if (*n == 0) break;
    if (body.size() + *n > maxBytes) {
      return Fail("the request body is larger than " + std::to_string(maxBytes / 1024) + " KiB",
                  ErrorKind::kTooLarge);
    }
    body.append(buf, *n);
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return Fail("the body is not a JSON object", ErrorKind::kInvalidInput);
  return std::move(v.get_object());
}

}  // namespace vantro::api::internal
