#include "http/engine.h"
namespace vantro::http::engine {
void ServeHttp2(Conn& conn, const Handler& handler) { ServeHttp1(conn, handler); }
}  // namespace vantro::http::engine
