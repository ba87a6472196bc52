// Signing certificate requests the holder made with its own key: requests
// from openssl and Python's cryptography, judged by openssl; refusals that
// leave the store as it was; and an entry without a key through every route
// that handles certificates.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// Tests that submit externally made certificate requests to the signing route and inspect what the
// server stores and answers. MakeCsr runs a command in a work directory and returns the PEM, Sign
// wraps it in JSON and posts it, and the tests then read the issued certificate from the store.
// One server with one root serves the whole suite through a static pointer, so entries pile up
// from test to test and each test uses names of its own. Where nothing may change, a snapshot of
// the store is taken first and compared afterwards.
constexpr const char* kPassword = "sign-pw";

// GoogleTest makes a new fixture object for each test, so whatever has to outlive one test is
// static here.
class CsrSign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Assigned before the root is requested, so that TearDownTestSuite can free the server even if
    // the assertion below fails.
    server_ = new Server();
    Response root =
        Post(*server_, "/api/certs/root",
             std::string(R"({"CommonName":"Sign Root","ValidityYears":2,"KeyPassword":")") +
                 kPassword + R"("})");
    ASSERT_EQ(root.status, 200) << root.body;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, since the pointer is null outside
  // that span.
  static const Server& S() { return *server_; }
  static std::string Root() { return S().store() + "/root/root.crt"; }

  // A request made by a shell command that writes WORK/NAME.csr (and its key).
  static std::string MakeCsr(const std::string& name, const std::string& command) {
    const std::string work = S().dir() + "/" + name;
    std::string out;
    EXPECT_EQ(Shell("mkdir -p '" + work + "' && cd '" + work + "' && " + command, &out), 0) << out;
    return ReadFile(work + "/req.csr");
  }

  // extra goes between two members, so it must be empty or start with a comma, as in
  // `,"profile":"client"`. The root's correct password is always sent, so a test of a wrong one
  // has to post its own body.
  static Response Sign(const std::string& csrPem, const std::string& extra = "") {
    std::string body =
        R"({"csr":)" + JsonText(csrPem) + extra + R"(,"password":")" + kPassword + R"("})";
    return Post(S(), "/api/certs/sign", body);
  }

  // The PEM as a JSON string (newlines escaped).
  static std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  static Server* server_;
};
// A static data member that is not inline needs this one definition outside the class.
Server* CsrSign::server_ = nullptr;

TEST_F(CsrSign, RequestsFromOpensslAndCryptographyAreSignedWithTheirOwnKey) {
  struct Case {
    const char* name;
    std::string command;  // writes req.csr and key.pem in its directory
    std::string extra;    // more members of the body
    // Expected entry name. The first request has the common name nas but the DNS name
    // nas.home.arpa, and the latter names the entry; the second has no DNS name, so its common
    // name is used. The client case is filed under its common name, alice.
    std::string domain;
    std::string sanText;  // what openssl prints for subjectAltName
    std::string purpose;  // openssl verify -purpose
  };
  const Case cases[] = {
      {"rsa with dns and ip names",
       "openssl req -new -newkey rsa:2048 -nodes -keyout key.pem -out req.csr -subj /CN=nas "
       "-addext 'subjectAltName=DNS:nas.home.arpa,IP:192.168.1.20,email:x@y.example' 2>/dev/null",
       "", "nas.home.arpa", "DNS:nas.home.arpa, IP Address:192.168.1.20", "sslserver"},
      {"ec p-256 with only a common name",
       "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem "
       "-out req.csr -subj /CN=printer.home.arpa 2>/dev/null",
       "", "printer.home.arpa", "DNS:printer.home.arpa", "sslserver"},
      // The request asks to be a CA, to sign code and to be critical: all
      // ignored, the profile decides.
      {"ec p-384 asking for extensions that are ignored",
       "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout key.pem "
       "-out req.csr -subj /CN=idrac.home.arpa -addext 'basicConstraints=critical,CA:TRUE' "
       "-addext 'keyUsage=critical,keyCertSign,cRLSign' -addext 'extendedKeyUsage=codeSigning' "
       "-addext 'subjectAltName=DNS:idrac.home.arpa' 2>/dev/null",
       R"(,"profile":"server+client","validitydays":30)", "idrac.home.arpa", "DNS:idrac.home.arpa",
       "sslclient"},
      {"python cryptography, client profile with an e-mail name",
       "python3 -c \"\n"
       "from cryptography import x509\n"
       "from cryptography.x509.oid import NameOID\n"
       "from cryptography.hazmat.primitives import hashes, serialization\n"
       "from cryptography.hazmat.primitives.asymmetric import ec\n"
       "k = ec.generate_private_key(ec.SECP256R1())\n"
       "b = x509.CertificateSigningRequestBuilder().subject_name(x509.Name("
       "[x509.NameAttribute(NameOID.COMMON_NAME, 'alice')]))\n"
       "b = b.add_extension(x509.SubjectAlternativeName([x509.RFC822Name('alice@home.example'),"
       " x509.DNSName('ignored.example')]), critical=False)\n"
       "open('req.csr','wb').write(b.sign(k, hashes.SHA256()).public_bytes("
       "serialization.Encoding.PEM))\n"
       "open('key.pem','wb').write(k.private_bytes(serialization.Encoding.PEM, "
       "serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))\n\"",
       R"(,"profile":"client")", "alice", "email:alice@home.example", "sslclient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to match the directory MakeCsr builds from the name on the next line, because key.pem is
    // read from it later.
    const std::string work = S().dir() + "/" + c.domain + "-work";
    const std::string csr = MakeCsr(c.domain + "-work", c.command);
    Response r = Sign(csr, c.extra);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status": "success", "message": "Certificate signed successfully", )"
                      R"("domain": ")" +
                          c.domain + R"("})");
    const std::string crt = S().store() + "/" + c.domain + "/" + c.domain + ".crt";
    // The request holds only a public key, so the server has no private key it could store for
    // this entry.
    EXPECT_FALSE(Exists(S().store() + "/" + c.domain + "/" + c.domain + ".key"));
    // The certificate certifies the requester's key.
    EXPECT_EQ(OpenSSL("x509 -in '" + crt + "' -noout -pubkey"),
              OpenSSL("pkey -in '" + work + "/key.pem' -pubout"));
    const std::string text = OpenSSL("x509 -in '" + crt + "' -noout -text");
    // The newline closes the list of names, so an extra name after the expected ones breaks the
    // match: in the first case that would be an e-mail entry behind the IP address.
    EXPECT_NE(text.find(c.sanText + "\n"), std::string::npos) << text;
    // This and the next check matter most for the P-384 request, which asked for CA:TRUE and
    // keyCertSign; openssl prints the latter as "Certificate Sign".
    EXPECT_EQ(text.find("CA:TRUE"), std::string::npos) << text;
    EXPECT_EQ(text.find("Certificate Sign"), std::string::npos) << text;
    EXPECT_EQ(OpenSSL("verify -purpose " + c.purpose + " -CAfile '" + Root() + "' '" + crt + "'"),
              crt + ": OK\n");
  }
}

TEST_F(CsrSign, RefusalsChangeNothing) {
  // A valid request with two uses: it is the source of the forged copy, and it is sent intact
  // where only another member of the body is wrong. It must never be signed here, or the
  // comparisons with the snapshot would fail.
  const std::string good =
      MakeCsr("refusals",
              "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
              "-keyout key.pem -out req.csr -subj /CN=refused.home.arpa 2>/dev/null");
  // The same request with one bit of its signature flipped.
  std::string forged;
  {
    const std::string work = S().dir() + "/refusals";
    std::string out;
    // The signature is the last field of a PKCS #10 request, so the fifth byte from the end lies
    // inside it. Flipping its lowest bit changes a value but no length, so the DER still parses
    // and the refusal has to come from the signature check.
    ASSERT_EQ(Shell("cd '" + work +
                        "' && openssl req -in req.csr -outform DER -out req.der && "
                        "python3 -c \"import sys; d=bytearray(open('req.der','rb').read()); "
                        "d[-5]^=1; open('forged.der','wb').write(d)\" && "
                        "openssl base64 -in forged.der > forged.b64",
                    &out),
              0)
        << out;
    // openssl base64 ends its output with a newline, so the closing marker starts on a line of its
    // own, as PEM requires.
    forged = "-----BEGIN CERTIFICATE REQUEST-----\n" + ReadFile(work + "/forged.b64") +
             "-----END CERTIFICATE REQUEST-----\n";
  }
  const std::string rsa1024 =
      MakeCsr("rsa1024",
              "openssl req -new -newkey rsa:1024 -nodes -keyout key.pem -out req.csr "
              "-subj /CN=small.home.arpa 2>/dev/null");
  const std::string ed25519 =
      MakeCsr("ed25519",
              "openssl req -new -newkey ed25519 -nodes -keyout key.pem -out req.csr "
              "-subj /CN=ed.home.arpa 2>/dev/null");
  // openssl puts the name with a space into the request without complaint, so the refusal is left
  // to the server.
  const std::string badName =
      MakeCsr("badname",
              "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
              "-keyout key.pem -out req.csr -subj '/CN=x' "
              "-addext 'subjectAltName=DNS:bad name.example' 2>/dev/null");
  const std::string noNames =
      MakeCsr("nonames",
              "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
              "-keyout key.pem -out req.csr -subj /O=Nobody 2>/dev/null");
  // Taken just before the first refused call, so entries left by an earlier test are part of the
  // baseline.
  const auto before = Snapshot(S().store());

  struct Case {
    const char* name;
    std::string csr;
    std::string extra;
    long status;
    std::string text;
  };
  // Each case spoils one thing and leaves the password right, so the text shows which check
  // answered. The validity of 826 is one above the upper limit of 825.
  const Case cases[] = {
      {"forged signature", forged, "", 400, "the request's signature does not verify\n"},
      {"rsa 1024", rsa1024, "", 400,
       "the request's key type is RSA 1024 bits; accepted are RSA (2048 to 8192 bits), ECDSA "
       "P-256 and P-384\n"},
      {"ed25519", ed25519, "", 400,
       "the request's key type is ED25519; accepted are RSA (2048 to 8192 bits), ECDSA P-256 "
       "and P-384\n"},
      {"not a request",
       "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE "
       "REQUEST-----\n",
       "", 400, "the request is not a PKCS #10 certificate request\n"},
      {"a certificate instead", ReadFile(Root()), "", 400,
       "the request is not a PKCS #10 certificate request\n"},
      {"no csr", "", "", 400, "csr is required\n"},
      {"name the validator refuses", badName, "", 400,
       "invalid DNS name \"bad name.example\": not a host name or IP address\n"},
      {"no name at all", noNames, "", 400,
       "the request names no DNS name or IP address, nor a common name\n"},
      {"email profile without an address", good, R"(,"profile":"email")", 400,
       "the request names no e-mail address for the email profile\n"},
      {"unknown profile", good, R"(,"profile":"admin")", 400,
       "unknown profile \"admin\": use server, client, server+client, email or codesign\n"},
      {"validity out of range", good, R"(,"validitydays":826)", 400,
       "validitydays must be between 1 and 825\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Sign(c.csr, c.extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  // A wrong root password: refused like creation, after the request was read.
  Response wrong =
      Post(S(), "/api/certs/sign", R"({"csr":)" + JsonText(good) + R"(,"password":"not-it"})");
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  EXPECT_EQ(Changes(before, Snapshot(S().store())), "");

  // The dry run shows the names and signs nothing.
  Response dry = Post(S(), "/api/certs/sign", R"({"csr":)" + JsonText(good) + R"(,"dryrun":true})");
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.body, R"({"domain":"refused.home.arpa","profile":"server","commonname":)"
                      R"("refused.home.arpa","names":["refused.home.arpa"],"email":[]})");
  // The first snapshot still serves, as the check above found the store unchanged.
  EXPECT_EQ(Changes(before, Snapshot(S().store())), "");
}

// The order matters: routes that only read come first, then the refusals under a snapshot, then
// revocation, and deletion last because it removes the files the other steps use.
TEST_F(CsrSign, AnEntryWithoutKeyThroughEveryRoute) {
  const std::string csr =
      MakeCsr("keyless",
              "openssl req -new -newkey rsa:2048 -nodes -keyout key.pem -out req.csr "
              "-subj /CN=keyless.home.arpa 2>/dev/null");
  ASSERT_EQ(Sign(csr).status, 200);
  const std::string name = "keyless.home.arpa";
  // One text shared by renewal, PKCS #12 and the Apple profile, the three routes that cannot work
  // without the private key.
  const std::string noKey = "no private key is stored for " + name + "; sign a new request\n";

  Response list = Fetch(S().base() + "/api/certs");
  EXPECT_NE(list.body.find(R"("domain":"keyless.home.arpa","href":"https://keyless.home.arpa",)"),
            std::string::npos);
  EXPECT_NE(list.body.find(R"("key":""})"), std::string::npos);

  // The zip holds the certificate alone.
  Response zip = Fetch(S().base() + "/api/certs/download/?domain=" + name);
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(zip.Header("Content-Disposition"), "attachment; filename=\"" + name + "-cert.zip\"");
  WriteFile(S().dir() + "/keyless.zip", zip.body);
  std::string listing;
  // -Z1 prints one bare name per line, so comparing the whole output proves that the archive has
  // no second file.
  ASSERT_EQ(Shell("unzip -Z1 '" + S().dir() + "/keyless.zip'", &listing), 0);
  EXPECT_EQ(listing, name + ".crt\n");

  Response chain = Fetch(S().base() + "/api/certs/fullchain/?domain=" + name);
  EXPECT_EQ(chain.status, 200);
  // The order is part of the check: the entry's certificate first, then the root, joined with
  // nothing in between.
  EXPECT_EQ(chain.body,
            ReadFile(S().store() + "/" + name + "/" + name + ".crt") + ReadFile(Root()));

  const auto before = Snapshot(S().store());
  // The password is the right one, so the 409 is due to the missing key and not to a refused
  // login.
  Response renew = Post(S(), "/api/certs/renew",
                        R"({"domain":")" + name + R"(","password":")" + kPassword + R"("})");
  EXPECT_EQ(renew.status, 409);
  EXPECT_EQ(renew.body, noKey);
  Response p12 = Post(S(), "/api/certs/pkcs12", R"({"domain":")" + name + R"(","password":"x"})");
  EXPECT_EQ(p12.status, 409);
  EXPECT_EQ(p12.body, noKey);
  Response profile = Fetch(S().base() + "/api/certs/mobileconfig/?domain=" + name + "&password=x");
  EXPECT_EQ(profile.status, 409);
  EXPECT_EQ(profile.body, noKey);
  EXPECT_EQ(Changes(before, Snapshot(S().store())), "");

  // Revocation goes through with just the name and the root's password, so an entry without a key
  // can still be withdrawn.
  Response revoke = Post(S(), "/api/certs/revoke",
                         R"({"domain":")" + name + R"(","password":")" + kPassword + R"("})");
  EXPECT_EQ(revoke.status, 200) << revoke.body;
  std::string crl;
  ASSERT_EQ(
      Shell("curl -s " + S().base() + "/crl.der | openssl crl -inform DER -noout -text", &crl), 0);
  // Read from the store after the revocation, which leaves the certificate file in place; it has
  // to happen before the delete below.
  const std::string serial =
      OpenSSL("x509 -in '" + S().store() + "/" + name + "/" + name + ".crt' -noout -serial");
  // openssl prints serial=HEX. Adding 3 to the position of '=' skips the sign and the first two
  // digits, and the next eight are searched for: serial=0A1B2C3D4E5F has '=' at 6, so the text
  // starts at 9 and is 1B2C3D4E.
  EXPECT_NE(crl.find(serial.substr(serial.find('=') + 3, 8)), std::string::npos) << crl;

  // Only the name is sent: deleting takes no password, and the whole directory is expected to be
  // gone afterwards.
  Response del = Post(S(), "/api/certs/delete", R"({"domain":")" + name + R"("})");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(Exists(S().store() + "/" + name));
}

}  // namespace
}  // namespace vantro::test
