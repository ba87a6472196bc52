// Summaries of a root and a server certificate made by this system's own
// issuance code, as the listing shows them.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "crt/crt.h"
#include "der/der.h"
#include "tests/crt/store_shims.h"

namespace vantro::crt {
namespace {

// Creates a root and a server certificate in a temporary store and checks the summaries ParseCert
// gives for the saved files. The order matters: the store path is installed in the configuration,
// the root is created there, and then it is loaded with its key to sign the server certificate.
// NameOrder flattens a name into "oid=value" strings so that attribute order can be compared, and
// ExpectSameName uses it alongside the separate fields. Serial numbers are checked against
// openssl's own reading of the same file.
std::vector<std::string> NameOrder(const NameSummary& n) {
  std::vector<std::string> out;
  if (n.Names) {
    for (const auto& a : *n.Names) out.push_back(der::OidToString(a.type) + "=" + a.value);
  }
  return out;
}

void ExpectSameName(const NameSummary& a, const NameSummary& b) {
  EXPECT_EQ(a.Country, b.Country);
  EXPECT_EQ(a.Organization, b.Organization);
  EXPECT_EQ(a.OrganizationalUnit, b.OrganizationalUnit);
  EXPECT_EQ(a.Locality, b.Locality);
  EXPECT_EQ(a.Province, b.Province);
  EXPECT_EQ(a.StreetAddress, b.StreetAddress);
  EXPECT_EQ(a.PostalCode, b.PostalCode);
  EXPECT_EQ(a.SerialNumber, b.SerialNumber);
  EXPECT_EQ(a.CommonName, b.CommonName);
  // The fields alone would not notice a changed attribute order or an attribute without a field,
  // so the full list is compared too.
  EXPECT_EQ(NameOrder(a), NameOrder(b));
}

// The serial as openssl prints it (hex), turned into decimal by libcrypto.
std::string OpensslSerialDecimal(const std::string& certPath) {
  std::string cmd = "openssl x509 -noout -serial -in '" + certPath + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {};
  // One byte less than the buffer is read, which is ample for the single line expected.
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string hex(buf, n);
  if (!hex.starts_with("serial=")) return "";
  // Skips the seven characters of "serial=" and keeps the hex digits.
  hex = hex.substr(7);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  BIGNUM* bn = nullptr;
  // With a null pointer passed in, BN_hex2bn allocates the number itself, so it is freed below.
  // The decimal text is also libcrypto's and is copied into out before OPENSSL_free.
  if (BN_hex2bn(&bn, hex.c_str()) == 0) return "";
  char* dec = BN_bn2dec(bn);
  std::string out = dec;
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

TEST(OwnCertificates, RootAndServerSummaries) {
  char tmpl[] = "/tmp/vantro-own-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string store = tmpl;
  // Must come before the root is created: CreateRootKeyCertificate is given no path, and the files
  // are looked for under this store below.
  vantro::config::Install({.certsPath = store});

  model::CreateRootCertRequest root;
  root.CommonName = "Example Root";
  root.Organization = {"Example & Sons", "AB"};
  root.OrganizationalUnit = {"PKI"};
  root.Country = {"DE"};
  root.Locality = {"Berlin"};
  root.Province = {"BE"};
  // The literal is split because a hex escape takes in every hex digit that follows: "\x9fe" would
  // be read as one escape.
  root.StreetAddress = {
      "Hauptstra\xc3\x9f"
      "e 1"};
  root.PostalCode = {"10115"};
  root.ValidityYears = 30;
  root.KeyPassword = "secret";
  ASSERT_TRUE(CreateRootKeyCertificate(root));

  const std::string rootPath = store + "/root/root.crt";
  auto r = ParseCert(rootPath);
  ASSERT_TRUE(r) << r.error();
  // The root is self-signed, so its subject and issuer must agree in every field and in order.
  ExpectSameName(r->Subject, r->Issuer);
  EXPECT_EQ(NameOrder(r->Subject),
            (std::vector<std::string>{"2.5.4.6=DE", "2.5.4.8=BE", "2.5.4.7=Berlin",
                                      "2.5.4.9=Hauptstra\xc3\x9f"
                                      "e 1",
                                      "2.5.4.17=10115",
                                      // one two-valued RDN, shorter value first
                                      "2.5.4.10=AB", "2.5.4.10=Example & Sons", "2.5.4.11=PKI",
                                      "2.5.4.3=Example Root", "2.5.4.5=" + r->SerialNumber}));
  // The root repeats its own serial number, in decimal, as the last attribute of its name.
  EXPECT_EQ(r->Subject.SerialNumber, r->SerialNumber);
  EXPECT_EQ(r->SerialNumber, OpensslSerialDecimal(rootPath));
  EXPECT_EQ(r->DNSNames, std::nullopt);
  // 97 is 1 + 32 + 64: digitalSignature, keyCertSign and cRLSign.
  EXPECT_EQ(r->KeyUsage, 97u);
  EXPECT_EQ(r->SignatureAlgorithm, 4);
  // Thirty years were asked for; testing against 29 years of 365 days leaves room for leap days.
  EXPECT_GT(r->NotAfter, r->NotBefore + 29LL * 365 * 86400);

  // The password must be the one the root was created with, as it opens the stored key.
  auto ca = LoadRootCertAndKey(rootPath, store + "/root/root.key", "secret");
  ASSERT_TRUE(ca) << ca.error();
  auto serverKey = GenerateRSAKey(2048);
  ASSERT_TRUE(serverKey) << serverKey.error();
  model::CreateCertRequest req;
  req.CommonName = "www.example";
  req.OrganizationName = {"Shop"};
  req.OrganizationUnit = {"Web"};
  req.DNSNames = {"www.example", "b.example", "a.example"};
  auto der = CreateServerCert(*ca->cert, ca->key.get(), serverKey->get(), req);
  ASSERT_TRUE(der) << der.error();
  const std::string serverPath = store + "/server.crt";
  ASSERT_TRUE(SavePEMFile(serverPath, "CERTIFICATE", *der));

  auto s = ParseCert(serverPath);
  ASSERT_TRUE(s) << s.error();
  // The server certificate's issuer is the root's whole subject, serial number attribute included.
  ExpectSameName(s->Issuer, r->Subject);
  EXPECT_EQ(s->Subject.Country, std::nullopt);
  EXPECT_EQ(s->Subject.Locality, std::nullopt);
  EXPECT_EQ(s->Subject.Province, std::nullopt);
  EXPECT_EQ(s->Subject.StreetAddress, std::nullopt);
  EXPECT_EQ(s->Subject.PostalCode, std::nullopt);
  // SerialNumber in a name is a plain string, so absence cannot be shown as nullopt as it is for
  // the list fields.
  EXPECT_EQ(s->Subject.SerialNumber, "");
  EXPECT_EQ(NameOrder(s->Subject),
            (std::vector<std::string>{"2.5.4.10=Shop", "2.5.4.11=Web", "2.5.4.3=www.example"}));
  // The request's order is kept, and the common name, already in the list, is not added a second
  // time.
  EXPECT_EQ(s->DNSNames, (std::vector<std::string>{"www.example", "b.example", "a.example"}));
  // 5 is 1 + 4: digitalSignature and keyEncipherment.
  EXPECT_EQ(s->KeyUsage, 5u);
  EXPECT_EQ(s->SignatureAlgorithm, 4);
  EXPECT_EQ(s->SerialNumber, OpensslSerialDecimal(serverPath));

  std::filesystem::remove_all(store);
}

}  // namespace
}  // namespace vantro::crt
