/*
 * Gathers a body in memory until a read yields zero bytes; a read without a value discards what
 * was gathered.
 */
#include "http/http.h"

namespace vantro::http {

std::optional<std::string> ReadAll(Body& body) {
  std::string all;
  char buf[16 * 1024];
  for (;;) {
    std::optional<size_t> n = body.Read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return all;
    all.append(buf, *n);
  }
}

}  // namespace vantro::http
