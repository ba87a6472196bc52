// Reads the unencrypted private key of a stored certificate from its PEM
// block, whatever form the store holds it in: PKCS #1 for RSA, SEC 1 for
// ECDSA, or PKCS #8 for either.
#include <openssl/x509.h>

#include "crt/crt.h"

namespace vantro::crt {

Result<PKey> ParsePrivateKey(const PemBlock& block) {
  // Proc-Type/DEK-Info headers mark an encrypted legacy PEM key, which the
  // store never writes and which would need a password here.
  if (!block.headers.empty()) return Fail("private key PEM block is encrypted");
  if (block.type == "PRIVATE KEY") return ParsePKCS8PrivateKey(block.bytes);
  int type = EVP_PKEY_NONE;
  if (block.type == "RSA PRIVATE KEY") type = EVP_PKEY_RSA;
  if (block.type == "EC PRIVATE KEY") type = EVP_PKEY_EC;
  if (type == EVP_PKEY_NONE) return Fail("unsupported private key type \"" + block.type + "\"");
  const unsigned char* p = block.bytes.data();
  const long size = static_cast<long>(block.bytes.size());
  PKey key(d2i_PrivateKey(type, nullptr, &p, size));
  if (!key || p != block.bytes.data() + size) return Fail("malformed " + block.type);
  return key;
}

}  // namespace vantro::crt
