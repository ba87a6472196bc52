// Placeholder until the endpoint lands.
#include "api/api.h"

namespace vantro::api {

void CreateCert(http::ResponseWriter& w, http::Request&) { http::Error(w, "Not implemented", 501); }

}  // namespace vantro::api
