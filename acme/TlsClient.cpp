// The TLS client side of validations (tls-alpn-01, and http-01 after a
// redirect to https): a non-blocking handshake driven by poll within the
// validation's one deadline, TLS 1.2 at least, no chain check.
#include <openssl/err.h>
#include <poll.h>

#include "acme/internal.h"

namespace vantro::acme::internal {

Answer<TlsSession> TlsConnect(int fd, const std::string& sni, std::span<const unsigned char> alpn,
                              Clock::time_point deadline) {
  TlsSession s;
  s.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!s.ctx || SSL_CTX_set_min_proto_version(s.ctx.get(), TLS1_2_VERSION) != 1 ||
      (!alpn.empty() && SSL_CTX_set_alpn_protos(s.ctx.get(), alpn.data(),
                                                static_cast<unsigned>(alpn.size())) != 0)) {
    ERR_clear_error();
    return Refuse(500, "serverInternal", "TLS client set-up failed");
  }
  SSL_CTX_set_verify(s.ctx.get(), SSL_VERIFY_NONE, nullptr);
  s.ssl.reset(SSL_new(s.ctx.get()));
  if (!s.ssl || SSL_set_fd(s.ssl.get(), fd) != 1 ||
      (!sni.empty() && SSL_set_tlsext_host_name(s.ssl.get(), sni.c_str()) != 1)) {
    ERR_clear_error();
    return Refuse(500, "serverInternal", "TLS client set-up failed");
  }
  for (;;) {
    const int rc = SSL_connect(s.ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(s.ssl.get(), rc);
    const short events = err == SSL_ERROR_WANT_READ    ? POLLIN
                         : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                       : 0;
    if (events == 0 || !WaitFor(fd, events, deadline)) {
      ERR_clear_error();
      return Refuse(400, "tls", "the TLS handshake failed or timed out");
    }
  }
  ERR_clear_error();
  return s;
}

}  // namespace vantro::acme::internal
