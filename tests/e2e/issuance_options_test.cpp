// Issuance options and refusals against the real binary, judged by openssl and
// curl: IP-address names, ECDSA and RSA-4096 keys, validity in days, random
// serials, name constraints on the root, and the requests refused up front.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr const char* kPassword = "opt-root-pw";

Response MakeRoot(const Server& s, const std::string& extra = "") {
  return Post(s, "/api/certs/root",
              std::string(R"({"CommonName":"Options Root","ValidityYears":5,"KeyPassword":")") +
                  kPassword + "\"" + extra + "}");
}

Response Create(const Server& s, const std::string& dnsJson, const std::string& extra = "") {
  return Post(s, "/api/certs/create",
              R"({"commonname":"svc","dns":)" + dnsJson + R"(,"password":")" + kPassword + "\"" +
                  extra + "}");
}

std::string Path(const Server& s, const std::string& name, const std::string& ext) {
  return s.store() + "/" + name + "/" + name + ext;
}

// Exit status of a shell command, its output in *out.
int ShellAll(const std::string& command, std::string* out) { return Shell(command + " 2>&1", out); }

class IssuanceOptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server();
    Response r = MakeRoot(*server_);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string Root() { return server_->store() + "/root/root.crt"; }
  static Server* server_;
};
Server* IssuanceOptions::server_ = nullptr;

TEST_F(IssuanceOptions, IPLiteralsBecomeIPAddressNames) {
  const Server& s = *server_;
  Response r = Create(s, R"(["192.168.1.10","host.lan","2001:db8::1"])");
  ASSERT_EQ(r.status, 200) << r.body;
  // The first entry still names the directory, address or not.
  const std::string crt = Path(s, "192.168.1.10", ".crt");
  EXPECT_EQ(OpenSSL("x509 -in " + crt + " -noout -ext subjectAltName"),
            "X509v3 Subject Alternative Name: \n"
            "    DNS:host.lan, IP Address:192.168.1.10, IP Address:2001:DB8:0:0:0:0:0:1\n");
  const std::string verify = "verify -CAfile " + Root() + " ";
  EXPECT_EQ(OpenSSL(verify + "-verify_ip 192.168.1.10 " + crt), crt + ": OK\n");
  EXPECT_EQ(OpenSSL(verify + "-verify_ip 2001:db8::1 " + crt), crt + ": OK\n");
  EXPECT_EQ(OpenSSL(verify + "-verify_hostname host.lan " + crt), crt + ": OK\n");
  std::string out;
  EXPECT_NE(ShellAll("openssl " + verify + "-verify_ip 192.168.1.11 " + crt, &out), 0) << out;
  EXPECT_NE(out.find("IP address mismatch"), std::string::npos) << out;
  // An address is not a DNS name: a host name check against it fails.
  EXPECT_NE(ShellAll("openssl " + verify + "-verify_hostname 192.168.1.10 " + crt, &out), 0) << out;

  // The listing: a ninth member only where there are addresses.
  Response list = Fetch(s.base() + "/api/certs");
  ASSERT_EQ(list.status, 200);
  WriteFile(s.dir() + "/list.json", list.body);
  std::string summary;
  ASSERT_EQ(
      Shell(
          "python3 -c 'import json,sys\n"
          "for e in json.load(open(sys.argv[1])):\n"
          "  print(e[\"domain\"], list(e[\"certinfo\"]), e[\"certinfo\"].get(\"IPAddresses\"))' " +
              s.dir() + "/list.json | sort",
          &summary),
      0)
      << summary;
  EXPECT_NE(summary.find("192.168.1.10 ['DNSNames', 'IPAddresses', 'Issuer', 'KeyUsage', "
                         "'NotAfter', 'NotBefore', 'SerialNumber', 'SignatureAlgorithm', "
                         "'Subject'] ['192.168.1.10', '2001:db8::1']"),
            std::string::npos)
      << summary;
}

TEST_F(IssuanceOptions, EcdsaKeyServesTlsThatCurlTrusts) {
  const Server& s = *server_;
  Response r =
      Create(s, R"(["ec.example","127.0.0.1"])", R"(,"keytype":"ecdsa-p256","validitydays":30)");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string crt = Path(s, "ec.example", ".crt"), key = Path(s, "ec.example", ".key");

  // SEC 1 key that openssl accepts and that matches the certificate.
  EXPECT_TRUE(ReadFile(key).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(OpenSSL("ec -in " + key + " -check -noout"), "read EC key\nEC Key valid.\n");
  EXPECT_EQ(OpenSSL("pkey -in " + key + " -pubout"),
            OpenSSL("x509 -in " + crt + " -noout -pubkey"));
  const std::string text = OpenSSL("x509 -in " + crt + " -noout -text");
  EXPECT_NE(text.find("Public Key Algorithm: id-ecPublicKey"), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
  // RFC 8813: an ECDSA key signs; it never enciphers.
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  const time_t notBefore = ParseOpenSSLTime(OpenSSL("x509 -in " + crt + " -noout -startdate"));
  const time_t notAfter = ParseOpenSSLTime(OpenSSL("x509 -in " + crt + " -noout -enddate"));
  EXPECT_EQ(notAfter - notBefore, 30 * 86400);
  EXPECT_EQ(OpenSSL("verify -purpose sslserver -CAfile " + Root() + " " + crt), crt + ": OK\n");

  // A TLS server on that key and certificate, trusted by curl through the root alone.
  const int port = FreePort();
  std::string out;
  const std::string script =
      "openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(port) + " -cert " + crt +
      " -key " + key +
      " >/dev/null 2>&1 & pid=$!; "
      "curl -sS --retry 20 --retry-connrefused --retry-delay 1 --max-time 20 --cacert " +
      Root() + " --resolve ec.example:" + std::to_string(port) +
      ":127.0.0.1 -o /dev/null "
      "-w '%{http_code}' https://ec.example:" +
      std::to_string(port) +
      "/; status=$?; "
      "kill $pid; wait $pid 2>/dev/null; exit $status";
  EXPECT_EQ(ShellAll(script, &out), 0) << out;
  EXPECT_EQ(out, "200");

  // The zip bundle and the listing carry the EC key as it is stored.
  Response zip = Fetch(s.base() + "/api/certs/download/?domain=ec.example");
  ASSERT_EQ(zip.status, 200);
  WriteFile(s.dir() + "/ec.zip", zip.body);
  std::string unpacked;
  ASSERT_EQ(Shell("unzip -p " + s.dir() + "/ec.zip ec.example.key", &unpacked), 0);
  EXPECT_EQ(unpacked, ReadFile(key));
  Response list = Fetch(s.base() + "/api/certs");
  EXPECT_NE(list.body.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  // PKCS #12 and the full chain take the EC key as well.
  Response p12 = Post(s, "/api/certs/pkcs12", R"({"domain":"ec.example","password":"p12-pw"})");
  ASSERT_EQ(p12.status, 200) << p12.body;
  WriteFile(s.dir() + "/ec.p12", p12.body);
  std::string keyFromP12;
  ASSERT_EQ(Shell("openssl pkcs12 -in " + s.dir() + "/ec.p12 -passin pass:p12-pw -nocerts -nodes "
                  "| openssl pkey -pubout",
                  &keyFromP12),
            0)
      << keyFromP12;
  EXPECT_EQ(keyFromP12, OpenSSL("x509 -in " + crt + " -noout -pubkey"));
  Response chain = Fetch(s.base() + "/api/certs/fullchain/?domain=ec.example");
  ASSERT_EQ(chain.status, 200);
  WriteFile(s.dir() + "/ec-chain.pem", chain.body);
  EXPECT_EQ(OpenSSL("verify -CAfile " + Root() + " " + s.dir() + "/ec-chain.pem"),
            s.dir() + "/ec-chain.pem: OK\n");
}

TEST_F(IssuanceOptions, Rsa4096KeyAndSerialsThatDiffer) {
  const Server& s = *server_;
  ASSERT_EQ(Create(s, R"(["big.example"])", R"(,"keytype":"rsa4096")").status, 200);
  ASSERT_EQ(Create(s, R"(["twin.example"])").status, 200);
  const std::string key = Path(s, "big.example", ".key");
  EXPECT_NE(OpenSSL("rsa -in " + key + " -noout -text").find("Private-Key: (4096 bit"),
            std::string::npos);
  EXPECT_NE(OpenSSL("x509 -in " + Path(s, "big.example", ".crt") + " -noout -ext keyUsage")
                .find("Digital Signature, Key Encipherment"),
            std::string::npos);
  // Two issuances within a second or two: distinct serials of up to 128 bits.
  std::set<std::string> serials;
  for (const char* name : {"big.example", "twin.example"}) {
    std::string serial = OpenSSL("x509 -in " + Path(s, name, ".crt") + " -noout -serial");
    ASSERT_TRUE(serial.starts_with("serial=")) << serial;
    EXPECT_LE(serial.size(), 7u + 32u + 1u) << serial;
    serials.insert(serial);
  }
  EXPECT_EQ(serials.size(), 2u);
}

// Names the certificate encoder refuses keep their answer and output line; they
// are only found before the root key is read and before any key is made.
TEST_F(IssuanceOptions, EncoderRefusalComesFirstWithItsOwnAnswer) {
  const Server& s = *server_;
  const size_t printed = s.Stdout().size();
  Response r = Create(s, R"(["a b","b\u00fccher.example"])");
  const std::string text =
      "x509: \"b\xc3\xbc"
      "cher.example\" cannot be encoded as an IA5String";
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, text + "\n");
  const std::string out = s.Stdout().substr(printed);
  EXPECT_EQ(out, "error creating server certificate: " + text + "\n");
  EXPECT_FALSE(Exists(s.store() + "/a b"));
}

TEST_F(IssuanceOptions, RootIsNeitherDeletedNorReplaced) {
  const Server& s = *server_;
  const std::string before = ReadFile(Root());
  Response r = Post(s, "/api/certs/delete", R"({"domain":"root"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "the root CA cannot be deleted here; to start over, stop the server and remove the "
            "directory \"root\" in the store\n");
  EXPECT_EQ(ReadFile(Root()), before);
  EXPECT_TRUE(Exists(s.store() + "/root/root.key"));
}

// ---- Root requests refused before the key is generated ---------------------------

TEST(RootRequest, RefusedBeforeAnyKeyIsMade) {
  Server s;
  struct Case {
    const char* name;
    std::string extra;
    std::string answer;
  } cases[] = {
      {"negative years", R"(,"ValidityYears":-5)", "ValidityYears must not be negative\n"},
      {"domain that is no host name", R"(,"PermittedDNSDomains":["home.example","a b"])",
       "invalid permitted DNS domain \"a b\": not a host name\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The later key overrides ValidityYears: 5 above.
    Response r = MakeRoot(s, c.extra);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_FALSE(Exists(s.store() + "/root"));
  }
  // Zero stays what it was: a root valid for no time at all.
  ASSERT_EQ(MakeRoot(s, R"(,"ValidityYears":0,"PermittedDNSDomains":[])").status, 200);
  const std::string root = s.store() + "/root/root.crt";
  EXPECT_EQ(OpenSSL("x509 -in " + root + " -noout -ext nameConstraints"),
            "No extensions in certificate\n");
}

// ---- Name constraints ---------------------------------------------------------------

class NameConstraints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server();
    Response r = MakeRoot(*server_, R"(,"PermittedDNSDomains":["home.example","lab.test"])");
    ASSERT_EQ(r.status, 200) << r.body;
    // The root key in the clear, for certificates made by hand with openssl.
    const std::string dir = server_->dir();
    OpenSSL("pkey -in " + server_->store() + "/root/root.key -passin pass:" + kPassword + " -out " +
            dir + "/root-plain.key");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string Root() { return server_->store() + "/root/root.crt"; }

  // A certificate with the given subjectAltName made by openssl under the root.
  static std::string HandMade(const std::string& name, const std::string& san) {
    const std::string base = server_->dir() + "/" + name;
    OpenSSL("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base +
            ".key -subj /CN=" + name + " -out " + base + ".csr");
    WriteFile(base + ".ext", "subjectAltName=" + san + "\n");
    OpenSSL("x509 -req -in " + base + ".csr -CA " + Root() + " -CAkey " + server_->dir() +
            "/root-plain.key -set_serial 7 -days 30 -extfile " + base + ".ext -out " + base +
            ".crt");
    return base + ".crt";
  }
  static Server* server_;
};
Server* NameConstraints::server_ = nullptr;

TEST_F(NameConstraints, RootCarriesCriticalPermittedSubtrees) {
  EXPECT_EQ(OpenSSL("x509 -in " + Root() + " -noout -ext nameConstraints"),
            "X509v3 Name Constraints: critical\n"
            "    Permitted:\n"
            "      DNS:home.example\n"
            "      DNS:lab.test\n"
            "      IP:10.0.0.0/255.0.0.0\n"
            "      IP:172.16.0.0/255.240.0.0\n"
            "      IP:192.168.0.0/255.255.0.0\n"
            "      IP:127.0.0.0/255.0.0.0\n"
            "      IP:169.254.0.0/255.255.0.0\n"
            "      IP:FC00:0:0:0:0:0:0:0/FE00:0:0:0:0:0:0:0\n"
            "      IP:FE80:0:0:0:0:0:0:0/FFC0:0:0:0:0:0:0:0\n"
            "      IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF\n");
}

TEST_F(NameConstraints, OpenSSLEnforcesThemOnCertificatesMadeByHand) {
  std::string out;
  const std::string inside = HandMade("inside", "DNS:nas.home.example,IP:192.168.1.2");
  EXPECT_EQ(OpenSSL("verify -CAfile " + Root() + " " + inside), inside + ": OK\n");
  for (const char* san : {"DNS:www.example.com", "DNS:home.example.evil", "IP:8.8.8.8"}) {
    SCOPED_TRACE(san);
    const std::string outside = HandMade("outside", san);
    EXPECT_NE(ShellAll("openssl verify -CAfile " + Root() + " " + outside, &out), 0) << out;
    EXPECT_NE(out.find("permitted subtree violation"), std::string::npos) << out;
  }
}

TEST_F(NameConstraints, IssuanceRefusesNamesOutsideBeforeMakingAKey) {
  const Server& s = *server_;
  for (const char* dns :
       {R"(["a.home.example","www.example.com"])", R"(["8.8.8.8"])", R"(["nothome.example"])"}) {
    SCOPED_TRACE(dns);
    Response r = Create(s, dns);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("the name \"")) << r.body;
    EXPECT_NE(r.body.find("is outside the names the root CA permits"), std::string::npos);
  }
  EXPECT_FALSE(Exists(s.store() + "/a.home.example"));
  EXPECT_FALSE(Exists(s.store() + "/8.8.8.8"));

  Response ok = Create(s, R"(["nas.home.example","*.lab.test","10.1.2.3","fd00::5"])",
                       R"(,"keytype":"ecdsa-p256")");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string crt = Path(s, "nas.home.example", ".crt");
  EXPECT_EQ(OpenSSL("verify -CAfile " + Root() + " -verify_ip 10.1.2.3 " + crt), crt + ": OK\n");
}

// ---- TLS files inside the store ------------------------------------------------------

TEST(TlsFilesInStore, ServerRefusesToStart) {
  const std::string store = MakeTempDir();
  Shell("mkdir -p " + store +
        "/host && openssl req -x509 -newkey ec -pkeyopt "
        "ec_paramgen_curve:P-256 -nodes -subj /CN=host -keyout " +
        store + "/host/host.key -out " + store + "/host/host.crt 2>/dev/null");
  Server s(
      {.tls = true,
       .createStore = false,
       .storeSetting = store,
       .env = {{"KEY_FILE", store + "/host/host.key"}, {"CERT_FILE", store + "/host/host.crt"}},
       .waitReady = false});
  EXPECT_EQ(s.WaitExit(), 1);
  EXPECT_NE((s.Stdout() + s.Stderr()).find("lies inside the certificate store (CERTS_PATH)"),
            std::string::npos)
      << s.Stdout() << s.Stderr();
  Shell("rm -rf " + store);
}

}  // namespace
}  // namespace vantro::test
