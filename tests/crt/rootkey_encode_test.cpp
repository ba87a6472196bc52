// EncodeRootKey: the openssl command line must decrypt what we write, the DER
// frame is fixed byte for byte, and the padding follows RFC 8018, B.2.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <optional>
#include <vector>

#include "tests/crt/rootkey_support.h"

namespace vantro::rootkey_test {
namespace {

// Non-ASCII characters are spelled as UTF-8 bytes, so the password does not depend on the
// compiler's source charset. Our encoder and the openssl tool have to feed the same raw bytes to
// PBKDF2, or the derived keys differ.
const std::string kPassword =
    "correct horse \xE2\x9C\x93 \xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C";

// The 97 bytes before the ciphertext; "xx" marks the salt, the IV and the two
// lengths, the only bytes that may change between files.
std::vector<std::optional<uint8_t>> Frame() {
  // The nested lengths have to agree with each other: 97 bytes are 4 for the outer header, 2 +
  // 0x57 (87) for the algorithm and 4 for the encryptedData header. Changing one field's size
  // means changing the length of each sequence around it and the offsets used in the tests.
  const std::string hex =
      "3082xxxx"                              // EncryptedPrivateKeyInfo
      "3057"                                  //  encryptionAlgorithm
      "06092a864886f70d01050d"                //   PBES2
      "304a"                                  //   PBES2-params
      "3029"                                  //    keyDerivationFunc
      "06092a864886f70d01050c"                //     PBKDF2
      "301c"                                  //     PBKDF2-params
      "0408xxxxxxxxxxxxxxxx"                  //      salt
      "02022710"                              //      10000 iterations
      "300c06082a864886f70d02090500"          //      hmacWithSHA256, NULL
      "301d"                                  //    encryptionScheme
      "060960864801650304012a"                //     aes256-CBC
      "0410xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"  //     IV
      "0482xxxx";                             //  encryptedData
  std::vector<std::optional<uint8_t>> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Both characters of a wildcard byte are 'x', so testing the first is enough; nullopt tells
    // the comparison to skip that offset.
    if (hex[i] == 'x') {
      out.push_back(std::nullopt);
    } else {
      out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return out;
}

// A full extra block is added when n is already a multiple of 16: 688 gives (43 + 1) * 16 = 704,
// not 688.
size_t PaddedLength(size_t n) { return (n / 16 + 1) * 16; }

const crt::PKey& Rsa2048() {
  // The key is generated on first use and then shared by the tests in this process. It lives until
  // exit, so the raw pointers they take from it stay valid.
  static crt::PKey key = NewRsaKey(2048);
  return key;
}

// The result is null when the file cannot be opened or parsed, so callers have to check it before
// use.
crt::PKey FixtureKey() { return ReadKeyPem(VANTRO_FIXTURES "/rootkey/rsa1120-pkcs8-688.pem"); }

TEST(EncodeRootKey, OpenSslDecryptsOurFileToTheSamePrivateKeyInfo) {
  TempDir dir;
  EVP_PKEY* key = Rsa2048().get();
  auto encoded = crt::EncodeRootKey(key, kPassword);
  ASSERT_TRUE(encoded) << encoded.error();
  WriteFile(dir / "root.key", Pem("ENCRYPTED PRIVATE KEY", *encoded));
  // openssl takes the first line of a "file:" password source and drops its newline, so the line
  // end is not part of the password.
  WriteFile(dir / "pw", kPassword + "\n");
  WriteFile(dir / "wrong", "correct horse\n");

  ASSERT_EQ(Shell("openssl pkcs8 -in " + (dir / "root.key") + " -passin file:" + (dir / "pw") +
                      " -outform DER -out " + (dir / "plain.der"),
                  dir / "err"),
            0)
      << ReadText(dir / "err");
  // openssl writes the decrypted key as its RSAPrivateKey in DER form.
  EXPECT_EQ(ReadFile(dir / "plain.der"), PrivateDer(key));
  // What we encrypted is the same bytes as OpenSSL's own PrivateKeyInfo.
  auto ours = crt::MarshalPKCS8PrivateKey(key);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours, OpenSslPkcs8(key));

  // A wrong password derives a different AES key, so the last block rarely ends in valid padding,
  // and what comes out would still have to parse as a private key. openssl must therefore exit
  // with a nonzero status.
  EXPECT_NE(Shell("openssl pkcs8 -in " + (dir / "root.key") + " -passin file:" + (dir / "wrong") +
                      " -outform DER -out " + (dir / "bad.der"),
                  dir / "err"),
            0);

  auto decoded = crt::DecodeRootKey(*encoded, kPassword);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(PrivateDer(decoded->get()), PrivateDer(key));
}

// Encoding one key twice under one password leaves the encoder's own random input as the sole
// source of differences between the two files.
TEST(EncodeRootKey, FrameIsFixedAndOnlySaltIvAndCiphertextChange) {
  EVP_PKEY* key = Rsa2048().get();
  auto m = crt::MarshalPKCS8PrivateKey(key);
  ASSERT_TRUE(m);
  const size_t n = PaddedLength(m->size());
  auto a = crt::EncodeRootKey(key, "pw");
  auto b = crt::EncodeRootKey(key, "pw");
  ASSERT_TRUE(a && b);
  const auto frame = Frame();
  // The literal offsets below (36, 77, 95, 97) rely on this size, so a mistyped template has to
  // stop the test here.
  ASSERT_EQ(frame.size(), 97u);
  for (const Bytes* file : {&*a, &*b}) {
    ASSERT_EQ(file->size(), 97 + n);
    for (size_t i = 0; i < frame.size(); ++i) {
      if (frame[i]) {
        EXPECT_EQ((*file)[i], *frame[i]) << "offset " << i;
      }
    }
    // The outer length is big-endian at offsets 2 and 3 and leaves out its own 4-byte header: 97 +
    // n - 4 = 93 + n.
    EXPECT_EQ(((*file)[2] << 8) | (*file)[3], static_cast<int>(93 + n));
    EXPECT_EQ(((*file)[95] << 8) | (*file)[96], static_cast<int>(n));
  }
  // Compares the half-open range [from, to) of both files; a single differing byte is enough.
  auto differs = [&](size_t from, size_t to) {
    return !std::equal(a->begin() + from, a->begin() + to, b->begin() + from);
  };
  EXPECT_TRUE(differs(36, 44)) << "salt";
  EXPECT_TRUE(differs(77, 93)) << "IV";
  // The plaintext is the same in both files, so a changed ciphertext shows that the fresh salt and
  // IV really enter the encryption.
  EXPECT_TRUE(differs(97, 97 + n)) << "ciphertext";
  for (size_t i = 0; i < 97; ++i) {
    if ((i >= 36 && i < 44) || (i >= 77 && i < 93)) continue;
    EXPECT_EQ((*a)[i], (*b)[i]) << "offset " << i;
  }
}

TEST(EncodeRootKey, PaddingIsOneToSixteenBytesOfItsCount) {
  crt::PKey fixture = FixtureKey();
  ASSERT_TRUE(fixture);
  struct Case {
    const char* name;
    EVP_PKEY* key;
  } cases[] = {
      {"PrivateKeyInfo of 688 bytes, a multiple of 16", fixture.get()},
      {"generated 2048-bit key", Rsa2048().get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = crt::MarshalPKCS8PrivateKey(c.key);
    auto file = crt::EncodeRootKey(c.key, kPassword);
    ASSERT_TRUE(m && file);
    Span f(*file);
    // The key is derived again from the salt stored in the file, independently of our decoder; 32
    // bytes is the AES-256 key size.
    Bytes k = Pbkdf2(kPassword, f.subspan(36, 8), 10000, EVP_sha256(), 32);
    // Padding removal is switched off in this helper, so the pad bytes stay in the output and can
    // be checked one by one.
    Bytes plain = CbcDecryptRaw(EVP_aes_256_cbc(), k, f.subspan(77, 16), f.subspan(97));
    // For 688 bytes the remainder is 0 and the pad is 16 bytes of value 16; a remainder of 2 would
    // give 14 bytes of value 14.
    const size_t pad = 16 - m->size() % 16;
    ASSERT_EQ(plain.size(), m->size() + pad);
    EXPECT_TRUE(std::equal(m->begin(), m->end(), plain.begin()));
    for (size_t i = m->size(); i < plain.size(); ++i) EXPECT_EQ(plain[i], pad) << i;
  }
  // If the fixture were replaced by a key of another size, the full-block padding case could go
  // untested unnoticed; this pins it to 43 * 16.
  ASSERT_EQ(crt::MarshalPKCS8PrivateKey(fixture.get())->size(), 688u);
}

// With an empty password nothing is encrypted, so the output has no salt or IV and can be compared
// whole with OpenSSL's encoding. The decoder has to take the same empty password for that form.
TEST(EncodeRootKey, EmptyPasswordGivesThePlainPrivateKeyInfo) {
  EVP_PKEY* key = Rsa2048().get();
  auto plain = crt::EncodeRootKey(key, "");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, OpenSslPkcs8(key));
  auto decoded = crt::DecodeRootKey(*plain, "");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(PrivateDer(decoded->get()), PrivateDer(key));
}

// An RSA key whose CRT exponent dP is off by one: OpenSSL accepts it as data.
crt::PKey InconsistentRsa(EVP_PKEY* good) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param copies their
  // values, so they are collected here and freed at the end.
  std::vector<BIGNUM*> bns;
  for (const char* name : names) {
    // A null pointer makes EVP_PKEY_get_bn_param allocate the number, which this function then
    // owns.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(good, name, &bn);
    // n, e, d, p and q still fit together; dP alone no longer equals d mod (p - 1), so a check
    // that skips the CRT values would miss it.
    if (std::string(name) == OSSL_PKEY_PARAM_RSA_EXPONENT1) BN_add_word(bn, 1);
    OSSL_PARAM_BLD_push_BN(bld, name, bn);
    bns.push_back(bn);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* out = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* bn : bns) BN_free(bn);
  return crt::PKey(out);
}

TEST(EncodeRootKey, RefusesKeysItCannotWrite) {
  crt::PKey ec(EVP_EC_gen("P-256"));
  crt::PKey bad = InconsistentRsa(Rsa2048().get());
  ASSERT_TRUE(ec && bad);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    std::string text;
  } cases[] = {
      {"ECDSA key", ec.get(), "x509: only RSA keys are written to the root key file"},
      {"RSA key failing the consistency test", bad.get(), "x509: invalid RSA private key"},
      {"no key", nullptr, "x509: only RSA keys are written to the root key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty password takes the unencrypted path, so both values are needed to show that the key
    // is checked on either path.
    for (const char* password : {"", "pw"}) {
      auto r = crt::EncodeRootKey(c.key, password);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

}  // namespace
}  // namespace vantro::rootkey_test
