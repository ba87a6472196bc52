#include <sys/prctl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "auth/auth.h"
#include "ca/ca.h"
#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "server/internal.h"
#include "server/server.h"
#include "utils/utils.h"

namespace vantro::server {
namespace {

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The certificate and CRL over plain HTTP beside the TLS listener. Opened
// before the main listener, so that once the main port answers the plain one
// does too; failing to open it is as fatal as failing to open the main one.
std::unique_ptr<http::Listener> OpenPlainHttp() {
  const std::string address = Setting("SERVER_ADDRESS") + ":" + Setting("PLAIN_HTTP_PORT");
  auto listener = http::Listen(address, std::nullopt);
  if (!listener) log::Fatal(listener.error());
  return std::move(*listener);
}

// Serves it on a thread of its own for the life of the process.
void ServePlainHttp(std::unique_ptr<http::Listener> listener, int httpsPort) {
  std::thread([l = std::move(listener), httpsPort]() mutable {
    log::Fatal(l->Serve(internal::Guarded(PlainHttpHandler(httpsPort))));
  }).detach();
}

// The path with every link resolved, or nothing when it does not resolve.
std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whether a file below dir is the same file as target (device and inode): a
// hard link has no path to resolve, and a symbolic link inside the store to a
// file outside it is followed by the handlers just the same.
bool StoreHoldsFile(const std::string& dir, const struct stat& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      return true;
    }
  }
  return false;
}

// The API hands out every certificate directory of the store with its key
// (listing, downloads), so the server's own TLS key must live elsewhere: the
// server refuses to start rather than serve it. Paths are compared with links
// resolved, so a link from outside into the store counts as inside, and files
// by device and inode, so a hard link or a link inside the store does too.
void RefuseTlsFilesInStore(const http::TlsFiles& tls) {
  auto storeDir = utils::StoreDir();
  if (!storeDir) return;  // no store: nothing is handed out
  auto store = RealPath(*storeDir);
  if (!store) return;
  for (const auto& [name, path] :
       {std::pair{"CERT_FILE", tls.certFile}, std::pair{"KEY_FILE", tls.keyFile}}) {
    auto real = RealPath(path);
    struct stat st {};
    const bool inside = (real && (*real == *store || real->starts_with(*store + "/"))) ||
                        (::stat(path.c_str(), &st) == 0 && StoreHoldsFile(*store, st));
    if (inside) {
      log::Fatal(std::string(name) + " " + path +
                 " lies inside the certificate store (CERTS_PATH), whose keys the API hands "
                 "out; copy the server's certificate and key to a directory outside it, e.g. "
                 "/etc/vantro/tls/, and point CERT_FILE and KEY_FILE there");
    }
  }
}

}  // namespace

void Run() {
  // The process holds decrypted keys and passwords in memory: no core dumps,
  // no ptrace by other processes of the same user.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  internal::LoadAllowedHosts();
  auth::AnnounceSetupCode();
  std::optional<http::TlsFiles> tls;
  if (Setting("ENABLE_TLS") == "true") {
    tls = http::TlsFiles{Setting("CERT_FILE"), Setting("KEY_FILE")};
    RefuseTlsFilesInStore(*tls);
  }
  const std::string address = Setting("SERVER_ADDRESS") + ":" + Setting("SERVER_PORT");
  ca::Files().RemoveReplacementLeftovers();
  // The issuing intermediate's key password: ISSUING_KEY_PASSWORD_FILE or a
  // systemd credential; a named file that cannot be read refuses the start.
  if (auto unlocked = ca::UnlockIssuingAtStart(ca::Files()); !unlocked) {
    log::Fatal(unlocked.error());
  }
  std::unique_ptr<http::Listener> plain;
  if (tls && !Setting("PLAIN_HTTP_PORT").empty()) plain = OpenPlainHttp();
  auto listener = http::Listen(address, tls);
  if (!listener) log::Fatal(listener.error());
  if (plain) ServePlainHttp(std::move(plain), (*listener)->Port());
  log::Fatal((*listener)->Serve(internal::Guarded(&http::ServeRouted)));
}

}  // namespace vantro::server
