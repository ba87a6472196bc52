// Stored keys read back in every form a store may hold them, the keys made
// by openssl itself; the public half must equal what openssl derives.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

#include "crt/crt.h"

namespace vantro::crt {
namespace {

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

std::string PublicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  return out;
}

TEST(ParsePrivateKey, ReadsEveryStoredForm) {
  struct Case {
    const char* name;
    std::string generate;  // a shell command printing the key PEM
    std::string label;
    int type;
  };
  const std::string rsa = "openssl genrsa -traditional 1024 2>/dev/null";
  const std::string ec = "openssl ecparam -name prime256v1 -genkey -noout";
  const Case cases[] = {
      {"RSA, PKCS #1", rsa, "RSA PRIVATE KEY", EVP_PKEY_RSA},
      {"RSA, PKCS #8", rsa + " | openssl pkcs8 -topk8 -nocrypt", "PRIVATE KEY", EVP_PKEY_RSA},
      {"P-256, SEC 1", ec, "EC PRIVATE KEY", EVP_PKEY_EC},
      {"P-256, SEC 1 with explicit parameters", ec + " -param_enc explicit", "EC PRIVATE KEY",
       EVP_PKEY_EC},
      {"P-256, PKCS #8", ec + " | openssl pkcs8 -topk8 -nocrypt", "PRIVATE KEY", EVP_PKEY_EC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pem = Shell(c.generate);
    auto block = DecodeFirstPEM(pem);
    ASSERT_TRUE(block.has_value()) << pem;
    EXPECT_EQ(block->type, c.label);
    auto key = ParsePrivateKey(*block);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.type);
    const std::string pub = Shell("printf '%s' '" + pem + "' | openssl pkey -pubout -outform DER");
    EXPECT_EQ(PublicDer(key->get()), pub);
  }
}

TEST(ParsePrivateKey, RefusesWhatIsNotAnUnencryptedKey) {
  const std::string ec = Shell("openssl ecparam -name prime256v1 -genkey -noout");
  auto sec1 = DecodeFirstPEM(ec);
  ASSERT_TRUE(sec1.has_value());

  PemBlock trailing = *sec1;
  trailing.bytes.push_back(0);
  PemBlock mislabelled = *sec1;
  mislabelled.type = "RSA PRIVATE KEY";
  PemBlock unknown = *sec1;
  unknown.type = "ENCRYPTED PRIVATE KEY";
  auto encrypted =
      DecodeFirstPEM(Shell("openssl genrsa -traditional -aes128 -passout pass:x 1024 2>/dev/null"));
  ASSERT_TRUE(encrypted.has_value());
  ASSERT_FALSE(encrypted->headers.empty());

  struct Case {
    const char* name;
    const PemBlock& block;
    std::string want;
  };
  const Case cases[] = {
      {"byte after the key", trailing, "malformed EC PRIVATE KEY"},
      {"EC key labelled RSA", mislabelled, "malformed RSA PRIVATE KEY"},
      {"password-protected PKCS #8", unknown,
       "unsupported private key type \"ENCRYPTED PRIVATE KEY\""},
      {"legacy encrypted PEM", *encrypted, "private key PEM block is encrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParsePrivateKey(c.block);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), c.want);
  }
}

}  // namespace
}  // namespace vantro::crt
