#pragma once
// Owning pointers for OpenSSL objects, one place for the modules that use
// OpenSSL (crt and http; http does not depend on crt). Header-only on purpose:
// vantro_utils itself does not link OpenSSL, so only files of modules that do
// include this header.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <memory>

#include "utils/wiped.h"

namespace vantro::utils {

// A deleter calling one OpenSSL free function; OsslPtr<SSL_CTX, SSL_CTX_free>
// names any other type without this header including its library's headers.
template <auto Free>
struct OsslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslFree<Free>>;

using PKeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
// Key parts live in BIGNUMs: cleared before they are freed.
using BnPtr = OsslPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = OsslPtr<BN_CTX, BN_CTX_free>;
using ParamBldPtr = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Pkcs8InfoPtr = OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509Ptr = OsslPtr<X509, X509_free>;
using BioPtr = OsslPtr<BIO, BIO_free>;

// A parameter array built from key parts holds copies of the private numbers
// (in ordinary memory when the BIGNUMs were not secure ones): wipe every value
// before the array is freed.
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const {
    for (OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
      if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
    }
    OSSL_PARAM_free(params);
  }
};
using ParamsPtr = std::unique_ptr<OSSL_PARAM, ParamsFree>;

// Memory OpenSSL hands out (OPENSSL_free is a macro, so no OsslFree).
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <class T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

}  // namespace vantro::utils
