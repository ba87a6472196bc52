#pragma once
// The listener: a TCP socket, optionally with TLS (HTTP/1.x and HTTP/2 by
// ALPN), serving every connection on its own thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "utils/openssl_ptr.h"
#include "utils/result.h"
#include "utils/utils.h"

namespace vantro::http {

// Reads the key file's first block labelled "... PRIVATE KEY". The engine sits
// below crt/, which holds the project's one private-key reader: whoever opens
// a TLS listener hands that reader in (crt::ParsePrivateKey with
// crt::KeyLabel::kAnyLabel), so there is no second one here.
using KeyReader = std::function<Result<utils::PKeyPtr>(const utils::PemBlock&)>;

struct TlsFiles {
  std::string certFile;  // PEM: the certificate first, then its chain
  std::string keyFile;   // PEM: unencrypted PKCS #1, PKCS #8 or SEC 1 key
  KeyReader readKey;
  // When set, every TLS client is asked for a certificate, and one without
  // goes on all the same: handlers that authenticate by it (EST
  // re-enrollment) judge what Request::peerCertificate holds. Called at each
  // handshake, it names the issuers wanted (DER Names), so that browsers
  // offer only certificates of those and ask nothing of other users.
  std::function<std::vector<std::string>()> clientCertIssuers;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The port the socket is bound to (useful with port 0).
  [[nodiscard]] virtual int Port() const = 0;
  // Accepts and serves until accepting fails for good; returns the failure
  // text.
  [[nodiscard]] virtual std::string Serve(Handler handler) = 0;
};

// Opens the socket on "host:port" (empty host: all interfaces; empty port: a
// free one) and, with tls, reads the key pair.
[[nodiscard]] Result<std::unique_ptr<Listener>> Listen(std::string_view address,
                                                       const std::optional<TlsFiles>& tls);

// Listen, then Serve; returns the failure text.
[[nodiscard]] std::string ListenAndServe(std::string_view address, Handler handler,
                                         const std::optional<TlsFiles>& tls);

}  // namespace vantro::http
