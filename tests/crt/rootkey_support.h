#pragma once
// Shared pieces of the root key file tests: a scratch directory, the openssl
// command line as the independent judge, and small DER builders for files that
// OpenSSL 3 will not write without its legacy provider (or at all).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>

#include "crt/crt.h"
#include "der/der.h"
#include "tests/crt/encode_support.h"
#include "utils/openssl_ptr.h"

namespace vantro::rootkey_test {

using der::Bytes;
using der::Span;

// The encoder tests' scratch directory and file writer.
using TempDir = encode_test::ScratchDir;
using encode_test::WriteFile;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command (paths are our own temp paths, no quoting needed) and
// returns its exit status; stderr goes to the given file for diagnostics.
inline int Shell(const std::string& command, const std::string& errFile) {
  int status = std::system((command + " 2>" + errFile).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
inline std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// PEM text form: base64 in 64-character lines.
inline std::string Pem(std::string_view label, Span der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

inline crt::PKey ReadKeyPem(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
  if (!f) return nullptr;
  return crt::PKey(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

// The key's own type-specific DER (RSAPrivateKey, ECPrivateKey, ...): equal
// bytes mean equal private values.
inline Bytes PrivateDer(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  int n = i2d_PrivateKey(key, &buf);
  if (n <= 0) return {};
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// OpenSSL's own PrivateKeyInfo encoding of a key.
inline Bytes OpenSslPkcs8(EVP_PKEY* key) {
  utils::Pkcs8InfoPtr p8(EVP_PKEY2PKCS8(key));
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf);
  if (n <= 0) return {};
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

inline crt::PKey NewRsaKey(unsigned bits) { return crt::PKey(EVP_RSA_gen(bits)); }

// ---- DER builders: fixtures read like the ASN.1 they encode ----------------

inline Bytes Seq(std::initializer_list<Bytes> children) {
  der::Writer w;
  w.AddSequence([&](der::Writer& s) {
    for (const Bytes& c : children) s.AddRaw(c);
  });
  return w.Take();
}
inline Bytes Oid(const der::Oid& oid) {
  der::Writer w;
  w.AddOid(oid);
  return w.Take();
}
inline Bytes Int(int64_t v) {
  der::Writer w;
  w.AddInteger(v);
  return w.Take();
}
inline Bytes Octets(Span content) {
  der::Writer w;
  w.AddOctetString(content);
  return w.Take();
}
inline Bytes Null() {
  der::Writer w;
  w.AddNull();
  return w.Take();
}
inline Bytes Concat(std::initializer_list<Span> parts) {
  Bytes out;
  for (Span p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const der::Oid kPbes2{1, 2, 840, 113549, 1, 5, 13};
inline const der::Oid kPbkdf2{1, 2, 840, 113549, 1, 5, 12};
inline const der::Oid kScrypt{1, 3, 6, 1, 4, 1, 11591, 4, 11};
inline const der::Oid kHmacWithSha1{1, 2, 840, 113549, 2, 7};
inline const der::Oid kHmacWithSha256{1, 2, 840, 113549, 2, 9};
inline const der::Oid kAes128Cbc{2, 16, 840, 1, 101, 3, 4, 1, 2};
inline const der::Oid kAes256Cbc{2, 16, 840, 1, 101, 3, 4, 1, 42};

// EncryptedPrivateKeyInfo { AlgorithmIdentifier { PBES2, params }, data }.
inline Bytes Pbes2File(const Bytes& pbes2Params, Span data) {
  return Seq({Seq({Oid(kPbes2), pbes2Params}), Octets(data)});
}
inline Bytes AlgId(const der::Oid& oid, const Bytes& params) { return Seq({Oid(oid), params}); }

// Encrypts with OpenSSL's primitives, adding the RFC 8018 padding.
inline Bytes CbcEncrypt(const EVP_CIPHER* cipher, Span key, Span iv, Span plain) {
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  Bytes padded(plain.begin(), plain.end());
  padded.insert(padded.end(), block - plain.size() % block,
                static_cast<uint8_t>(block - plain.size() % block));
  utils::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(padded.size() + block);
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out.data(), &len, padded.data(), static_cast<int>(padded.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

inline Bytes CbcDecryptRaw(const EVP_CIPHER* cipher, Span key, Span iv, Span data) {
  utils::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(data.size() + 32);
  int len = 0, tail = 0;
  EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

inline Bytes Pbkdf2(std::string_view password, Span salt, int iterations, const EVP_MD* md,
                    size_t length) {
  Bytes out(length);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), iterations, md, static_cast<int>(length),
                    out.data());
  return out;
}

}  // namespace vantro::rootkey_test
