/*
 * Reduces a peer address to the key for per-client connection counts; loopback gets an empty key,
 * which ConnectionTable leaves out of those counts.
 */
#include "http/engine.h"
#include "utils/utils.h"

namespace vantro::http::engine {

std::string ClientKey(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "127.0.0.1" || host == "::1") return "";
  return utils::ClientNetwork(host);
}

}  // namespace vantro::http::engine
