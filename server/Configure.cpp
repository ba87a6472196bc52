// Placeholder until the router lands.
#include "server/server.h"

namespace vantro::server {
void Configure() {}
}  // namespace vantro::server
