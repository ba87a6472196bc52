// Reads the root certificate and decrypts the root key for one issuance, on
// the work pool. The key file's text and the decrypted key bytes are wiped
// before they are freed.
#include "crt/crt.h"
#include "log/log.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::crt {

Result<RootCA> LoadRootCertAndKey(const std::string& certFile, const std::string& keyFile,
                                  std::string_view password) {
  log::Println({certFile, keyFile});

  auto certText = utils::ReadWholeFile(certFile);
  if (!certText) return Fail(certText.error());
  auto certBlock = DecodeFirstPEM(*certText);
  if (!certBlock) return Fail("failed to parse CA certificate PEM");
  auto cert = ParseCertificateDER(certBlock->bytes);
  if (!cert) return Fail(cert.error());

  auto keyText = utils::ReadWholeFile(keyFile);
  if (!keyText) return Fail(keyText.error());
  utils::Wiped keyTextWipe{std::move(*keyText)};
  auto keyBlock = DecodeFirstPEM(*keyTextWipe);
  if (!keyBlock) return Fail("failed to parse CA key PEM");
  utils::Wiped keyDer{std::move(keyBlock->bytes)};

  auto key = DecodeRootKeyOnPool(*keyDer, password);
  if (!key && key.error().kind() == ErrorKind::kUnavailable) return Fail(key.error());
  if (!key) return Fail(key.error().Prefixed("failed to decrypt CA key: "));
  // Issuance signs with RSASSA-PKCS1-v1_5 only.
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) {
    return Fail("CA key is not an RSA private key");
  }
  return RootCA{std::move(*cert), std::move(*key)};
}

}  // namespace vantro::crt
