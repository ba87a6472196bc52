// Placeholder until the configuration file parser lands.
#include "utils/utils.h"

namespace vantro::utils {
void LoadEnv() {}
}  // namespace vantro::utils
