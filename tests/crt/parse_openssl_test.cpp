// Certificates made at test time by the openssl command-line tool, which is
// independent of our encoder, read back through ParseCert.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crt/crt.h"
#include "der/der.h"

namespace vantro::crt {
namespace {

// Runs the openssl tool in one temporary directory and checks what ParseCert makes of the
// resulting files. The directory and two request configurations are created once for the suite and
// removed at its end, so the tests share dir_ and must use different file names. Openssl runs a
// command there and leaves its output in openssl.log, which the next command overwrites.
// SelfSigned builds on it to make a certificate and return its summary; the other tests issue
// their own commands and then read, alter or relabel the files.
class OpensslCerts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/vantro-parse-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // "default" lets openssl choose T61String for Latin-1 text and BMPString
    // for other text outside PrintableString.
    Write("t61.cnf",
          "[req]\ndistinguished_name=dn\nstring_mask=default\nutf8=yes\nprompt=no\n"
          "[dn]\nCN=caf\xc3\xa9\n");
    // The name section is empty because the commands using this file pass -subj. No extension
    // section is named either, so key usage and alternative names appear only where a test asks
    // for them.
    Write("plain.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static void Write(const std::string& name, const std::string& data) {
    // The temporary stream is closed at the end of the statement, so the data is on disk before an
    // openssl command reads the file.
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs an openssl command in the temporary directory.
  static void Openssl(const std::string& args) {
    // The arguments reach the shell as they are, so callers must quote blanks and characters such
    // as & themselves. Changing directory first lets them use bare file names.
    std::string cmd = "cd '" + dir_ + "' && openssl " + args + " >openssl.log 2>&1";
    // A failed ASSERT returns only from this helper; the calling test carries on and reports its
    // own failures after this one. The log is added so that openssl's message is visible.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd << "\n" << Read("openssl.log");
  }
  // A self-signed certificate for a fresh key of the given openssl -newkey
  // kind, made with extra req arguments.
  static CertSummary SelfSigned(const std::string& name, const std::string& newkey,
                                const std::string& args) {
    // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
    Openssl("req -x509 -config plain.cnf -new -newkey " + newkey + " -nodes -keyout " + name +
            ".key -out " + name + ".crt -days 30 " + args);
    auto s = ParseCert(Path(name + ".crt"));
    EXPECT_TRUE(s) << s.error();
    // After a failed parse the caller gets an empty summary, so its comparisons fail normally
    // instead of reading a missing value.
    return s.value_or(CertSummary{});
  }

  // Static because SetUpTestSuite runs before any fixture object exists, and one directory serves
  // all the tests.
  static std::string dir_;
};
std::string OpensslCerts::dir_;

TEST_F(OpensslCerts, SignatureAlgorithms) {
  struct Case {
    const char* name;
    const char* newkey;
    const char* args;
    // The number ParseCert reports for the signature algorithm. 0 means none was recognised, as
    // for the PSS rows with a 20-byte salt or with SHA-1 in MGF1.
    int expected;
  };
  const char* pss = "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:";
  // The three recognised PSS forms use a salt as long as the hash: 32, 48 and 64 bytes. These
  // strings are named variables because the table keeps only their c_str() pointers, which must
  // stay valid through the loop.
  const std::string pss256 = std::string("-sha256 ") + pss + "32";
  const std::string pss384 = std::string("-sha384 ") + pss + "48";
  const std::string pss512 = std::string("-sha512 ") + pss + "64";
  const std::string pssShortSalt = std::string("-sha256 ") + pss + "20";
  const std::string pssOtherMgf = pss256 + " -sigopt rsa_mgf1_md:sha1";
  const Case cases[] = {
      {"rsa-sha1", "rsa:2048", "-sha1", 3},
      {"rsa-sha256", "rsa:2048", "-sha256", 4},
      {"rsa-sha384", "rsa:2048", "-sha384", 5},
      {"rsa-sha512", "rsa:2048", "-sha512", 6},
      {"pss-sha256", "rsa:2048", pss256.c_str(), 13},
      {"pss-sha384", "rsa:2048", pss384.c_str(), 14},
      {"pss-sha512", "rsa:2048", pss512.c_str(), 15},
      {"pss-sha256-salt20", "rsa:2048", pssShortSalt.c_str(), 0},
      {"pss-sha256-mgf1-sha1", "rsa:2048", pssOtherMgf.c_str(), 0},
      {"ecdsa-p256", "ec -pkeyopt ec_paramgen_curve:P-256", "-sha256", 10},
      {"ecdsa-p384", "ec -pkeyopt ec_paramgen_curve:P-384", "-sha384", 11},
      {"ecdsa-sha512", "ec -pkeyopt ec_paramgen_curve:P-256", "-sha512", 12},
      {"ecdsa-sha1", "ec -pkeyopt ec_paramgen_curve:P-256", "-sha1", 9},
      {"ed25519", "ed25519", "", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row name is also the file name and the common name, so a summary read from the wrong
    // file would show up below.
    CertSummary s = SelfSigned(c.name, c.newkey, std::string("-subj /CN=") + c.name + " " + c.args);
    EXPECT_EQ(s.SignatureAlgorithm, c.expected);
    EXPECT_EQ(s.Subject.CommonName, c.name);
  }
}

TEST_F(OpensslCerts, NamesExtensionsAndSerial) {
  // The "+" puts both organizations into one RDN, which needs -multivalue-rdn on older openssl
  // releases. The slashes start new RDNs, and the repeated CN gives two separate common names.
  CertSummary s = SelfSigned(
      "full", "ec -pkeyopt ec_paramgen_curve:P-256",
      "-utf8 -multivalue-rdn -set_serial 0x0102030405060708090a0b0c0d0e0f1011 "
      "-subj '/C=DE/ST=Bayern/L=M\xc3\xbcnchen/O=Zeta+O=Al/OU=R&D/CN=first/CN=last/"
      "serialNumber=7/emailAddress=a@b.example' "
      "-addext 'subjectAltName=DNS:b.example,email:x@y.example,IP:127.0.0.1,DNS:a.example' "
      "-addext 'keyUsage=critical,digitalSignature,keyEncipherment,decipherOnly'");
  EXPECT_EQ(s.SerialNumber, "342956481330728537355412814650493833233");  // 0x01..11
  EXPECT_EQ(s.Subject.Country, std::vector<std::string>{"DE"});
  EXPECT_EQ(s.Subject.Province, std::vector<std::string>{"Bayern"});
  EXPECT_EQ(s.Subject.Locality, std::vector<std::string>{"M\xc3\xbcnchen"});
  // openssl writes the two-valued RDN in DER SET OF order: the shorter first.
  EXPECT_EQ(s.Subject.Organization, (std::vector<std::string>{"Al", "Zeta"}));
  EXPECT_EQ(s.Subject.OrganizationalUnit, std::vector<std::string>{"R&D"});
  // CommonName holds a single value, and the last one in the certificate wins.
  EXPECT_EQ(s.Subject.CommonName, "last");
  EXPECT_EQ(s.Subject.SerialNumber, "7");
  // An attribute that does not occur is reported as no list at all, not as an empty list.
  EXPECT_EQ(s.Subject.StreetAddress, std::nullopt);
  EXPECT_EQ(s.Subject.PostalCode, std::nullopt);
  ASSERT_TRUE(s.Subject.Names);
  std::vector<std::string> order;
  for (const auto& a : *s.Subject.Names) order.push_back(der::OidToString(a.type) + "=" + a.value);
  // Names keeps what the separate fields drop: the first common name, and the email address, which
  // has no field of its own.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "2.5.4.6=DE", "2.5.4.8=Bayern", "2.5.4.7=M\xc3\xbcnchen", "2.5.4.10=Al",
                       "2.5.4.10=Zeta", "2.5.4.11=R&D", "2.5.4.3=first", "2.5.4.3=last",
                       "2.5.4.5=7", "1.2.840.113549.1.9.1=a@b.example"}));
  // Only the DNS entries are listed, in certificate order; the email and IP entries between them
  // are left out.
  EXPECT_EQ(s.DNSNames, (std::vector<std::string>{"b.example", "a.example"}));
  // Bit n of the extension counts as 1 << n: digitalSignature is bit 0, keyEncipherment bit 2 and
  // decipherOnly bit 8, which gives 261.
  EXPECT_EQ(s.KeyUsage, 1u + 4u + 256u);
  EXPECT_EQ(s.NotAfter - s.NotBefore, 30 * 86400);
}

// T61String (Latin-1 octets kept as they are) and BMPString (UTF-16) values.
TEST_F(OpensslCerts, T61AndBmpStrings) {
  Openssl(
      "req -x509 -config t61.cnf -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout t61.key -out t61.crt -days 1 -multivalue-rdn "
      "-subj '/CN=caf\xc3\xa9/O=\xce\xa9mega+O=Al'");
  // The dump goes to openssl.log and proves that openssl really chose the two string types.
  // Without this check the test could go on to read UTF-8 strings and say nothing about T61 or BMP
  // handling.
  Openssl("asn1parse -in t61.crt");
  std::string dump = Read("openssl.log");
  ASSERT_NE(dump.find("T61STRING"), std::string::npos) << dump;
  ASSERT_NE(dump.find("BMPSTRING"), std::string::npos) << dump;

  auto s = ParseCert(Path("t61.crt"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Subject.CommonName, "caf\xe9");  // one Latin-1 octet, not UTF-8
  // The BMPString value comes back as UTF-8, unlike the T61String one, whose octets are kept.
  EXPECT_EQ(s->Subject.Organization, (std::vector<std::string>{"Al", "\xce\xa9mega"}));
  EXPECT_EQ(s->Issuer.CommonName, "caf\xe9");
}

// A certificate signed by a separate CA with openssl x509 -req.
TEST_F(OpensslCerts, IssuedByAnotherCertificate) {
  // The three commands depend on each other: the CA key and certificate and the leaf's request
  // must exist before x509 -req can sign.
  Openssl(
      "req -x509 -config plain.cnf -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt "
      "-days 10 -subj '/O=Test CA/CN=Test Root' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  Openssl(
      "req -config plain.cnf -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr "
      "-subj '/CN=leaf.example'");
  // The alternative names are handed to the signing command in a file, since x509 -req does not
  // copy extensions from the request by default.
  Write("leaf.ext", "subjectAltName=DNS:leaf.example,DNS:www.leaf.example\n");
  Openssl(
      "x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -set_serial 1234567890123 -days 5 "
      "-sha384 -extfile leaf.ext -out leaf.crt");
  auto ca = ParseCert(Path("ca.crt"));
  auto leaf = ParseCert(Path("leaf.crt"));
  ASSERT_TRUE(ca) << ca.error();
  ASSERT_TRUE(leaf) << leaf.error();
  // keyCertSign is bit 5 and cRLSign bit 6, so 32 + 64 = 96. The leaf has no key usage extension
  // and reports 0.
  EXPECT_EQ(ca->KeyUsage, 96u);
  EXPECT_EQ(leaf->KeyUsage, 0u);
  // 5 is SHA-384 with RSA: the hash comes from the signing command's -sha384, not from the leaf's
  // request.
  EXPECT_EQ(leaf->SignatureAlgorithm, 5);
  EXPECT_EQ(leaf->SerialNumber, "1234567890123");
  EXPECT_EQ(leaf->Issuer.CommonName, "Test Root");
  EXPECT_EQ(leaf->Issuer.Organization, ca->Subject.Organization);
  EXPECT_EQ(leaf->Subject.CommonName, "leaf.example");
  EXPECT_EQ(leaf->DNSNames, (std::vector<std::string>{"leaf.example", "www.leaf.example"}));
}

std::string Base64Pem(const std::string& label, const der::Bytes& bytes) {
  return EncodePEM(label, bytes);
}

der::Bytes PemBytes(const std::string& text) {
  auto b = DecodeFirstPEM(text);
  // EXPECT is used because the function returns a value; after a failure the caller carries on
  // with no bytes.
  EXPECT_TRUE(b);
  return b ? b->bytes : der::Bytes{};
}

// The three failure texts, each exactly as returned.
TEST_F(OpensslCerts, FailureTexts) {
  Openssl(
      "req -x509 -config plain.cnf -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout base.key -out base.crt -days 1 -subj /CN=base");
  der::Bytes der = PemBytes(Read("base.crt"));
  der::Bytes trailing = der;
  trailing.push_back(0x00);
  Write("trailing.crt", Base64Pem("CERTIFICATE", trailing));
  // openssl writes the key as PKCS #8 "PRIVATE KEY"; relabel it.
  Write("key-as-cert.crt", Base64Pem("CERTIFICATE", PemBytes(Read("base.key"))));
  Write("text.crt", "not a certificate\n");
  // The text starts with 0x68, not with the SEQUENCE tag 0x30, so parsing fails at the outermost
  // element.
  Write("not-der.crt", Base64Pem("CERTIFICATE", der::Bytes{'h', 'e', 'l', 'l', 'o'}));
  // The END label differs from the BEGIN label, so this does not count as a PEM block at all.
  Write("broken-end.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERT-----\n");
  // Text before the block is skipped; but the first block is taken whatever
  // its label, so a key block in front of the certificate is what is parsed.
  Write("comment-first.crt", "issued for tests\n" + Read("base.crt"));
  Write("key-first.crt", Read("base.key") + Read("base.crt"));
  // A directory can be opened for reading but not read, which gives the "read" form of the file
  // error, while a missing file gives the "open" form.
  std::filesystem::create_directory(Path("a-directory.crt"));

  struct Case {
    std::string file;
    std::string error;  // "" for success
  };
  // The start of the text tells which stage failed: reading the file, finding a PEM block, or
  // parsing the certificate. The PEM text stands alone, while the other two carry the underlying
  // error.
  const Case cases[] = {
      {"base.crt", ""},
      {"comment-first.crt", ""},
      {"key-first.crt", "Ошибка парсинга сертификата:x509: malformed tbs certificate"},
      {"missing.crt",
       "Ошибка чтения файла:open " + Path("missing.crt") + ": no such file or directory"},
      {"a-directory.crt",
       "Ошибка чтения файла:read " + Path("a-directory.crt") + ": is a directory"},
      {"text.crt", "Не удалось декодировать PEM блок"},
      {"broken-end.crt", "Не удалось декодировать PEM блок"},
      {"trailing.crt", "Ошибка парсинга сертификата:x509: trailing data after the certificate"},
      {"not-der.crt", "Ошибка парсинга сертификата:x509: malformed certificate"},
      {"key-as-cert.crt", "Ошибка парсинга сертификата:x509: malformed tbs certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = ParseCert(Path(c.file));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
}

// Every failure is one logger line on standard error with the same text.
TEST_F(OpensslCerts, FailureIsLogged) {
  // Capturing has to begin before the call, because the line is written while ParseCert runs.
  testing::internal::CaptureStderr();
  auto s = ParseCert(Path("does-not-exist.crt"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s);
  // "YYYY/MM/DD HH:MM:SS " then the text and a line feed.
  ASSERT_EQ(err.size(), 20 + s.error().size() + 1) << err;
  EXPECT_EQ(err.substr(20), s.error() + "\n");
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[19], ' ');
}

}  // namespace
}  // namespace vantro::crt
