// The HTTP/1.x request handling of one connection, run for real over a socket
// pair: the input is everything a client sends, then it half-closes. The
// handler checks what the engine hands it, reads the body, and answers; the
// bytes coming back must start with a status line, with at least one status
// line per request the handler saw.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fuzz/fuzz_util.h"
#include "http/engine.h"

using namespace vantro;

namespace {

bool NoLineBreaks(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void Handle(http::ResponseWriter& w, http::Request& r, int* calls) {
  ++*calls;
  FUZZ_CHECK(IsToken(r.method));
  FUZZ_CHECK(!r.target.empty() && NoLineBreaks(r.target));
  FUZZ_CHECK(r.path.empty() || r.path == "*" || r.path.starts_with("/"));
  FUZZ_CHECK(r.protoMajor == 1 && (r.protoMinor == 0 || r.protoMinor == 1));
  for (const auto& [name, value] : r.headers.All()) {
    FUZZ_CHECK(IsToken(name));
    FUZZ_CHECK(NoLineBreaks(value));
  }
  FUZZ_CHECK(r.body != nullptr);
  std::optional<std::string> body = http::ReadAll(*r.body);
  // Answers of every framing: small ones with a length, large ones chunked.
  if (r.path.find("big") != std::string::npos) {
    w.Write(std::string(5000, 'x'));
    return;
  }
  if (r.path.find("err") != std::string::npos) {
    http::Error(w, "nope", 404);
    return;
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Write(body ? std::to_string(body->size()) : "broken");
}

// Every answer starts with a status line ("HTTP/1.0" answers a 1.0 request);
// answers are separated by their framing, so only the first line is checked
// exactly and the number of status lines is counted.
bool IsStatusLineStart(std::string_view s) {
  return s.size() >= 12 && (s.starts_with("HTTP/1.1 ") || s.starts_with("HTTP/1.0 ")) &&
         s[9] >= '1' && s[9] <= '5';
}

size_t CountStatusLines(std::string_view out) {
  size_t count = 0;
  for (size_t pos = out.find("HTTP/1."); pos != std::string_view::npos;
       pos = out.find("HTTP/1.", pos + 1)) {
    if (IsStatusLineStart(out.substr(pos))) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const int client = fds[1];

  std::thread writer([&] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = send(client, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(client, SHUT_WR);
  });
  std::string out;
  std::thread reader([&] {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  });

  int calls = 0;
  {
    http::engine::Conn conn(fds[0], "127.0.0.1:9");  // closes its end when done
    http::Handler handler = [&calls](http::ResponseWriter& w, http::Request& r) {
      Handle(w, r, &calls);
    };
    http::engine::ServeHttp1(conn, handler);
  }
  writer.join();
  reader.join();
  close(client);

  if (!out.empty()) FUZZ_CHECK(IsStatusLineStart(out));
  FUZZ_CHECK(CountStatusLines(out) >= static_cast<size_t>(calls));
  return 0;
}
