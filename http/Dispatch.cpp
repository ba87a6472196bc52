/*
 * Runs the handler for a request, turning an exception that escapes it into a logged panic and a
 * false return. A target of "*" is answered here without reaching the handler, unless the method
 * is CONNECT.
 */
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "http/engine.h"
#include "log/log.h"

namespace vantro::http::engine {
namespace {

constexpr size_t kMaxTrace = 64 * 1024;

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // backtrace_symbols puts the pointers and their strings in one malloc'd block, so a single free
  // releases both.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string trace;
  if (!symbols) return trace;
  for (int i = 0; i < n && trace.size() < kMaxTrace; ++i) {
    trace += symbols.get()[i];
    trace += '\n';
  }
  // The loop checks the size before appending, so the last symbol can overshoot the cap.
  if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
  return trace;
}

void LogPanic(std::string_view prefix, const Request& r, std::string_view what) {
  std::string line(prefix);
  line += " panic serving ";
  line += r.remoteAddr;
  line += ": ";
  line += what;
  // The trace is the program's own text; the line before it is escaped.
  log::PrintfWithDetail(line, StackTrace());
}

}  // namespace

bool Dispatch(const Handler& handler, ResponseWriter& w, Request& r, std::string_view logPrefix) {
  if (r.target == "*" && r.method != "CONNECT") {
    SetOwnAnswerHeaders(w.Header());
    if (r.method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
      return true;
    }
    // HTTP/1.1 keeps connections open by default, so closing must be announced.
    if (r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1)) {
      w.Header().Set("Connection", "close");
    }
    w.WriteHeader(400);
    return true;
  }
  try {
    handler(w, r);
    return true;
  } catch (const std::exception& e) {
    LogPanic(logPrefix, r, e.what());
  } catch (...) {
    LogPanic(logPrefix, r, "unknown exception");
  }
  return false;
}

}  // namespace vantro::http::engine
