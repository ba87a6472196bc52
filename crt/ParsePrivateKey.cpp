// Reads an unencrypted private key from its PEM block: the store's own keys by
// their label (PKCS #1 for RSA, SEC 1 for ECDSA, or PKCS #8 for either), or,
// for files other tools wrote, whatever form the content has.
#include <openssl/err.h>
#include <openssl/x509.h>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

// PKCS #1, then PKCS #8, then SEC 1, whatever the label says.
Result<PKey> ParseAnyForm(const PemBlock& block) {
  if (!block.type.ends_with("PRIVATE KEY")) {
    return Fail("unsupported private key type \"" + block.type + "\"");
  }
  const unsigned char* const bytes = block.bytes.data();
  const long len = static_cast<long>(block.bytes.size());
  const unsigned char* p = bytes;
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len)) return PKey(k);
  p = bytes;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
    utils::Pkcs8InfoPtr owned(info);
    if (EVP_PKEY* k = EVP_PKCS82PKEY(info)) return PKey(k);
  }
  p = bytes;
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len)) return PKey(k);
  ERR_clear_error();
  return Fail("malformed " + block.type);
}

}  // namespace

Result<PKey> ParsePrivateKey(const PemBlock& block, KeyLabel label) {
  if (label == KeyLabel::kAnyLabel) return ParseAnyForm(block);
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
