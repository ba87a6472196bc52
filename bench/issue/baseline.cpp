// The bare library work of one issuance, for bench/issue to compare against:
// PBKDF2-HMAC-SHA256 with 10,000 iterations (unlocking the root key), an
// RSA-2048 key from Nettle fed by OpenSSL's RAND_bytes (or from OpenSSL's own
// generator), and one RSA-4096 PKCS #1 v1.5 signature over SHA-256 of a
// certificate-sized text.
//
// Modes:
//   baseline serve        reads "nettle" or "openssl" lines from standard input,
//                         does one issuance's work per line and prints its
//                         duration in microseconds
//   baseline throughput GEN THREADS COUNT
//                         COUNT issuances over THREADS threads; prints the
//                         elapsed seconds
#include <nettle/rsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

EVP_PKEY* g_rootKey = nullptr;

void NettleRandom(void*, size_t length, uint8_t* dst) {
  if (RAND_bytes(dst, static_cast<int>(length)) != 1) std::abort();
}

void NettleKeygen() {
  rsa_public_key pub;
  rsa_private_key priv;
  rsa_public_key_init(&pub);
  rsa_private_key_init(&priv);
  mpz_set_ui(pub.e, 65537);
  if (!rsa_generate_keypair(&pub, &priv, nullptr, NettleRandom, nullptr, nullptr, 2048, 0)) {
    std::abort();
  }
  rsa_public_key_clear(&pub);
  rsa_private_key_clear(&priv);
}

void OpenSSLKeygen() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) std::abort();
  EVP_PKEY_free(key);
}

void Issue(bool nettle) {
  unsigned char salt[16], derived[32];
  RAND_bytes(salt, sizeof salt);
  if (PKCS5_PBKDF2_HMAC("password", 8, salt, sizeof salt, 10000, EVP_sha256(), sizeof derived,
                        derived) != 1) {
    std::abort();
  }
  nettle ? NettleKeygen() : OpenSSLKeygen();
  std::string tbs(1100, 'x');
  unsigned char sig[512];
  size_t sigLen = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, g_rootKey) != 1 ||
      EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(tbs.data()),
                     tbs.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  g_rootKey = EVP_RSA_gen(4096);
  if (g_rootKey == nullptr || argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "serve") {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto start = std::chrono::steady_clock::now();
      Issue(line == "nettle");
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      std::printf("%lld\n", static_cast<long long>(us));
      std::fflush(stdout);
    }
    return 0;
  }
  if (mode == "throughput" && argc == 5) {
    bool nettle = std::string(argv[2]) == "nettle";
    int threads = std::atoi(argv[3]);
    std::atomic<int> left{std::atoi(argv[4])};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        while (left.fetch_sub(1) > 0) Issue(nettle);
      });
    }
    for (auto& t : pool) t.join();
    std::printf("%.6f\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
  }
  return 2;
}
