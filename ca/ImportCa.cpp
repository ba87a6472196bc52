// Bringing a CA that exists elsewhere: its certificate and key are checked as
// a relying party and a signer would need them (the key is the certificate's,
// the certificate is a CA that may sign certificates, the chain verifies),
// then the certificate becomes the root. The key is stored re-encrypted under
// the new root password, never as it came.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "ca/ca.h"
#include "ca/internal.h"
#include "utils/wiped.h"

namespace vantro::ca {
namespace {

Error Refused(std::string text) { return Error(std::move(text), ErrorKind::kInvalidInput); }

// The first certificate of a PEM text.
Result<utils::X509Ptr> ParsePemCertificate(std::string_view pem, std::string_view what) {
  auto block = crt::DecodeFirstPEM(pem);
  if (!block || block->type != "CERTIFICATE") {
    return Fail(Refused(std::string(what) + " is not a PEM certificate"));
  }
  auto cert = crt::ParseX509(block->bytes);
  if (!cert) return Fail(Refused(std::string(what) + " is not a valid X.509 certificate"));
  return cert;
}

// A PEM key in any of the forms OpenSSL writes (PKCS #8, encrypted or not,
// PKCS #1, SEC 1), opened with password when it is encrypted.
Result<crt::PKey> ParsePemKey(std::string_view pem, const std::string& password) {
  utils::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("out of memory");
  struct Pass {
    const std::string* text;
    bool asked = false;
  } pass{&password};
  auto cb = [](char* buf, int size, int, void* u) -> int {
    auto* p = static_cast<Pass*>(u);
    p->asked = true;
    if (p->text->size() > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, p->text->data(), p->text->size());
    return static_cast<int>(p->text->size());
  };
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, cb, &pass);
  ERR_clear_error();
  if (key == nullptr && pass.asked) {
    return Fail(Refused(password.empty() ? "the key is encrypted: keyPassword is needed"
                                         : "keyPassword does not open the key"));
  }
  if (key == nullptr) return Fail(Refused("the key is not a PEM private key"));
  return crt::PKey(key);
}

Result<void> CheckCa(X509* cert) {
  const uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_CA) == 0) {
    return Fail(
        Refused("the certificate is not a CA certificate (basicConstraints cA is not set)"));
  }
  // No keyUsage restricts nothing (RFC 5280, 4.2.1.3); one that is there
  // must allow certificate signing.
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN) == 0) {
    return Fail(Refused("the certificate's keyUsage does not allow keyCertSign"));
  }
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
    return Fail(Refused("the certificate has expired"));
  }
  return {};
}

Bytes DerOf(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  Bytes out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The certificate verifies through the chain (nearest first) up to its last
// element, a self-signed root taken as the trust anchor.
Result<void> VerifyChain(X509* cert, const std::vector<utils::X509Ptr>& chain) {
  X509* anchor = chain.back().get();
  if (X509_self_signed(anchor, 1) != 1) {
    ERR_clear_error();
    return Fail(Refused("the chain does not end in a self-signed root certificate"));
  }
  utils::OsslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = store && untrusted != nullptr && ctx != nullptr &&
            X509_STORE_add_cert(store.get(), anchor) == 1;
  for (size_t i = 0; ok && i + 1 < chain.size(); ++i) {
    ok = sk_X509_push(untrusted, chain[i].get()) > 0;
  }
  std::string why;
  if (ok && X509_STORE_CTX_init(ctx, store.get(), cert, untrusted) == 1) {
    if (X509_verify_cert(ctx) != 1) {
      why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    }
  } else {
    why = "the verifier could not be set up";
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  if (!why.empty()) return Fail(Refused("the chain does not verify: " + why));
  return {};
}

Result<void> StoreAsRoot(Store& store, X509* cert, EVP_PKEY* key, std::string_view password) {
  // The root's key file holds an RSA key (the store's PKCS #8 encoder and
  // the root loader take nothing else).
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Fail(Refused("a root kept in the store must have an RSA key"));
  }
  const Bytes der = DerOf(cert);
  // The system reads its root with its own parser: refuse what it cannot read
  // now rather than store a root that breaks the page.
  auto parsed = crt::ParseCertificateDER(der);
  if (!parsed) return Fail(Refused("the certificate cannot be used: " + parsed.error()));
  if (auto summary = crt::SummarizeCertificate(**parsed); !summary) {
    return Fail(Refused("the certificate cannot be used: " + summary.error()));
  }
  auto keyFile = crt::EncodeRootKey(key, password);
  if (!keyFile) return Fail(keyFile.error());
  utils::Wiped wipe{*keyFile};
  utils::Wiped keyPem{crt::EncodePEM("ENCRYPTED PRIVATE KEY", *keyFile)};
  return store.CreateRoot(crt::EncodePEM("CERTIFICATE", der), *keyPem);
}

// An intermediate signed directly by the chain's root: the root becomes the
// trust anchor (no key here), the intermediate the current issuing CA.
Result<Imported> StoreAsIssuing(Store& store, X509* cert, EVP_PKEY* key,
                                const std::vector<utils::X509Ptr>& chain,
                                std::string_view password) {
  if (chain.size() != 1) {
    return Fail(Refused(
        "the chain must be the one root certificate that signed the certificate (a CA below "
        "further intermediates is not supported)"));
  }
  if (password.empty()) {
    return Fail(Refused("password is required: it protects the issuing CA's key password"));
  }
  const Bytes rootDer = DerOf(chain.front().get());
  const Bytes der = DerOf(cert);
  for (const Bytes* d : {&rootDer, &der}) {
    auto parsed = crt::ParseCertificateDER(*d);
    if (!parsed) return Fail(Refused("the certificate cannot be used: " + parsed.error()));
    if (auto summary = crt::SummarizeCertificate(**parsed); !summary) {
      return Fail(Refused("the certificate cannot be used: " + summary.error()));
    }
  }
  if (auto made = store.CreateRootWithoutKey(crt::EncodePEM("CERTIFICATE", rootDer)); !made) {
    return Fail(made.error());
  }
  auto added = AddOutsideIntermediate(store, crt::EncodePEM("CERTIFICATE", der), key, password);
  if (!added) {
    // Nothing half-made: the store is empty again, so the import can be retried.
    (void)store.RemoveNewRoot();
    return Fail(added.error());
  }
  return Imported{ImportedAs::kIssuing, std::move(added->keyPassword)};
}

// The checks shared by an import and a sub-CA's certificate, then the store.
Result<Imported> Bring(Store& store, X509* cert, EVP_PKEY* key,
                       const std::vector<std::string>& chainPem, std::string_view password) {
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    return Fail(Refused("the key does not match the certificate"));
  }
  if (auto ok = CheckCa(cert); !ok) return Fail(ok.error());
  std::vector<utils::X509Ptr> chain;
  for (size_t i = 0; i < chainPem.size(); ++i) {
    auto c = ParsePemCertificate(chainPem[i], "chain[" + std::to_string(i) + "]");
    if (!c) return Fail(c.error());
    chain.push_back(std::move(*c));
  }
  const bool selfSigned = X509_self_signed(cert, 1) == 1;
  ERR_clear_error();
  if (selfSigned) {
    if (!chain.empty()) {
      return Fail(Refused("the certificate is a self-signed root: it takes no chain"));
    }
    if (auto stored = StoreAsRoot(store, cert, key, password); !stored) return Fail(stored.error());
    return Imported{ImportedAs::kRoot, {}};
  }
  if (chain.empty()) {
    return Fail(Refused("the certificate is not self-signed: the chain up to its root is needed"));
  }
  if (auto ok = VerifyChain(cert, chain); !ok) return Fail(ok.error());
  return StoreAsIssuing(store, cert, key, chain, password);
}

Result<void> CheckEmpty(Store& store) {
  if (!store.CheckRootFree()) {
    return Fail("a root CA exists already: a CA is brought in only into an empty store",
                ErrorKind::kAlreadyExists);
  }
  return {};
}

}  // namespace

Result<Imported> ImportCa(Store& store, const ImportRequest& request) {
  if (auto empty = CheckEmpty(store); !empty) return Fail(empty.error());
  auto cert = ParsePemCertificate(request.certificate, "certificate");
  if (!cert) return Fail(cert.error());
  auto key = ParsePemKey(request.key, request.keyPassword);
  if (!key) return Fail(key.error());
  return Bring(store, cert->get(), key->get(), request.chain, request.password);
}

Result<Imported> InstallSubCa(Store& store, std::string_view password, std::string_view certificate,
                              const std::vector<std::string>& chain) {
  if (auto empty = CheckEmpty(store); !empty) return Fail(empty.error());
  auto waiting = store.ReadSubCaRequest();
  if (!waiting) return Fail(waiting.error());
  if (!*waiting) {
    return Fail("no sub-CA request is waiting: make one first (POST /api/ca/subca/request)",
                ErrorKind::kNotFound);
  }
  utils::Wiped keyPem{(*waiting)->key};
  auto cert = ParsePemCertificate(certificate, "certificate");
  if (!cert) return Fail(cert.error());
  if (password.empty()) return Fail(Refused("password is required: it opens the waiting key"));
  auto key = ParsePemKey(*keyPem, std::string(password));
  if (!key) return Fail("incorrect password", ErrorKind::kWrongPassword);
  if (X509_self_signed(cert->get(), 0) == 1) {
    return Fail(Refused("the certificate is self-signed: another CA must sign the request"));
  }
  auto brought = Bring(store, cert->get(), key->get(), chain, password);
  if (!brought) return Fail(brought.error());
  if (auto removed = store.RemoveSubCaRequest(); !removed) return Fail(removed.error());
  return brought;
}

}  // namespace vantro::ca
