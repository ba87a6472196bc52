#pragma once
// Starts the real vantro binary in a temporary working directory with its own
// vantro.conf and store, on a free loopback port, and talks to it.
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantro::test {

// A fresh temporary directory, removed by the caller or left for inspection.
std::string MakeTempDir();
void WriteFile(const std::string& path, std::string_view data);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Runs a shell command; returns its exit status and fills *output with its
// standard output and standard error together.
int Shell(const std::string& command, std::string* output = nullptr);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

struct ServerConfig {
  bool tls = false;                      // ENABLE_TLS=true with a fresh self-signed pair
  bool createStore = true;               // mkdir ./certs
  std::string storeSetting = "./certs";  // CERTS_PATH
  std::string extraConf;                 // appended to vantro.conf
  // false writes REQUIRE_LOGIN=false: the open API, which the suites of the
  // certificate operations themselves use; access control is tested with true.
  bool requireLogin = false;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child's environment
  bool waitReady = true;                                 // wait until the port accepts connections
  // A command in front of the binary that ends by running its last argument
  // (e.g. prlimit), placed before any VANTRO_TEST_WRAPPER of the whole run.
  std::string wrapper;
};

class Server {
 public:
  explicit Server(ServerConfig config = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }  // working directory
  std::string store() const { return dir_ + "/certs"; }
  std::string base() const;  // "http://127.0.0.1:PORT" or https
  int pid() const { return pid_; }

  std::string Stdout() const;  // everything written so far
  // The setup code the server printed at start; "" when it printed none.
  std::string SetupCode() const;
  std::string Stderr() const;
  // Waits for the process to end (up to timeoutSeconds) and returns its exit
  // status, or -1 when it is still running.
  int WaitExit(int timeoutSeconds = 10);
  void Kill();

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
  bool tls_ = false;
};

struct Response {
  long status = 0;
  long httpVersion = 0;                                      // 10, 11, 20
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string error;  // libcurl's error when the exchange failed
  // First value of a header (name in any case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct RequestOptions {
  std::string method = "GET";
  std::string body;
  bool sendBody = false;             // send body even when empty
  std::vector<std::string> headers;  // "Name: value"
  bool http2 = false;                // HTTP/2 over TLS (ALPN)
  bool http10 = false;
  std::string source;  // another loopback source address (e.g. "127.0.0.2"): another client
};

// One request through libcurl; TLS certificates are not verified.
Response Fetch(const std::string& url, const RequestOptions& options = {});
// POST of body to the server's path (sent even when empty). A root creation
// carries the setup code the server printed, if any, as X-Setup-Code.
Response Post(const Server& s, const std::string& path, const std::string& body);
// The value of the session cookie a login or root creation set ("vantro_session"
// or, under TLS, "__Host-vantro_session"); "" when none.
std::string CookieOf(const Response& r);

// Output of `openssl args`; a non-zero exit fails the calling test.
std::string OpenSSL(const std::string& args);
// "notBefore=Dec 17 12:00:00 2026 GMT" (a line of openssl x509 -dates) →
// Unix seconds; an unreadable date fails the calling test.
time_t ParseOpenSSLTime(std::string line);
// The not-after that `years` calendar years in local time give (29 February
// becomes 1 March, as mktime normalises it).
time_t AddYearsLocal(time_t t, int years);
// A file of the page as it is in the source tree (rel below api/frontend/).
std::string PageFile(const std::string& rel);

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1 when refused.
int ConnectLoopback(int port);
// The same from another loopback source address (e.g. "127.0.0.2"), so that
// one test can be several clients.
int ConnectLoopbackFrom(int port, const char* source);
// A number field of the server's /proc/PID/status ("VmRSS", "VmHWM" in KiB,
// "Threads"), or -1.
long ProcStatus(const Server& s, std::string_view field);

// Writes all of data unless the peer goes away first (no SIGPIPE); false then.
bool SendAll(int fd, std::string_view data);

// Every file and directory below dir with its content ("<dir>" for
// directories), skipping the server's own logs (the audit log among them).
std::map<std::string, std::string> Snapshot(const std::string& dir);
// The paths added, removed or changed between two snapshots; "" when equal.
std::string Changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after);

// Sends raw bytes to 127.0.0.1:port and returns everything the server sends
// until it closes the connection or is quiet for quietMillis.
std::string RawExchange(int port, std::string_view request, int quietMillis = 1000);

// Resident sizes mean the server's memory only in a plain build run natively:
// sanitizers keep their own allocator and shadow memory, and an emulated
// server (VANTRO_TEST_WRAPPER, e.g. qemu for armhf) is the emulator's process.
bool MemoryFiguresApply();
// Waits up to 10 s for the server's thread count to fall to at most atMost;
// returns the last count seen.
long SettleThreads(const Server& s, long atMost);
// Of these connections, how many are still open a moment later (nothing to
// read, no end of stream).
int StillOpen(const std::vector<int>& fds);
// Waits up to `within` for the server to end the connection (end of stream or
// reset), reading and dropping what it sends first.
bool EndedByServer(int fd, std::chrono::milliseconds within);

}  // namespace vantro::test
