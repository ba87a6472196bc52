// Placeholder until the listener lands.
#include "log/log.h"
#include "server/server.h"

namespace vantro::server {
void Run() { log::Fatal("listener not built yet"); }
}  // namespace vantro::server
