// Placeholder until the page serving lands.
#include "api/api.h"

namespace vantro::api {
namespace {
class EmptyFS : public http::FileSystem {
 public:
  std::optional<http::FileInfo> Stat(std::string_view) const override { return std::nullopt; }
};
}  // namespace

const http::FileSystem& Frontend() {
  static const EmptyFS fs;
  return fs;
}

http::Handler SpaHandler(const http::FileSystem&) {
  return [](http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); };
}

}  // namespace vantro::api
