#include "config/config.h"
#include "log/log.h"
#include "server/server.h"
#include "utils/utils.h"

int main() {
  vantro::utils::LoadEnv();
  // Every setting is checked before anything listens: a typo in vantro.conf
  // stops the start with its name instead of running on a default.
  auto config = vantro::config::ReadEnvironment();
  if (!config) vantro::log::Fatal("refusing to start: " + config.error());
  vantro::config::Install(std::move(*config));
  vantro::server::Configure();
  vantro::server::Run();
  return 1;  // Run only returns through a fatal logger line
}
