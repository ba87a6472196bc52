// PKCS #12 (RFC 7292) files of a stored certificate, built by OpenSSL. Two
// forms: the current one (PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC for
// both bags, HMAC-SHA256 integrity), and the legacy one that macOS Keychain,
// iOS and older Android still require (pbeWithSHAAnd3-KeyTripleDES-CBC for
// both bags, HMAC-SHA1 integrity). Neither uses RC2, so neither needs
// OpenSSL's legacy provider.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

using Pkcs12Ptr = utils::OsslPtr<PKCS12, PKCS12_free>;
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// The current form: the present figure for PBKDF2-HMAC-SHA256 (OWASP's
// password storage advice), for both bags and the MAC alike, since a guesser
// takes whichever derivation is cheapest (the cert bag's known plaintext
// tells a right password as well as the key bag does).
constexpr int kIterations = 600'000;
// The legacy form: OpenSSL's default, what those older consumers are known to
// accept.
constexpr int kLegacyIterations = 2048;

}  // namespace

Result<Bytes> CreatePKCS12(EVP_PKEY* key, Span certDer, Span rootDer, const std::string& name,
                           const std::string& password, bool legacy) {
  return CreatePKCS12(key, certDer, std::vector<Bytes>{Bytes(rootDer.begin(), rootDer.end())}, name,
                      password, legacy);
}

Result<Bytes> CreatePKCS12(EVP_PKEY* key, Span certDer, const std::vector<Bytes>& chainDers,
                           const std::string& name, const std::string& password, bool legacy) {
  // The password is a C string for OpenSSL: an embedded NUL would silently
  // shorten it.
  if (password.empty()) return Fail("password is required", ErrorKind::kInvalidInput);
  if (password.find('\0') != std::string::npos) {
    return Fail("password must not contain NUL characters", ErrorKind::kInvalidInput);
  }
  utils::X509Ptr cert = ParseX509(certDer);
  if (!cert) return Fail("pkcs12: malformed certificate");
  if (X509_check_private_key(cert.get(), key) != 1) {
    ERR_clear_error();
    return Fail("pkcs12: the key does not belong to the certificate");
  }
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) return Fail("pkcs12: out of memory");
  for (const Bytes& der : chainDers) {
    utils::X509Ptr ca = ParseX509(der);
    if (!ca) return Fail("pkcs12: malformed certificate");
    if (sk_X509_push(chain.get(), ca.get()) <= 0) return Fail("pkcs12: out of memory");
    ca.release();  // owned by the stack now
  }

  const int nid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
  const int iterations = legacy ? kLegacyIterations : kIterations;
  // mac_iter -1 leaves the MAC out here; it is added below with the digest
  // chosen explicitly instead of the library's default.
  Pkcs12Ptr p12(PKCS12_create_ex(password.c_str(), name.c_str(), key, cert.get(), chain.get(), nid,
                                 nid, iterations, -1, 0, nullptr, nullptr));
  if (!p12) {
    ERR_clear_error();
    return Fail("pkcs12: cannot build the file");
  }
  const EVP_MD* md = legacy ? EVP_sha1() : EVP_sha256();
  if (PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, iterations, md) != 1) {
    ERR_clear_error();
    return Fail("pkcs12: cannot add the MAC");
  }
  unsigned char* out = nullptr;
  int size = i2d_PKCS12(p12.get(), &out);
  if (size <= 0) return Fail("pkcs12: cannot encode the file");
  utils::OpensslPtr<unsigned char> owned(out);
  return Bytes(out, out + size);
}

}  // namespace vantro::crt
