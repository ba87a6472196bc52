#include "server/server.h"
#include "utils/utils.h"

int main() {
  vantro::utils::LoadEnv();
  vantro::server::Configure();
  vantro::server::Run();
  return 1;  // Run only returns through a fatal logger line
}
