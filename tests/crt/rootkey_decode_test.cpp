// DecodeRootKey: files that the openssl command line writes decode with their
// passwords; every refusal has its exact text, reported at the first failing
// step (the cipher before the key derivation function).
#include <gtest/gtest.h>

#include <vector>

#include "tests/crt/rootkey_support.h"

namespace vantro::rootkey_test {
namespace {

const std::string kPassword = "s3cret pass";
const std::string kRsaFixture = VANTRO_FIXTURES "/rootkey/rsa1120-pkcs8-688.pem";

Bytes Repeat(size_t n, uint8_t b) { return Bytes(n, b); }

// An unsigned INTEGER from its big-endian magnitude, for values beyond int64.
Bytes UInt(Span magnitude) {
  der::Writer w;
  w.AddUnsignedInteger(magnitude);
  return w.Take();
}

class DecodeRootKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(dir_ / "pw", kPassword + "\n"); }

  // Makes a key with `openssl genpkey` (or takes the RSA fixture) and returns
  // its PEM path.
  std::string MakeKey(const std::string& genpkeyArgs) {
    if (genpkeyArgs.empty()) return kRsaFixture;
    std::string path = dir_ / "key.pem";
    EXPECT_EQ(Shell("openssl genpkey " + genpkeyArgs + " -out " + path, dir_ / "err"), 0)
        << ReadText(dir_ / "err");
    return path;
  }

  // `openssl pkcs8 -topk8 <args>` of a key, as DER.
  Bytes Protect(const std::string& keyPath, const std::string& args) {
    std::string out = dir_ / "enc.der";
    EXPECT_EQ(Shell("openssl pkcs8 -topk8 " + args + " -in " + keyPath +
                        " -passout file:" + (dir_ / "pw") + " -outform DER -out " + out,
                    dir_ / "err"),
              0)
        << ReadText(dir_ / "err");
    return ReadFile(out);
  }

  TempDir dir_;
};

TEST_F(DecodeRootKeyTest, FilesWrittenByOpenSslDecode) {
  struct Case {
    const char* name;
    std::string genpkey;  // empty: the RSA fixture
    std::string pkcs8;
    int type;
    bool encrypted = true;
  } cases[] = {
      {"AES-128-CBC, HMAC-SHA1 (no prf field)", "", "-v2 aes-128-cbc -v2prf hmacWithSHA1",
       EVP_PKEY_RSA},
      {"AES-192-CBC, HMAC-SHA256", "", "-v2 aes-192-cbc", EVP_PKEY_RSA},
      {"AES-256-CBC, one iteration", "", "-v2 aes-256-cbc -iter 1", EVP_PKEY_RSA},
      {"DES-EDE3-CBC", "", "-v2 des3", EVP_PKEY_RSA},
      {"scrypt N=16384 r=8 p=1", "", "-scrypt", EVP_PKEY_RSA},
      {"ECDSA P-224", "-algorithm EC -pkeyopt ec_paramgen_curve:P-224", "-v2 aes-256-cbc",
       EVP_PKEY_EC},
      {"ECDSA P-256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "-v2 aes-256-cbc",
       EVP_PKEY_EC},
      {"ECDSA P-384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "-v2 aes-128-cbc",
       EVP_PKEY_EC},
      {"ECDSA P-521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", "-v2 des3", EVP_PKEY_EC},
      {"Ed25519", "-algorithm ED25519", "-v2 aes-256-cbc", EVP_PKEY_ED25519},
      {"X25519", "-algorithm X25519", "-v2 aes-256-cbc", EVP_PKEY_X25519},
      {"unencrypted RSA", "", "-nocrypt", EVP_PKEY_RSA, false},
      {"unencrypted Ed25519", "-algorithm ED25519", "-nocrypt", EVP_PKEY_ED25519, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string keyPath = MakeKey(c.genpkey);
    crt::PKey original = ReadKeyPem(keyPath);
    ASSERT_TRUE(original);
    Bytes file = Protect(keyPath, c.pkcs8);
    ASSERT_FALSE(file.empty());
    const std::string password = c.encrypted ? kPassword : "";

    auto key = crt::DecodeRootKey(file, password);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.type);
    EXPECT_EQ(PrivateDer(key->get()), PrivateDer(original.get()));

    if (c.encrypted) {
      auto wrong = crt::DecodeRootKey(file, "s3cret pas");
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error(), "pkcs8: incorrect password");
    }
  }
}

TEST_F(DecodeRootKeyTest, OpenSslSha1FileCarriesNoPrfField) {
  // Guards the case above: the SHA-1 file really relies on the default prf.
  Bytes file = Protect(kRsaFixture, "-v2 aes-128-cbc -v2prf hmacWithSHA1");
  Bytes sha1 = Oid(kHmacWithSha1);
  EXPECT_EQ(std::search(file.begin(), file.end(), sha1.begin(), sha1.end()), file.end());
}

TEST_F(DecodeRootKeyTest, FilesBuiltByHandDecode) {
  crt::PKey original = ReadKeyPem(kRsaFixture);
  Bytes m = OpenSslPkcs8(original.get());
  const Bytes salt16 = Repeat(16, 0x5a), iv = Repeat(16, 0x11);

  auto pbkdf2File = [&](const Bytes& kdfParams, const EVP_MD* md, int iterations,
                        std::initializer_list<Bytes> pbes2Extra,
                        std::initializer_list<Bytes> extra) {
    Bytes key = Pbkdf2(kPassword, salt16, iterations, md, 16);
    Bytes data = CbcEncrypt(EVP_aes_128_cbc(), key, iv, m);
    der::Writer pbes2;
    pbes2.AddSequence([&](der::Writer& s) {
      s.AddRaw(AlgId(kPbkdf2, kdfParams));
      s.AddRaw(AlgId(kAes128Cbc, Octets(iv)));
      for (const Bytes& e : pbes2Extra) s.AddRaw(e);
    });
    der::Writer w;
    w.AddSequence([&](der::Writer& s) {
      s.AddRaw(Seq({Oid(kPbes2), pbes2.bytes()}));
      s.AddRaw(Octets(data));
      for (const Bytes& e : extra) s.AddRaw(e);
    });
    return w.Take();
  };

  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"no prf field, 16-byte salt, 2048 iterations",
       pbkdf2File(Seq({Octets(salt16), Int(2048)}), EVP_sha1(), 2048, {}, {})},
      {"keyLength before an hmacWithSHA256 prf",
       pbkdf2File(Seq({Octets(salt16), Int(2048), Int(16), AlgId(kHmacWithSha256, Null())}),
                  EVP_sha256(), 2048, {}, {})},
      {"keyLength and no prf",
       pbkdf2File(Seq({Octets(salt16), Int(3), Int(16)}), EVP_sha1(), 3, {}, {})},
      {"elements after the last listed ones",
       pbkdf2File(Seq({Octets(salt16), Int(3), AlgId(kHmacWithSha1, Null()), Int(7)}), EVP_sha1(),
                  3, {Int(1)}, {Int(2)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = crt::DecodeRootKey(c.file, kPassword);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(PrivateDer(key->get()), PrivateDer(original.get()));
  }
}

TEST_F(DecodeRootKeyTest, BytesAfterTheStructureAreIgnored) {
  crt::PKey original = ReadKeyPem(kRsaFixture);
  for (const char* password : {"", "pw"}) {
    SCOPED_TRACE(password);
    auto file = crt::EncodeRootKey(original.get(), password);
    ASSERT_TRUE(file);
    for (Bytes tail : {Bytes{0x00}, Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, Repeat(100, 0xff)}) {
      Bytes padded = Concat({*file, tail});
      auto key = crt::DecodeRootKey(padded, password);
      ASSERT_TRUE(key) << key.error();
      EXPECT_EQ(PrivateDer(key->get()), PrivateDer(original.get()));
    }
  }
}

TEST_F(DecodeRootKeyTest, PasswordMustMatchTheFileKind) {
  crt::PKey original = ReadKeyPem(kRsaFixture);
  auto plain = crt::EncodeRootKey(original.get(), "");
  auto encrypted = crt::EncodeRootKey(original.get(), kPassword);
  ASSERT_TRUE(plain && encrypted);

  auto r = crt::DecodeRootKey(*plain, "anything");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pkcs8: only PKCS #5 v2.0 supported");

  // No password means no decryption at all: the plain decoder's own text.
  r = crt::DecodeRootKey(*encrypted, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "x509: the private key is encrypted and needs a password");

  r = crt::DecodeRootKey(*encrypted, "S3cret pass");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pkcs8: incorrect password");
}

TEST_F(DecodeRootKeyTest, RefusalsFromOpenSslFiles) {
  std::string dsaParams = dir_ / "dsa-params.pem";
  ASSERT_EQ(Shell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " +
                      dsaParams,
                  dir_ / "err"),
            0);
  struct Case {
    const char* name;
    std::string genpkey;
    std::string pkcs8;
    std::string password;
    std::string text;
  } cases[] = {
      {"PKCS #12 scheme pbeWithSHAAnd3-KeyTripleDES-CBC", "", "-v1 PBE-SHA1-3DES", kPassword,
       "pkcs8: only PBES2 supported"},
      {"hmacWithSHA512 prf", "", "-v2 aes-256-cbc -v2prf hmacWithSHA512", kPassword,
       "pkcs8: unsupported hash function"},
      {"encrypted DSA key, right password", "-paramfile " + dsaParams, "-v2 aes-256-cbc", kPassword,
       "pkcs8: incorrect password"},
      {"unencrypted DSA key", "-paramfile " + dsaParams, "-nocrypt", "",
       "x509: unknown private key algorithm (OID: 1.2.840.10040.4.1)"},
      {"encrypted secp256k1 key, right password",
       "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1", "-v2 aes-256-cbc", kPassword,
       "pkcs8: incorrect password"},
      {"unencrypted secp256k1 key", "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1",
       "-nocrypt", "", "x509: unsupported elliptic curve (OID: 1.3.132.0.10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = Protect(MakeKey(c.genpkey), c.pkcs8);
    ASSERT_FALSE(file.empty());
    auto r = crt::DecodeRootKey(file, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

// Files that OpenSSL 3 will not write (legacy or invalid parameters), built
// with our DER writer. None gets as far as a successful decryption, so the
// ciphertext is filler.
TEST(DecodeRootKeyRefusals, ExactTextAtTheFirstFailingStep) {
  const Bytes salt = Repeat(8, 0x01), iv = Repeat(16, 0x02), iv8 = Repeat(8, 0x03);
  const Bytes data = Repeat(32, 0xaa);
  const der::Oid desCbc{1, 3, 14, 3, 2, 7}, unknownKdf{1, 2, 3, 4};
  const der::Oid aes256Gcm{2, 16, 840, 1, 101, 3, 4, 1, 46};
  const der::Oid hmacWithSha512{1, 2, 840, 113549, 2, 11};
  const Bytes aes256 = AlgId(kAes256Cbc, Octets(iv));
  auto pbkdf2 = [&](Bytes iterations, std::initializer_list<Bytes> rest = {}) {
    der::Writer w;
    w.AddSequence([&](der::Writer& s) {
      s.AddRaw(Octets(salt));
      s.AddRaw(iterations);
      for (const Bytes& r : rest) s.AddRaw(r);
    });
    return AlgId(kPbkdf2, w.Take());
  };
  auto scrypt = [&](Bytes n, Bytes r, Bytes p) {
    return AlgId(kScrypt, Seq({Octets(salt), n, r, p}));
  };
  auto file = [&](const Bytes& kdf, const Bytes& cipher, Span d) {
    return Pbes2File(Seq({kdf, cipher}), d);
  };
  const Bytes okKdf = pbkdf2(Int(1));
  const Bytes big70 = UInt(Concat({Bytes{0x40}, Repeat(8, 0x00)}));  // 2^70

  struct Case {
    const char* name;
    Bytes der;
    std::string text;
  } cases[] = {
      // The outer structure.
      {"not DER", Bytes{'h', 'i'}, "pkcs8: only PKCS #5 v2.0 supported"},
      {"no encryptedData", Seq({AlgId(kPbes2, Seq({okKdf, aes256}))}),
       "pkcs8: only PKCS #5 v2.0 supported"},
      {"PBES1 pbeWithSHA1AndDES-CBC",
       Seq({AlgId({1, 2, 840, 113549, 1, 5, 10}, Seq({Octets(salt), Int(2048)})), Octets(data)}),
       "pkcs8: only PBES2 supported"},
      {"PBES2 without parameters", Seq({Seq({Oid(kPbes2)}), Octets(data)}),
       "pkcs8: invalid PBES2 parameters"},
      {"PBES2 parameters with one AlgorithmIdentifier", Pbes2File(Seq({okKdf}), data),
       "pkcs8: invalid PBES2 parameters"},
      {"PBES2 parameters not a SEQUENCE", Pbes2File(Octets(salt), data),
       "pkcs8: invalid PBES2 parameters"},
      // The cipher, examined before the key derivation function.
      {"DES-CBC", file(okKdf, AlgId(desCbc, Octets(iv8)), data),
       "pkcs8: unsupported cipher (OID: 1.3.14.3.2.7)"},
      {"DES-CBC and an unsupported KDF",
       file(AlgId(unknownKdf, Null()), AlgId(desCbc, Octets(iv8)), data),
       "pkcs8: unsupported cipher (OID: 1.3.14.3.2.7)"},
      {"AES-256-GCM identifier", file(okKdf, AlgId(aes256Gcm, Octets(iv)), data),
       "pkcs8: unsupported cipher (OID: 2.16.840.1.101.3.4.1.46)"},
      {"cipher parameters absent", file(okKdf, Seq({Oid(kAes256Cbc)}), data),
       "pkcs8: invalid cipher parameters"},
      {"cipher parameters in the GCM form",
       file(okKdf, AlgId(kAes256Cbc, Seq({Octets(Repeat(12, 1)), Int(16)})), data),
       "pkcs8: invalid cipher parameters"},
      {"cipher parameters invalid and KDF unsupported",
       file(AlgId(unknownKdf, Null()), AlgId(kAes256Cbc, Null()), data),
       "pkcs8: invalid cipher parameters"},
      {"8-byte IV for AES", file(okKdf, AlgId(kAes256Cbc, Octets(iv8)), data),
       "pkcs8: IV length does not match the cipher's block size"},
      {"16-byte IV for DES-EDE3", file(okKdf, AlgId({1, 2, 840, 113549, 3, 7}, Octets(iv)), data),
       "pkcs8: IV length does not match the cipher's block size"},
      // The key derivation function.
      {"unsupported KDF", file(AlgId(unknownKdf, Null()), aes256, data),
       "pkcs8: unsupported KDF (OID: 1.2.3.4)"},
      {"PBKDF2 parameters absent", file(Seq({Oid(kPbkdf2)}), aes256, data),
       "pkcs8: invalid KDF parameters"},
      {"PBKDF2 salt as otherSource",
       file(AlgId(kPbkdf2, Seq({AlgId({1, 2, 3}, Null()), Int(2048)})), aes256, data),
       "pkcs8: invalid KDF parameters"},
      {"PBKDF2 iteration count 0", file(pbkdf2(Int(0)), aes256, data),
       "pkcs8: invalid KDF parameters"},
      {"PBKDF2 negative iteration count", file(pbkdf2(Int(-5)), aes256, data),
       "pkcs8: invalid KDF parameters"},
      {"PBKDF2 prf without an identifier", file(pbkdf2(Int(1), {Seq({Null()})}), aes256, data),
       "pkcs8: invalid KDF parameters"},
      {"hmacWithSHA512 prf", file(pbkdf2(Int(2048), {AlgId(hmacWithSha512, Null())}), aes256, data),
       "pkcs8: unsupported hash function"},
      {"hmacWithSHA512 prf and iteration count 0",
       file(pbkdf2(Int(0), {AlgId(hmacWithSha512, Null())}), aes256, data),
       "pkcs8: invalid KDF parameters"},
      {"PBKDF2 iterations over the limit", file(pbkdf2(Int(1'000'001)), aes256, data),
       "pkcs8: PBKDF2 iteration count exceeds the limit of 1000000"},
      {"PBKDF2 iterations far over the limit", file(pbkdf2(big70), aes256, data),
       "pkcs8: PBKDF2 iteration count exceeds the limit of 1000000"},
      {"scrypt parameters absent", file(Seq({Oid(kScrypt)}), aes256, data),
       "pkcs8: invalid KDF parameters"},
      {"scrypt without p",
       file(AlgId(kScrypt, Seq({Octets(salt), Int(16384), Int(8)})), aes256, data),
       "pkcs8: invalid KDF parameters"},
      {"scrypt N=1", file(scrypt(Int(1), Int(8), Int(1)), aes256, data),
       "scrypt: N must be > 1 and a power of 2"},
      {"scrypt N=0", file(scrypt(Int(0), Int(8), Int(1)), aes256, data),
       "scrypt: N must be > 1 and a power of 2"},
      {"scrypt N=3", file(scrypt(Int(3), Int(8), Int(1)), aes256, data),
       "scrypt: N must be > 1 and a power of 2"},
      {"scrypt N negative", file(scrypt(Int(-16384), Int(8), Int(1)), aes256, data),
       "scrypt: N must be > 1 and a power of 2"},
      {"scrypt N=1 and p=2^27", file(scrypt(Int(1), Int(8), Int(1 << 27)), aes256, data),
       "scrypt: N must be > 1 and a power of 2"},
      {"scrypt r*p = 2^30", file(scrypt(Int(16384), Int(8), Int(1 << 27)), aes256, data),
       "scrypt: parameters are too large"},
      {"scrypt negative r", file(scrypt(Int(16384), Int(-1), Int(1)), aes256, data),
       "scrypt: parameters are too large"},
      {"scrypt negative p, r=0", file(scrypt(Int(16384), Int(0), Int(-1)), aes256, data),
       "scrypt: parameters are too large"},
      {"scrypt r=0", file(scrypt(Int(16384), Int(0), Int(1)), aes256, data),
       "scrypt: r and p must be at least 1"},
      {"scrypt p=0", file(scrypt(Int(16384), Int(8), Int(0)), aes256, data),
       "scrypt: r and p must be at least 1"},
      {"scrypt r > 16777215/p", file(scrypt(Int(2), Int(16), Int(1 << 21)), aes256, data),
       "scrypt: parameters are too large"},
      {"scrypt r > 8388607", file(scrypt(Int(2), Int(8388608), Int(1)), aes256, data),
       "scrypt: parameters are too large"},
      {"scrypt N > 16777215/r", file(scrypt(Int(1 << 21), Int(8), Int(1)), aes256, data),
       "scrypt: parameters are too large"},
      {"scrypt N=2^70", file(scrypt(big70, Int(1), Int(1)), aes256, data),
       "scrypt: parameters are too large"},
      {"scrypt over the memory limit", file(scrypt(Int(1 << 16), Int(8), Int(1)), aes256, data),
       "scrypt: parameters need more than the limit of 64 MiB of memory"},
      {"scrypt over the work limit", file(scrypt(Int(1 << 14), Int(8), Int(16)), aes256, data),
       "scrypt: parameters need more work than the limit N*r*p <= 1048576"},
      // Decryption.
      {"encrypted data not whole blocks", file(okKdf, aes256, Repeat(17, 0xaa)),
       "pkcs8: encrypted data is not a whole number of cipher blocks"},
      {"encrypted data empty", file(okKdf, aes256, Bytes{}),
       "pkcs8: encrypted data is not a whole number of cipher blocks"},
      {"garbage plaintext", file(okKdf, aes256, data), "pkcs8: incorrect password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = crt::DecodeRootKey(c.der, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

// The plain decoder's checks on the RSA key inside a PrivateKeyInfo.
TEST(DecodeRootKeyRefusals, RsaPrivateKeyMustBeConsistentTwoPrime) {
  crt::PKey key = ReadKeyPem(kRsaFixture);
  // The nine INTEGERs of the fixture's RSAPrivateKey, as encoded elements.
  Bytes rsaDer = PrivateDer(key.get());
  der::Reader outer(rsaDer), seq;
  ASSERT_TRUE(outer.ReadElement(der::kSequence, &seq));
  std::vector<Bytes> ints;
  while (!seq.Empty()) {
    Span whole;
    ASSERT_TRUE(seq.ReadAny(nullptr, nullptr, &whole));
    ints.emplace_back(whole.begin(), whole.end());
  }
  ASSERT_EQ(ints.size(), 9u);
  auto pki = [](const std::vector<Bytes>& fields, const Bytes& after = {}) {
    der::Writer rsa;
    rsa.AddSequence([&](der::Writer& s) {
      for (const Bytes& f : fields) s.AddRaw(f);
    });
    Bytes inner = Concat({rsa.bytes(), after});
    return Seq({Int(0), Seq({Oid({1, 2, 840, 113549, 1, 1, 1}), Null()}), Octets(inner)});
  };
  auto with = [&](size_t index, Bytes value) {
    auto copy = ints;
    copy[index] = std::move(value);
    return copy;
  };
  auto bumped = [&](size_t index) {  // the INTEGER's last byte changed
    Bytes b = ints[index];
    b.back() ^= 0x01;
    return with(index, b);
  };

  ASSERT_TRUE(crt::DecodeRootKey(pki(ints), "")) << "the unmodified key must decode";
  struct Case {
    const char* name;
    Bytes der;
    std::string text;
  } cases[] = {
      {"dP off", pki(bumped(6)), "x509: invalid RSA private key"},
      {"qInv off", pki(bumped(8)), "x509: invalid RSA private key"},
      {"d off", pki(bumped(3)), "x509: invalid RSA private key"},
      {"modulus off", pki(bumped(1)), "x509: invalid RSA private key"},
      {"negative exponent", pki(with(2, Int(-65537))), "x509: invalid RSA private key"},
      {"multi-prime version", pki(with(0, Int(1))), "x509: unsupported RSA private key version"},
      {"a field missing", pki(std::vector<Bytes>(ints.begin(), ints.end() - 1)),
       "x509: malformed RSA private key"},
      {"bytes after the RSAPrivateKey", pki(ints, Bytes{0x05, 0x00}),
       "x509: malformed RSA private key"},
      {"PrivateKeyInfo version 2",
       Seq({Int(2), Seq({Oid({1, 2, 840, 113549, 1, 1, 1}), Null()}), Octets(Bytes{})}),
       "x509: malformed PKCS #8 private key"},
      {"Ed25519 with parameters",
       Seq({Int(0), Seq({Oid({1, 3, 101, 112}), Null()}), Octets(Octets(Repeat(32, 7)))}),
       "x509: malformed PKCS #8 private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = crt::DecodeRootKey(c.der, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

}  // namespace
}  // namespace vantro::rootkey_test
