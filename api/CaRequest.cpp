// The body of a CA act: a small JSON object whose strings may be passwords or
// a key file. Read once, copied into buffers wiped when the request goes.
#include <boost/json/object.hpp>

#include "api/internal.h"
#include "utils/wiped.h"

namespace vantro::api::internal {
namespace {

// A root key file is a few KiB; nothing else in these bodies is large.
constexpr size_t kMaxBody = 32 * 1024;

}  // namespace

CaActRequest::~CaActRequest() {
  utils::Wipe(password);
  utils::Wipe(rootKey);
  utils::Wipe(newPassword);
  for (auto& entry : strings_) utils::Wipe(entry.second);
}

std::string CaActRequest::String(std::string_view key) const {
  for (const auto& [k, v] : strings_) {
    if (k == key) return v;
  }
  return std::string();
}

int64_t CaActRequest::Int(std::string_view key, int64_t def) const {
  for (const auto& [k, v] : ints_) {
    if (k == key) return v;
  }
  return def;
}

Result<CaActRequest> ReadCaActRequest(http::Request& r) {
  auto body = ReadJsonObject(r, kMaxBody);
  if (!body) return Fail(body.error());
  CaActRequest out;
  Result<void> bad;
  for (auto& [key, value] : *body) {
    const std::string name(key.data(), key.size());
    if (value.is_string()) {
      boost::json::string& text = value.get_string();
      std::string copy(text.data(), text.size());
      utils::Wipe(text);
      if (name == "password") {
        out.password = std::move(copy);
      } else if (name == "rootKey") {
        out.rootKey = std::move(copy);
      } else if (name == "newPassword") {
        out.newPassword = std::move(copy);
        out.hasNewPassword = true;
      } else {
        out.strings_.emplace_back(name, std::move(copy));
      }
    } else if (value.is_int64()) {
      out.ints_.emplace_back(name, value.get_int64());
    } else if (value.is_uint64() || value.is_double()) {
      if (bad) bad = Fail(name + " is out of range", ErrorKind::kInvalidInput);
    } else if (!value.is_null()) {
      if (bad) bad = Fail(name + " has the wrong type", ErrorKind::kInvalidInput);
    }
  }
  if (!bad) return Fail(bad.error());
  return out;
}

}  // namespace vantro::api::internal
