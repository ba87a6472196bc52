/*
 * Runs the server binary as a child process in a temporary directory and gives tests ways to reach
 * it: libcurl requests, raw sockets and its log files. The Server constructor picks a port, writes
 * the configuration, forks, and by default returns once the port accepts a connection; the child's
 * output goes to files that are read again at each query. The child's pid is the state its
 * lifetime hangs on: whichever method reaps the process sets it to -1, so a later wait or kill
 * does nothing. The remaining helpers hold no link to a Server beyond its port, pid, directory or
 * output.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <random>
#include <regex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantro::test {
namespace {

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A successful probe is a real connection that closes without sending a request, so the server
// sees one such client during start.
bool PortAccepts(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Waiting for a slow start (emulated ARM) is allowed to take a while.
int ReadyTimeoutSeconds() {
  const char* v = std::getenv("VANTRO_TEST_READY_TIMEOUT");
  return v != nullptr ? std::atoi(v) : 30;
}

// The file names must match CERT_FILE and KEY_FILE in the configuration the Server constructor
// writes. The key is left unencrypted because nobody is there to type a passphrase.
void MakeTlsPair(const std::string& dir) {
  std::string out;
  int rc = Shell("cd '" + dir +
                     "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key "
                     "-out server.crt -days 2 -subj /CN=localhost "
                     "-addext subjectAltName=DNS:localhost,IP:127.0.0.1",
                 &out);
  if (rc != 0) throw std::runtime_error("openssl req failed: " + out);
}

// libcurl may deliver one body in many pieces, so each is appended. Returning any count other than
// size * n would abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Response*>(user)->body.append(data, size * n);
  return size * n;
}

// Receives one header line per call, status lines and the closing blank line included. The data
// has no terminating zero, so its length must come from size * n.
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a 100 Continue or redirect head came before
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  // "Retry-After: 60\r\n" is stored as {"retry-after", "60"}. Lower-case names let lookups compare
  // exactly, and repeated headers stay as separate entries in order of arrival.
  r->headers.emplace_back(Lower(line.substr(0, colon)), std::string(value));
  return size * n;
}

}  // namespace

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr ? base : "/tmp") + "/vantro-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and templ holds
  // the real name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened yields "", the same as an empty one; callers that care must check
// Exists as well.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int Shell(const std::string& command, std::string* output) {
  std::string cmd = command + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end by now, so the command cannot be stuck writing into a full
  // pipe while pclose waits for it.
  int status = ::pclose(p);
  if (output != nullptr) *output = std::move(out);
  // Death by a signal gives -1, as does a failed popen, so -1 never stands for an ordinary exit
  // status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ports are drawn at random below the kernel's ephemeral range rather than
// asked of the kernel with port 0: the kernel hands a just-freed port to the
// next test process that asks, so two tests running side by side (each with
// its servers and client connections) could end up on one port.
int FreePort() {
  // Seeded once per process. The multiplication spreads neighbouring pids far apart, so test
  // processes started in the same second draw different sequences.
  static std::mt19937 random(static_cast<unsigned>(::getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::time(nullptr)));
  std::uniform_int_distribution<int> pick(10000, 32000);
  for (;;) {
    const int port = pick(random);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Binding is the whole test: the socket never listens and is closed again at once, so the port
    // is free for the server but not reserved for it.
    const bool unused = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (unused) return port;
  }
}

Server::Server(ServerConfig config) : dir_(MakeTempDir()), tls_(config.tls) {
  port_ = FreePort();
  std::string conf = "CERTS_PATH=" + config.storeSetting +
                     "\nSERVER_ADDRESS=127.0.0.1\nSERVER_PORT=" + std::to_string(port_) + "\n";
  if (config.tls) {
    MakeTlsPair(dir_);
    conf += "ENABLE_TLS=true\nCERT_FILE=./server.crt\nKEY_FILE=./server.key\n";
  }
  if (!config.requireLogin) conf += "REQUIRE_LOGIN=false\n";
  conf += config.extraConf;
  WriteFile(dir_ + "/vantro.conf", conf);
  if (config.createStore) ::mkdir((dir_ + "/certs").c_str(), 0755);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The relative paths in the configuration and the two log names below resolve against this
    // directory. A failed step in the child must end in _exit, or a second copy of the test
    // program would run on.
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    int out = ::open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // If descriptor 1 or 2 was closed before, open may have returned that very number; closing it
    // here would then throw away the redirection.
    if (out > 2) ::close(out);
    if (err > 2) ::close(err);
    // The server's settings come only from this test's conf and env.
    for (const char* name :
         {"CERTS_PATH", "SERVER_ADDRESS", "SERVER_PORT", "ENABLE_TLS", "CERT_FILE", "KEY_FILE",
          "REQUIRE_LOGIN", "ALLOWED_HOSTS", "VANTRO_TEST_SESSION_IDLE_SECONDS",
          "VANTRO_TEST_SESSION_MAX_SECONDS", "VANTRO_TEST_REMOTE_CLIENTS",
          "VANTRO_TEST_POOL_WORKERS", "VANTRO_TEST_POOL_QUEUE", "SETUP_FROM_LOOPBACK",
          "VANTRO_TEST_AUDIT_SUMMARY_SECONDS", "VANTRO_TEST_AUDIT_MAX_BYTES"}) {
      ::unsetenv(name);
    }
    // Set after the clearing above, so a test can supply one of those names itself.
    for (auto& [k, v] : config.env) ::setenv(k.c_str(), v.c_str(), 1);
    // VANTRO_TEST_BINARY runs another build (e.g. armhf) and
    // VANTRO_TEST_WRAPPER a command in front of it (e.g. an emulator).
    const char* binary = std::getenv("VANTRO_TEST_BINARY");
    if (binary == nullptr || *binary == '\0') binary = VANTRO_BINARY;
    // The test's own wrapper comes first and the run-wide one follows: "prlimit X" and "qemu Y"
    // give "exec prlimit X qemu Y 'binary'".
    std::string wrapper = config.wrapper;
    const char* outer = std::getenv("VANTRO_TEST_WRAPPER");
    if (outer != nullptr && *outer != '\0')
      wrapper += (wrapper.empty() ? "" : " ") + std::string(outer);
    if (!wrapper.empty()) {
      // exec replaces the shell, so pid_ belongs to the wrapped command rather than to a shell
      // waiting in front of it. Kill and ProcStatus act on that pid.
      std::string cmd = "exec " + wrapper + " '" + binary + "'";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(binary, binary, static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  if (!config.waitReady) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ReadyTimeoutSeconds());
  while (!PortAccepts(port_)) {
    int status;
    // Noticing an early exit here reports the server's own error output at once instead of waiting
    // out the whole timeout.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited at start: " + Stderr());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server not ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Server::~Server() {
  // The process must be gone before its directory is removed, or it could still write there.
  Kill();
  if (std::getenv("VANTRO_TEST_KEEP") == nullptr) Shell("rm -rf '" + dir_ + "'");
}

std::string Server::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Server::Stdout() const { return ReadFile(dir_ + "/stdout.log"); }
std::string Server::Stderr() const { return ReadFile(dir_ + "/stderr.log"); }

std::string Server::SetupCode() const {
  // The newline is part of the pattern, so a line that is only partly written does not yield a
  // shortened code.
  static const std::regex kCode("setup code \\(needed to create the root CA\\): ([0-9a-f-]+)\n");
  std::smatch m;
  // The match holds iterators into this string, so it needs a named variable that outlives the
  // search.
  const std::string out = Stdout();
  return std::regex_search(out, m, kCode) ? std::string(m[1]) : "";
}

// An exit by signal returns 128 plus its number, so SIGKILL (9) gives 137. Once the process is
// reaped, another call returns -1 immediately.
int Server::WaitExit(int timeoutSeconds) {
  if (pid_ < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGKILL cannot be caught, so the server gets no chance to shut down in order. The blocking wait
// then reaps it, and a second call is harmless.
void Server::Kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Response::Header(std::string_view name) const {
  std::string key = Lower(name);
  for (auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

// Tells a header with an empty value from a missing one, which Header reports alike.
bool Response::HasHeader(std::string_view name) const {
  std::string key = Lower(name);
  for (auto& [k, v] : headers) {
    if (k == key) return true;
  }
  return false;
}

Response Fetch(const std::string& url, const RequestOptions& options) {
  // A function-local static is initialised once even with several threads calling, which gives
  // libcurl its global setup before the first handle.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();
  (void)initialised;
  Response r;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  // CUSTOMREQUEST changes just the method word; without NOBODY libcurl would wait for the body
  // that the Content-Length of a HEAD answer announces.
  if (options.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!options.body.empty() || options.sendBody) {
    // libcurl keeps this pointer without copying the data, so options.body must live until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(options.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The "host!" prefix makes libcurl take the text as an address or host name, not as a network
  // interface.
  const std::string source = "host!" + options.source;
  if (!options.source.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  // http2 wins when both flags are set. Over plain http this setting stays with HTTP/1.1, so tests
  // should look at httpVersion for what was really spoken.
  long version = options.http2    ? CURL_HTTP_VERSION_2TLS
                 : options.http10 ? CURL_HTTP_VERSION_1_0
                                  : CURL_HTTP_VERSION_1_1;
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  // Stays 0 when no answer arrived, for example on a refused connection; error then says why.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  long v = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &v);
  r.httpVersion = v == CURL_HTTP_VERSION_2_0 ? 20 : v == CURL_HTTP_VERSION_1_0 ? 10 : 11;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

Response Post(const Server& s, const std::string& path, const std::string& body) {
  std::vector<std::string> headers;
  // The code is looked up in the server's output for these two paths alone; when none was printed
  // the request goes out without the header.
  if (path == "/api/certs/root" || path == "/api/ca/import") {
    if (const std::string code = s.SetupCode(); !code.empty())
      headers.push_back("X-Setup-Code: " + code);
  }
  return Fetch(s.base() + path,
               {.method = "POST", .body = body, .sendBody = true, .headers = headers});
}

std::string OpenSSL(const std::string& args) {
  std::string out;
  EXPECT_EQ(Shell("openssl " + args, &out), 0) << args << ": " << out;
  return out;
}

time_t ParseOpenSSLTime(std::string line) {
  // Without a '=' find returns npos, and npos + 1 wraps to 0, so the line is kept whole.
  line = line.substr(line.find('=') + 1);
  std::tm tm{};
  EXPECT_NE(strptime(line.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << line;
  return timegm(&tm);
}

time_t AddYearsLocal(time_t t, int years) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_year += years;
  // Lets mktime work out whether daylight saving applies on the new date instead of carrying over
  // the flag of the old one.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

std::string PageFile(const std::string& rel) {
  return ReadFile(std::string(VANTRO_SOURCE_DIR) + "/api/frontend/" + rel);
}

int ConnectLoopback(int port) {
  // Close-on-exec keeps a server started later from inheriting this connection and holding it open
  // after the test closes its end.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectLoopbackFrom(int port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays 0, so the kernel picks one and only the source address is fixed.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // The first test covers "audit.log" itself, the second its numbered or otherwise suffixed
    // successors such as "audit.log.1".
    if (rel.ends_with(".log") || rel.find("audit.log.") != std::string::npos) continue;
    out[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return out;
}

// Writes one line per path, such as "added root/x", with removals and changes before additions.
// Paths are cut to 80 characters in the report, but compared in full.
std::string Changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [path, content] : before) {
    auto it = after.find(path);
    if (it == after.end())
      out += "removed " + path.substr(0, 80) + "\n";
    else if (it->second != content)
      out += "changed " + path.substr(0, 80) + "\n";
  }
  for (const auto& [path, content] : after) {
    if (!before.contains(path)) out += "added " + path.substr(0, 80) + "\n";
  }
  return out;
}

long ProcStatus(const Server& s, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(s.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Requiring the colon right after the name keeps "Vm" from matching "VmRSS:". atol then skips
    // the blanks before the number and stops at the unit.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawExchange(int port, std::string_view request, int quietMillis) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  SendAll(fd, request);  // the server may close early (e.g. an oversized head)
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The quiet period starts anew after each piece received. A connection the server keeps open
    // therefore costs one full quietMillis at the end.
    if (::poll(&p, 1, quietMillis) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string CookieOf(const Response& r) {
  // Matches just a value of 64 lower-case hex digits followed by ';', so a cookie cleared with an
  // empty value gives "". Header returns the first Set-Cookie, so later ones are not examined.
  static const std::regex kCookie("^(?:__Host-)?vantro_session=([0-9a-f]{64});");
  std::smatch m;
  const std::string header = r.Header("set-cookie");
  if (!std::regex_search(header, m, kCookie)) return "";
  return m[1];
}

bool MemoryFiguresApply() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return std::getenv("VANTRO_TEST_WRAPPER") == nullptr;
#endif
}

// If the process is gone the count is -1, which ends the wait at once for any atMost of -1 or
// more.
long SettleThreads(const Server& s, long atMost) {
  long n = ProcStatus(s, "Threads");
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       n > atMost && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = ProcStatus(s, "Threads");
  }
  return n;
}

int StillOpen(const std::vector<int>& fds) {
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (::poll(polls.data(), polls.size(), 0) < 0) return -1;
  int open = 0;
  // Unread data also sets revents, so a connection with an answer still waiting is not counted;
  // read answers first. Of three connections with one closed by the server, the result is 2.
  for (const pollfd& p : polls) open += p.revents == 0 ? 1 : 0;
  return open;
}

bool EndedByServer(int fd, std::chrono::milliseconds within) {
  // The end is fixed once, so a server that keeps sending data cannot stretch the wait.
  const auto end = std::chrono::steady_clock::now() + within;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

}  // namespace vantro::test
