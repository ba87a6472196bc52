#pragma once
// server: the routing table and the listener.

namespace vantro::server {

// Registers the six routes on the process-wide router. Cannot fail.
void Configure();
// Opens the listener from the settings and serves; a listener failure is a
// fatal logger line (exit status 1). Does not return while serving.
void Run();

}  // namespace vantro::server
