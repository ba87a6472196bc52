#pragma once
// Shared pieces of the encoder, issuance and root tests: RSA keys generated
// once per test binary, a scratch directory, hex helpers, and the openssl
// command line as the independent judge.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "crt/crt.h"
#include "der/der.h"
#include "tests/der/hex_support.h"

namespace vantro::encode_test {

using der::Bytes;
using der::Span;

// Keys cost tens of milliseconds each: make them once and share them.
inline EVP_PKEY* SharedKey(int which) {
  static std::array<crt::PKey, 3> keys;
  if (!keys[which]) {
    auto k = crt::GenerateRSAKey(2048);
    if (!k) ADD_FAILURE() << k.error();
    keys[which] = std::move(*k);
  }
  return keys[which].get();
}
inline EVP_PKEY* IssuerKey() { return SharedKey(0); }
inline EVP_PKEY* ServerKey() { return SharedKey(1); }
inline EVP_PKEY* OtherKey() { return SharedKey(2); }

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantro-crt-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using hex_test::Hex;
using hex_test::ToHex;

inline bool Contains(Span haystack, Span needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
inline void WriteFile(const std::string& path, Span data) {
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs a shell command on our own temp paths and collects what it prints.
inline CommandResult Run(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// `openssl x509 -text` of a DER certificate; fails the test when openssl
// refuses it.
inline std::string OpensslText(Span der) {
  ScratchDir dir;
  WriteFile(dir / "c.der", der);
  auto r = Run("openssl x509 -inform DER -in " + (dir / "c.der") + " -noout -text");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// The public half of a key as RSAPublicKey DER (what the SKI hashes).
inline Bytes RSAPublicKeyOf(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PublicKey(key, &out);
  Bytes b(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return b;
}

inline std::unique_ptr<crt::Certificate> Parse(Span der) {
  auto c = crt::ParseCertificateDER(der);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

inline const crt::Extension* FindExtension(const crt::Certificate& c, const der::Oid& id) {
  for (const auto& e : c.extensions) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace vantro::encode_test
