// The configuration in force (see config.h for why a shared const record).
#include "config/config.h"

namespace vantro::config {
namespace {

Config& Installed() {
  static Config config;
  return config;
}

}  // namespace

void Install(Config config) { Installed() = std::move(config); }

const Config& Current() { return Installed(); }

}  // namespace vantro::config
