#include "log/log.h"
#include "utils/utils.h"

namespace vantro::utils {

void LoadEnv() {
  // The file is required even when every setting comes from the environment;
  // the reason stays out of the message.
  if (!LoadConfigFile("./vantro.conf")) log::Fatal("Error loading .env file");
}

}  // namespace vantro::utils
