// RSA key generation (Nettle, imported into OpenSSL) and PKCS #1 output.
#include <openssl/core_names.h>
#include <openssl/encoder.h>

#include "tests/crt/encode_support.h"

namespace vantro::crt {
namespace {

using encode_test::ScratchDir;

// Takes the shared RSA keys from the encode_test helpers, checks the server key's size and
// exponent, and holds the output of MarshalPKCS1PrivateKey against the openssl tool and
// libcrypto's encoder. The tests leave the shared keys alone and free only the objects they make
// or receive themselves.
TEST(GenerateRSAKey, SizeExponentAndIndependentCheck) {
  EVP_PKEY* key = encode_test::ServerKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  // openssl's own full key check over the PKCS #1 form we write.
  auto der = MarshalPKCS1PrivateKey(key);
  ASSERT_TRUE(der) << der.error();
  ScratchDir dir;
  encode_test::WriteFile(dir / "k.der", *der);
  auto r = encode_test::Run("openssl rsa -inform DER -in " + (dir / "k.der") + " -check -noout");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("RSA key ok"), std::string::npos) << r.output;
}

TEST(GenerateRSAKey, FreshKeysDiffer) {
  EXPECT_NE(encode_test::RSAPublicKeyOf(encode_test::IssuerKey()),
            encode_test::RSAPublicKeyOf(encode_test::ServerKey()));
}

TEST(MarshalPKCS1PrivateKey, SameBytesAsOpenssl) {
  EVP_PKEY* key = encode_test::ServerKey();
  auto ours = MarshalPKCS1PrivateKey(key);
  ASSERT_TRUE(ours);
  // For an RSA key "type-specific" selects PKCS #1, so the two encodings can be compared byte for
  // byte; a PKCS #8 structure would wrap the same key and never match.
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  ASSERT_NE(ctx, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  ASSERT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  EXPECT_EQ(Bytes(data, data + len), *ours);
  OPENSSL_free(data);
}

TEST(MarshalPKCS1PrivateKey, RefusesOtherKeyTypes) {
  // An EC key has no PKCS #1 form, so an error is the only right result here.
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(ec, nullptr);
  EXPECT_FALSE(MarshalPKCS1PrivateKey(ec));
  EVP_PKEY_free(ec);
}

}  // namespace
}  // namespace vantro::crt
