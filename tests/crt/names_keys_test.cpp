// The creation request's names (host names, IP literals, name constraints) and
// the key types other than RSA-2048: SEC 1 key files and certificates signed by
// an ECDSA CA, judged by openssl.
#include <openssl/evp.h>

#include <ctime>

#include "tests/crt/encode_support.h"

namespace vantro::crt {
namespace {

using encode_test::Hex;
using encode_test::ScratchDir;
using encode_test::ToHex;

// Checks the rules for names in a certificate request, then uses EC keys as server keys and as CA
// keys. The name tests run tables through IsHostName, ParseIPAddress, IsEmailAddress and
// CheckNameConstraints, the last against small CAs built by ConstrainedCA. The key tests write PEM
// files into a scratch directory and let the openssl tool read or verify them. In the signing test
// the CA certificate is encoded and parsed first, because CreateServerCert takes the parsed CA
// together with its key.
TEST(RequestNames, HostNamesAndAddresses) {
  struct Case {
    // The long rows sit right at the limits. With 253 characters and dots at 63, 127 and 191 the
    // labels are 63, 63, 63 and 61 long, so all fit; with 254 the last label is 62 and still fits,
    // so only the total length can cause the refusal.
    std::string name;
    bool host;
    const char* address;  // hex of the parsed address, or nullptr
  } cases[] = {
      {"example.com", true, nullptr},
      {"*.example.com", true, nullptr},
      {"_acme-challenge.a-b.example", true, nullptr},
      {"localhost", true, nullptr},
      {std::string(63, 'a') + ".example", true, nullptr},
      {std::string(64, 'a') + ".example", false, nullptr},  // label over 63
      {std::string(4 * 63 + 1, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, "."),
       true, nullptr},  // 253 in all
      {std::string(254, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, "."), false,
       nullptr},
      {"", false, nullptr},
      {".", false, nullptr},
      {"...", false, nullptr},
      {"example.com.", false, nullptr},  // empty last label
      {"a b", false, nullptr},
      {"x\ny", false, nullptr},
      {"a.*.example", false, nullptr},
      {"*", false, nullptr},
      {"**.example", false, nullptr},
      // An all-numeric last label is no host name (an address or nothing).
      {"192.168.1.10", false, "c0 a8 01 0a"},
      {"::1", false, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"2001:db8::ff00:42:8329", false, "20 01 0d b8 00 00 00 00 00 00 ff 00 00 42 83 29"},
      {"::ffff:10.0.0.1", false, "00 00 00 00 00 00 00 00 00 00 ff ff 0a 00 00 01"},
      {"1.2.3", false, nullptr},     // no dotted quad, and no name either
      {"01.2.3.4", false, nullptr},  // inet_pton refuses leading zeros
      {"10.0.0.256", false, nullptr},
      {"-a.example", false, nullptr},  // a label may not start with "-"
      {"a-.example", false, nullptr},  // nor end with it
      {"a.-", false, nullptr},
      {"1example.com", true, nullptr},  // digits lead a label fine
      {"example.123a", true, nullptr},  // a last label with a letter is a name
      {"*.-a.example", false, nullptr},
      {"[::1]", false, nullptr},
      {"fe80::1%eth0", false, nullptr},
      {"10.0.0.0/8", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsHostName(c.name), c.host);
    auto address = ParseIPAddress(c.name);
    ASSERT_EQ(address.has_value(), c.address != nullptr);
    if (address) {
      // The expected text goes through Hex and ToHex as well, so both sides have the same spacing
      // and letter case and only the bytes are compared. An IPv4 address gives 4 bytes and an IPv6
      // address 16.
      EXPECT_EQ(ToHex(*address), ToHex(Hex(c.address)));
    }
  }
  // The same name passes in the table above, so wildcards are accepted by default and this option
  // alone turns them off.
  EXPECT_FALSE(IsHostName("*.example.com", {.wildcard = false}));
  EXPECT_FALSE(ParseIPAddress(std::string("1.2.3.4\0", 8)).has_value());
}

TEST(RequestNames, EmailAddresses) {
  struct Case {
    std::string address;
    bool ok;
    // Used as the trace label, since it names the one rule the row is about better than the
    // address does.
    const char* why;
  } cases[] = {
      {"alice@home.example", true, "plain"},
      {"a.b+tag@mail.home.example", true, "dots and plus in the local part"},
      {"@home.example", false, "empty local part"},
      {"alice@", false, "empty domain"},
      {"alice", false, "no @"},
      {"a@b@home.example", false, "two @"},
      {"al ice@home.example", false, "space"},
      {"\"alice\"@home.example", false, "quoted local part"},
      {"alice@home_x.example", false, "underscore in the domain"},
      {"alice@*.example", false, "wildcard domain"},
      {".alice@home.example", false, "leading dot"},
      {"al..ice@home.example", false, "two dots"},
      {"al\xc3\xa9@home.example", false, "not ASCII"},
      {std::string(65, 'a') + "@home.example", false, "local part over 64"},
      {"alice@" + std::string(250, 'a'), false, "over 254 in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(IsEmailAddress(c.address), c.ok) << c.address;
  }
}

// A self-signed CA with the given permitted subtrees.
std::unique_ptr<Certificate> ConstrainedCA(std::vector<std::string> dns, std::vector<Bytes> ip) {
  // Only what the constraint checks need is filled in: a CA valid for one day (86400 seconds) from
  // now, with the subtrees the caller passes. Empty lists leave that kind of name unconstrained.
  IssuanceTemplate t;
  t.serialMagnitude = {1};
  t.commonName = "Constrained";
  t.notBefore = std::time(nullptr);
  t.notAfter = t.notBefore + 86400;
  t.isCA = true;
  t.permittedDNSDomains = std::move(dns);
  t.permittedIPRanges = std::move(ip);
  // The issuer key is both the certified key and the signing key, and the null parent makes the
  // certificate self-signed.
  auto der = EncodeCertificate(t, encode_test::IssuerKey(), nullptr, encode_test::IssuerKey());
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // the null result is left for the caller to stop on.
  EXPECT_TRUE(der) << der.error();
  return der ? encode_test::Parse(*der) : nullptr;
}

TEST(RequestNames, NameConstraintsPerNameType) {
  // "Lab.Test" is given in mixed case so that the x.lab.test row shows the constraint itself is
  // compared without regard to case, not just the requested name.
  auto both = ConstrainedCA({"home.example", "Lab.Test"}, PrivateIPRanges());
  auto dnsOnly = ConstrainedCA({"home.example"}, {});
  ASSERT_TRUE(both && dnsOnly);
  struct Case {
    const char* name;
    bool inBoth, inDnsOnly;
  } cases[] = {
      {"home.example", true, true},
      {"a.b.home.example", true, true},
      {"*.home.example", true, true},
      {"HOME.EXAMPLE", true, true},
      {"x.lab.test", true, false},  // case-insensitive
      {"evilhome.example", false, false},
      {"home.example.evil", false, false},
      {"example", false, false},
      {"10.20.30.40", true, true},  // no iPAddress subtrees: addresses unconstrained
      {"172.31.255.255", true, true},
      {"172.32.0.1", false, true},
      {"192.168.0.1", true, true},
      {"127.0.0.1", true, true},
      {"8.8.8.8", false, true},
      {"fd12:3456::1", true, true},
      {"fe80::1", true, true},
      {"::1", true, true},
      {"2001:db8::1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first name is always permitted, so a refusal must come from the second, and the error
    // text has to name that one. This shows that the check goes on past the first name.
    auto r = CheckNameConstraints(*both, {"home.example", c.name});
    EXPECT_EQ(r.has_value(), c.inBoth);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
      EXPECT_EQ(r.error(), std::string("the name \"") + c.name +
                               "\" is outside the names the root CA permits (PermittedDNSDomains)");
    }
    EXPECT_EQ(CheckNameConstraints(*dnsOnly, {c.name}).has_value(), c.inDnsOnly);
  }
  // An unconstrained CA permits everything.
  auto free = ConstrainedCA({}, {});
  ASSERT_TRUE(free);
  EXPECT_TRUE(CheckNameConstraints(*free, {"anything.example", "8.8.8.8"}));
}

TEST(ServerKeys, EcKeyFileIsSec1ThatOpensslReads) {
  auto type = ParseKeyType("ecdsa-p256");
  ASSERT_TRUE(type);
  auto key = GenerateKey(*type);
  ASSERT_TRUE(key) << key.error();
  auto file = MarshalServerKey(key->get());
  ASSERT_TRUE(file) << file.error();
  // MarshalServerKey returns the PEM label along with the bytes, so the caller need not know which
  // key type it was given.
  EXPECT_EQ(file->label, "EC PRIVATE KEY");
  ScratchDir dir;
  encode_test::WriteFile(dir / "k.pem", EncodePEM(file->label, file->der));
  // openssl prints these messages on standard error, so it is merged into the output that is
  // compared.
  auto check = encode_test::Run("openssl ec -in " + (dir / "k.pem") + " -check -noout 2>&1");
  EXPECT_EQ(check.output, "read EC key\nEC Key valid.\n");
  // openssl writes the same SEC 1 bytes for the same key.
  auto again = encode_test::Run("openssl ec -in " + (dir / "k.pem") +
                                " -outform DER 2>/dev/null | od -An -tx1 -v");
  // od starts its lines with a blank and breaks them after 16 bytes. Dropping line feeds, leading
  // blanks and doubled blanks leaves single-spaced pairs like those of ToHex. The -v option
  // matters too, as od would otherwise shorten repeated lines to "*".
  std::string ours = ToHex(file->der), theirs;
  for (char ch : again.output) {
    if (ch != '\n' && !(ch == ' ' && (theirs.empty() || theirs.back() == ' '))) theirs += ch;
  }
  while (!theirs.empty() && theirs.back() == ' ') theirs.pop_back();
  EXPECT_EQ(ours, theirs);

  // The SEC 1 writer has to refuse an RSA key, just as the PKCS #1 writer refuses an EC key.
  EXPECT_FALSE(MarshalECPrivateKey(encode_test::ServerKey()));
  auto unknown = ParseKeyType("ed25519");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(*ParseKeyType(""), KeyType::kRsa2048);
}

// Any CA key signs: an ECDSA CA (P-256 and P-384) issues RSA and ECDSA
// certificates that openssl verifies, with the signature algorithm of its curve.
TEST(SignByAnyCA, EcdsaCAIssuesVerifiableCertificates) {
  for (const char* curve : {"P-256", "P-384"}) {
    SCOPED_TRACE(curve);
    PKey caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    ASSERT_TRUE(caKey);
    IssuanceTemplate ca;
    ca.serialMagnitude = {0x42};
    ca.commonName = std::string("EC CA ") + curve;
    // Starting a minute in the past makes the CA valid by the time openssl checks it.
    ca.notBefore = std::time(nullptr) - 60;
    ca.notAfter = ca.notBefore + 86400;
    // 0x60 is 32 + 64, keyCertSign and cRLSign. openssl rejects an issuer whose key usage is
    // present but lacks keyCertSign.
    ca.keyUsage = 0x60;
    ca.isCA = true;
    auto caDer = EncodeCertificate(ca, caKey.get(), nullptr, caKey.get());
    ASSERT_TRUE(caDer) << caDer.error();
    auto caCert = encode_test::Parse(*caDer);
    ASSERT_TRUE(caCert);

    auto ecLeaf = GenerateKey(KeyType::kEcdsaP256);
    ASSERT_TRUE(ecLeaf);
    ScratchDir dir;
    encode_test::WriteFile(dir / "ca.pem", EncodePEM("CERTIFICATE", *caDer));
    // The leaf's key type must not affect the signature: the algorithm checked below follows the
    // CA's curve for the EC leaf and the RSA leaf alike.
    for (EVP_PKEY* leafKey : {ecLeaf->get(), encode_test::ServerKey()}) {
      model::CreateCertRequest req;
      // The address is passed in the same list as the host name. openssl's -verify_ip matches only
      // iPAddress entries, so verification also proves that it was not written as a DNS name.
      req.DNSNames = {"leaf.example", "10.0.0.7"};
      req.ValidityDays = 7;
      auto leaf = CreateServerCert(*caCert, caKey.get(), leafKey, req);
      ASSERT_TRUE(leaf) << leaf.error();
      encode_test::WriteFile(dir / "leaf.pem", EncodePEM("CERTIFICATE", *leaf));
      auto verify =
          encode_test::Run("openssl verify -purpose sslserver -verify_ip 10.0.0.7 -CAfile " +
                           (dir / "ca.pem") + " " + (dir / "leaf.pem") + " 2>&1");
      EXPECT_EQ(verify.status, 0) << verify.output;
      const std::string text = encode_test::OpensslText(*leaf);
      const bool p384 = std::string(curve) == "P-384";
      EXPECT_NE(text.find(p384 ? "Signature Algorithm: ecdsa-with-SHA384"
                               : "Signature Algorithm: ecdsa-with-SHA256"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);
    }
    // The signer must be the key the CA certificate certifies.
    PKey other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    model::CreateCertRequest req;
    req.DNSNames = {"x.example"};
    auto wrong = CreateServerCert(*caCert, other.get(), ecLeaf->get(), req);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "x509: provided PrivateKey doesn't match parent's PublicKey");
  }
}

}  // namespace
}  // namespace vantro::crt
