// Encrypted PKCS #8 key files written through OpenSSL: the strong form for
// files that leave the server, and the light one for online keys whose
// password is itself a random 256-bit secret.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "ca/ca.h"
#include "crt/crt.h"
#include "der/der.h"
#include "utils/openssl_ptr.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::ca {
namespace {

std::string Drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The PBKDF2 iteration count and salt size of an EncryptedPrivateKeyInfo
// with PBES2 (RFC 8018, A.2 and A.4); nullopt for anything else.
struct Pbkdf2Params {
  uint64_t iterations = 0;
  size_t saltBytes = 0;
};
std::optional<Pbkdf2Params> Pbkdf2Of(Span der) {
  der::Reader in(der), epki, alg, pbes2, kdf, params;
  der::Oid oid;
  if (!in.ReadElement(der::kSequence, &epki) || !epki.ReadElement(der::kSequence, &alg) ||
      !alg.ReadOid(&oid) || !alg.ReadElement(der::kSequence, &pbes2) ||
      !pbes2.ReadElement(der::kSequence, &kdf) || !kdf.ReadOid(&oid) ||
      !kdf.ReadElement(der::kSequence, &params)) {
    return std::nullopt;
  }
  static const der::Oid kPbkdf2 = {1, 2, 840, 113549, 1, 5, 12};
  if (oid != kPbkdf2) return std::nullopt;
  Span salt, count;
  if (!params.ReadOctetString(&salt) || !params.ReadIntegerBytes(&count) || count.size() > 8) {
    return std::nullopt;
  }
  Pbkdf2Params p;
  for (uint8_t b : count) p.iterations = p.iterations << 8 | b;
  p.saltBytes = salt.size();
  return p;
}

}  // namespace

Result<std::string> EncryptKeyPemStrong(EVP_PKEY* key, std::string_view password) {
  utils::OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(EVP_PKEY2PKCS8(key));
  // A null salt of the given length is drawn from the random generator.
  X509_ALGOR* pbe = info ? PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), kStrongKeyIterations, nullptr,
                                             kStrongKeySaltBytes, nullptr, NID_hmacWithSHA256)
                         : nullptr;
  if (pbe == nullptr) {
    ERR_clear_error();
    return Fail("pkcs8: cannot set up the key encryption");
  }
  utils::OsslPtr<X509_SIG, X509_SIG_free> sig(
      PKCS8_set0_pbe(password.data(), static_cast<int>(password.size()), info.get(), pbe));
  if (!sig) {
    X509_ALGOR_free(pbe);
    ERR_clear_error();
    return Fail("pkcs8: cannot encrypt the key");
  }
  utils::BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8(bio.get(), sig.get()) != 1) {
    ERR_clear_error();
    return Fail("pkcs8: cannot write the key");
  }
  return Drain(bio.get());
}

bool IsStrongKeyFile(std::string_view pem) {
  auto block = crt::DecodeFirstPEM(pem);
  if (!block || block->type != "ENCRYPTED PRIVATE KEY") return false;
  auto params = Pbkdf2Of(block->bytes);
  return params && params->iterations >= static_cast<uint64_t>(kStrongKeyIterations) &&
         params->saltBytes >= static_cast<size_t>(kStrongKeySaltBytes);
}

Result<std::string> EncryptKeyPem(EVP_PKEY* key, const std::string& password) {
  utils::BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password.data(),
                                    static_cast<int>(password.size()), nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Fail("pkcs8: cannot encrypt the intermediate key");
  }
  return Drain(bio.get());
}

}  // namespace vantro::ca
