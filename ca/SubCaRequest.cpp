// Vantro as a sub-CA of another CA (a company root, Active Directory's CA):
// a new CA key stays here, encrypted, and a PKCS #10 request goes out to be
// signed. The certificate that comes back is installed as the issuing CA.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ca/ca.h"
#include "ca/internal.h"
#include "utils/wiped.h"

namespace vantro::ca {
namespace {

// RFC 5280's upper bound of a commonName.
constexpr size_t kMaxCommonName = 64;

using ReqPtr = utils::OsslPtr<X509_REQ, X509_REQ_free>;
using NamePtr = utils::OsslPtr<X509_NAME, X509_NAME_free>;

// A memory BIO keeps ownership of its buffer and does not end it with a null, so the text is
// copied out by length while the BIO still lives. An empty BIO gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// The extensions the request asks for: the signing CA may copy them.
Result<void> AddRequestedExtensions(X509_REQ* req) {
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (exts == nullptr) return Fail("out of memory");
  bool ok = true;
  // The "critical," prefix is OpenSSL's configuration syntax: it sets the extension's critical
  // flag and is not part of the value.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    ok = ok && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
    // A pushed extension belongs to the stack. One made after an earlier failure, or whose push
    // failed, has no other owner and is freed here; freeing a pushed one too would free it twice.
    if (!ok && ext != nullptr) X509_EXTENSION_free(ext);
  }
  // The request takes an encoded copy of the extensions, so the stack and its elements are freed
  // whether or not this succeeds.
  ok = ok && X509_REQ_add_extensions(req, exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) {
    ERR_clear_error();
    return Fail("the request's extensions could not be written");
  }
  return {};
}

// Builds the request in memory and returns its PEM text; key must hold the private half, since the
// request is signed with it. Failed OpenSSL calls clear the thread's error queue, so that a later
// call does not find their errors.
Result<std::string> MakeCsr(EVP_PKEY* key, std::string_view commonName) {
  ReqPtr req(X509_REQ_new());
  NamePtr name(X509_NAME_new());
  // In the name entry, -1 appends it and 0 gives it an RDN of its own. Version 0 is how PKCS #10
  // encodes version 1.
  if (!req || !name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    ERR_clear_error();
    return Fail("the certificate request could not be made");
  }
  if (auto ok = AddRequestedExtensions(req.get()); !ok) return Fail(ok.error());
  // The signature covers the subject, the public key and the extensions, so it comes after all of
  // them. Success is the signature's length, not 1, hence the test against zero.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    ERR_clear_error();
    return Fail("the certificate request could not be signed");
  }
  utils::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    ERR_clear_error();
    return Fail("the certificate request could not be encoded");
  }
  return BioText(bio.get());
}

}  // namespace

Result<std::string> RequestSubCa(Store& store, std::string_view password,
                                 std::string_view commonName, crt::KeyType keyType) {
  if (password.empty()) {
    return Fail("password is required: it protects the new CA key", ErrorKind::kInvalidInput);
  }
  if (commonName.empty() || commonName.size() > kMaxCommonName) {
    return Fail("CommonName must be 1 to 64 characters", ErrorKind::kInvalidInput);
  }
  // This refuses the leftovers of a root as well as a whole one, and does so before a key is
  // generated.
  if (!store.CheckRootFree()) {
    return Fail("a root CA exists already: a sub-CA is set up only in an empty store",
                ErrorKind::kAlreadyExists);
  }
  auto key = crt::GenerateKey(keyType);
  if (!key) return Fail(key.error());
  // The request is made from the plain key, then the key is encrypted. The store is written only
  // when both texts are ready, so an earlier failure leaves nothing there.
  auto csr = MakeCsr(key->get(), commonName);
  if (!csr) return Fail(csr.error());
  auto keyPem = EncryptKeyPemStrong(key->get(), password);
  if (!keyPem) return Fail(keyPem.error());
  utils::Wiped wipe{*keyPem};
  if (auto stored = store.WriteSubCaRequest(*keyPem, *csr); !stored) return Fail(stored.error());
  return csr;
}

}  // namespace vantro::ca
