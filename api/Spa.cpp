#include <memory>

#include "api/api.h"
#include "http/path.h"
#include "http/static.h"
#include "log/log.h"

namespace vantro::api {

http::Handler SpaHandler(const http::FileSystem& fs) {
  auto server = std::make_shared<const http::StaticFileServer>(fs);
  return [&fs, server](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST") {
      http::Error(w, "Method not allowed", 405);
      return;
    }
    std::string decoded = r.DecodedPath();
    std::string line = "/frontend" + decoded;
    log::Println({line});

    // Paths outside the tree get the page itself, so routes that the page
    // handles in the browser can be loaded directly.
    std::string path = "/frontend" + http::CleanPath(decoded);
    if (!fs.Stat(http::CleanPath(path))) path = "/frontend/";
    server->Serve(w, r, path);
  };
}

}  // namespace vantro::api
