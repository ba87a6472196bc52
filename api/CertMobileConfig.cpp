// placeholder replaced below
#include "api/api.h"

namespace vantro::api {

void CertMobileConfig(http::ResponseWriter& w, http::Request&) {
  http::Error(w, "Not implemented", 501);
}

}  // namespace vantro::api
