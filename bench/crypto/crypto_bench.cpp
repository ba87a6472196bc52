// Our certificate encoder and root key decoder against the bare OpenSSL calls
// they are built on, in one process:
//   EncodeServerCert   crt::EncodeCertificate of a server certificate under a
//                      4096-bit root (DER building, SHA-256, RSA sign, verify)
//   BareSignVerify     EVP_DigestSign + EVP_DigestVerify of the same TBS bytes
//   DecodeRootKey      crt::DecodeRootKey of our own root key file
//   BarePkcs8Decrypt   d2i_X509_SIG + PKCS8_decrypt + EVP_PKCS82PKEY of the
//                      same bytes (PBKDF2 10000, AES-256-CBC, PKCS #8 import)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <iostream>

#include "crt/crt.h"

namespace {

using vantro::crt::Bytes;

// Times certificate issuance and root key decoding side by side with the plain OpenSSL work inside
// them, so the gap within each pair is the cost of our own code. The four benchmarks share one
// fixture, built on the first call of F() ahead of a timing loop, so key generation is not
// counted. They only read it: both signing benchmarks use the same root key, and both decoding
// benchmarks the same key file bytes.
constexpr const char* kPassword = "bench-root-password";

// Members are filled in dependency order: keys first, then the root signed with its own key, then
// the server certificate under that root, and last the encrypted key file.
struct Fixture {
  vantro::crt::PKey rootKey, serverKey;
  std::unique_ptr<vantro::crt::Certificate> root;
  vantro::crt::IssuanceTemplate server;
  Bytes tbs;  // the server certificate's TBSCertificate
  Bytes rootKeyFile;

  Fixture() {
    rootKey = Must(vantro::crt::GenerateRSAKey(4096));
    serverKey = Must(vantro::crt::GenerateRSAKey(2048));
    vantro::crt::IssuanceTemplate t;
    t.serialMagnitude = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    t.organization = {"Bench"};
    t.commonName = "Bench Root";
    // The same value as serialMagnitude, written in decimal: 0x123456789abcdef0 is
    // 1311768467463790320.
    t.serialNumberAttribute = "1311768467463790320";
    t.notBefore = 1735689600;
    t.notAfter = t.notBefore + 10 * 365 * 86400;
    t.keyUsage = 0x61;
    t.extKeyUsage = {{1, 3, 6, 1, 5, 5, 7, 3, 1}, {1, 3, 6, 1, 5, 5, 7, 3, 2}};
    t.isCA = true;
    // With no parent certificate, the root's own key serves as both subject key and signing key,
    // which makes it self-signed.
    Bytes rootDer = Must(vantro::crt::EncodeCertificate(t, rootKey.get(), nullptr, rootKey.get()));
    root = Must(vantro::crt::ParseCertificateDER(rootDer));

    server.serialMagnitude = {0x67, 0x89, 0xab, 0xcd};
    server.organization = {"Bench"};
    server.commonName = "www.bench.test";
    server.notBefore = 1735689600;
    server.notAfter = server.notBefore + 365 * 86400;
    server.keyUsage = 0x05;
    server.extKeyUsage = {{1, 3, 6, 1, 5, 5, 7, 3, 1}};
    server.dnsNames = {"www.bench.test", "bench.test"};
    Bytes serverDer =
        Must(vantro::crt::EncodeCertificate(server, serverKey.get(), root.get(), rootKey.get()));
    auto parsed = Must(vantro::crt::ParseCertificateDER(serverDer));
    // Copied, because parsed is destroyed when the constructor returns while the benchmarks need
    // these bytes later.
    tbs.assign(parsed->tbs.begin(), parsed->tbs.end());

    // Both decoding benchmarks must use this same password, or decryption fails.
    rootKeyFile = Must(vantro::crt::EncodeRootKey(rootKey.get(), kPassword));
  }

  // Unwraps a result by moving the value out. A failed setup step ends the process with status 1,
  // so nothing is measured on a half-built fixture.
  template <class T>
  static T Must(vantro::Result<T> r) {
    if (!r) {
      std::cerr << "bench/crypto: " << r.error() << "\n";
      std::exit(1);
    }
    return std::move(*r);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void EncodeServerCert(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto der =
        vantro::crt::EncodeCertificate(f.server, f.serverKey.get(), f.root.get(), f.rootKey.get());
    if (!der) state.SkipWithError(der.error().c_str());
    benchmark::DoNotOptimize(der);
  }
}

void BareSignVerify(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, f.rootKey.get());
    // With a null buffer this only reports the largest signature size, 512 bytes for the 4096-bit
    // key; the second call signs and sets len to the size written.
    EVP_DigestSign(ctx, nullptr, &len, f.tbs.data(), f.tbs.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, f.tbs.data(), f.tbs.size());
    EVP_MD_CTX_free(ctx);
    ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.rootKey.get());
    if (EVP_DigestVerify(ctx, sig.data(), len, f.tbs.data(), f.tbs.size()) != 1) {
      state.SkipWithError("verify failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}

void DecodeRootKey(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto key = vantro::crt::DecodeRootKey(f.rootKeyFile, kPassword);
    if (!key) state.SkipWithError(key.error().c_str());
    benchmark::DoNotOptimize(key);
  }
}

void BarePkcs8Decrypt(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    // d2i_X509_SIG advances the pointer it is given, so each iteration starts from a fresh copy.
    const unsigned char* p = f.rootKeyFile.data();
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(f.rootKeyFile.size()));
    // A length of -1 makes OpenSSL measure the password with strlen.
    PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sig, kPassword, -1);
    EVP_PKEY* key = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
    if (key == nullptr) state.SkipWithError("PKCS8_decrypt failed");
    benchmark::DoNotOptimize(key);
    // EVP_PKCS82PKEY leaves info with the caller, so key, info and sig are each freed; the free
    // functions accept null after a failed decrypt.
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(info);
    X509_SIG_free(sig);
  }
}

BENCHMARK(EncodeServerCert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareSignVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodeRootKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BarePkcs8Decrypt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
