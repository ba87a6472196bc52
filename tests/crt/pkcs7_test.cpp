// The certs-only PKCS #7 bag, judged by OpenSSL's own PKCS #7 reader.
#include "tests/crt/encode_support.h"

namespace vantro::crt {
namespace {

using encode_test::ScratchDir;
using encode_test::WriteFile;

// A self-signed EC certificate with this subject CN, as DER made by openssl.
Bytes MakeCert(const ScratchDir& dir, const std::string& cn) {
  auto r = encode_test::Run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
      (dir / (cn + ".key")) + " -subj /CN=" + cn + " -days 1 -outform DER -out " +
      (dir / (cn + ".der")));
  EXPECT_EQ(r.status, 0) << r.output;
  std::string text = encode_test::ReadText(dir / (cn + ".der"));
  return Bytes(text.begin(), text.end());
}

TEST(Pkcs7CertsOnly, OpenSSLReadsEveryCertificateBack) {
  ScratchDir dir;
  const Bytes a = MakeCert(dir, "Alpha");
  const Bytes b = MakeCert(dir, "Bravo");
  const Bytes c = MakeCert(dir, "Charlie");

  struct Case {
    const char* name;
    std::vector<Bytes> certs;
    std::vector<std::string> subjects;
  };
  const Case cases[] = {
      {"one", {a}, {"CN = Alpha"}},
      {"three", {c, a, b}, {"CN = Alpha", "CN = Bravo", "CN = Charlie"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteFile(dir / "bag.p7", Pkcs7CertsOnly(tc.certs));
    auto printed =
        encode_test::Run("openssl pkcs7 -inform DER -in " + (dir / "bag.p7") + " -print_certs");
    ASSERT_EQ(printed.status, 0) << printed.output;
    for (const auto& subject : tc.subjects) {
      EXPECT_NE(printed.output.find("subject=" + subject), std::string::npos) << printed.output;
    }
    // The certificates come out byte for byte as they went in.
    auto pem = encode_test::Run("openssl pkcs7 -inform DER -in " + (dir / "bag.p7") +
                                " -print_certs -out " + (dir / "out.pem") +
                                " && openssl crl2pkcs7 -nocrl -certfile " + (dir / "out.pem") +
                                " -outform DER -out " + (dir / "again.p7") + " && cmp " +
                                (dir / "bag.p7") + " " + (dir / "again.p7"));
    EXPECT_EQ(pem.status, 0) << pem.output;
    // A signed-data structure without signers: the verifier finds nothing to
    // check, not a broken signature.
    auto parsed =
        encode_test::Run("openssl cms -cmsout -inform DER -in " + (dir / "bag.p7") + " -print");
    ASSERT_EQ(parsed.status, 0) << parsed.output;
    EXPECT_NE(parsed.output.find("signerInfos:\n      <EMPTY>"), std::string::npos)
        << parsed.output;
  }

  // The order given does not matter: DER sorts the set.
  EXPECT_EQ(Pkcs7CertsOnly(std::vector<Bytes>{a, b}), Pkcs7CertsOnly(std::vector<Bytes>{b, a}));
}

}  // namespace
}  // namespace vantro::crt
