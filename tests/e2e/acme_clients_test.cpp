// Real ACME clients against the real server over HTTPS: certbot (standalone
// http-01), lego (http-01 with ECDSA and RSA keys, tls-alpn-01, dns-01 for a
// wildcard) and dehydrated (http-01 through its hook), each also renewing and
// revoking.
// Each obtained chain must verify with openssl against the root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "tests/e2e/acme_util.h"

namespace vantro::test {
namespace {

void ExpectChainVerifies(const AcmeSetup& s, const std::string& leaf) {
  std::string out;
  int rc = Shell("openssl verify -CAfile '" + s.RootCert() + "' -untrusted '" + s.Intermediate() +
                     "' '" + leaf + "'",
                 &out);
  EXPECT_EQ(rc, 0) << out;
}

// The serial as openssl prints it ("serial=0A1B…" → "0A1B…").
std::string SerialOf(const std::string& leaf) {
  std::string serial = OpenSSL("x509 -in '" + leaf + "' -noout -serial");
  serial = serial.substr(serial.find('=') + 1);
  return serial.substr(0, serial.find('\n'));
}

// Whether the intermediate's published CRL lists the certificate, judged by
// openssl verify with CRL checking (the list is signed by the intermediate).
bool ListedInAcmeCrl(const AcmeSetup& s, const std::string& leaf, const std::string& dir) {
  Response crl = Fetch(s.Url("crl.der"));
  EXPECT_EQ(crl.status, 200);
  WriteFile(dir + "/acme-crl.der", crl.body);
  OpenSSL("crl -inform DER -in '" + dir + "/acme-crl.der' -out '" + dir + "/acme-crl.pem'");
  std::string out;
  int rc = Shell("openssl verify -crl_check -CAfile '" + s.RootCert() + "' -untrusted '" +
                     s.Intermediate() + "' -CRLfile '" + dir + "/acme-crl.pem' '" + leaf + "'",
                 &out);
  if (rc == 0) return false;
  EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
  return true;
}

TEST(AcmeClients, CertbotObtainsRenewsAndRevokesWithHttp01) {
  AcmeSetup s = StartAcme();
  const std::string dir = MakeTempDir();
  const std::string common = "REQUESTS_CA_BUNDLE='" + s.TlsCert() +
                             "' timeout 120 certbot --non-interactive " + "--config-dir '" + dir +
                             "/c' --work-dir '" + dir + "/w' --logs-dir '" + dir + "/l' --server " +
                             s.Directory() + " ";
  std::string out;
  int rc = Shell(
      common + "certonly --standalone --http-01-port " + std::to_string(s.http01Port) +
          " --agree-tos --register-unsafely-without-email -d www.example.test -d nas.home.arpa",
      &out);
  ASSERT_EQ(rc, 0) << out;
  const std::string live = dir + "/c/live/www.example.test/";
  ExpectChainVerifies(s, live + "cert.pem");
  // The chain served is leaf then intermediate, never the root.
  EXPECT_EQ(OpenSSL("x509 -in '" + live + "chain.pem' -noout -fingerprint -sha256"),
            OpenSSL("x509 -in '" + s.Intermediate() + "' -noout -fingerprint -sha256"));
  std::string text = OpenSSL("x509 -in '" + live + "cert.pem' -noout -ext subjectAltName");
  EXPECT_NE(text.find("DNS:www.example.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:nas.home.arpa"), std::string::npos) << text;
  const std::string firstSerial = OpenSSL("x509 -in '" + live + "cert.pem' -noout -serial");

  rc = Shell(common +
                 "renew --force-renewal --no-random-sleep-on-renew --standalone --http-01-port " +
                 std::to_string(s.http01Port),
             &out);
  ASSERT_EQ(rc, 0) << out;
  ExpectChainVerifies(s, live + "cert.pem");
  EXPECT_NE(OpenSSL("x509 -in '" + live + "cert.pem' -noout -serial"), firstSerial);

  // Revocation by the account: the intermediate's CRL, named in the
  // certificate, then lists it; a second revocation is refused.
  std::string dp = OpenSSL("x509 -in '" + live + "cert.pem' -noout -ext crlDistributionPoints");
  EXPECT_NE(dp.find("URI:" + s.Url("crl.der")), std::string::npos) << dp;
  const std::string revoke =
      common + "revoke --no-delete-after-revoke --reason keycompromise --cert-path '" + live +
      "cert.pem'";
  rc = Shell(revoke, &out);
  ASSERT_EQ(rc, 0) << out;
  rc = Shell(revoke, &out);
  EXPECT_NE(rc, 0);
  // This certbot reports every ACME error as a Python AttributeError on the
  // terminal; the problem document itself is in its log.
  std::string log = ReadFile(dir + "/l/letsencrypt.log");
  EXPECT_NE(log.find("urn:ietf:params:acme:error:alreadyRevoked"), std::string::npos) << out;
  // The administrator sees both certificates and revokes the first one too.
  std::string firstHex = firstSerial.substr(firstSerial.find('=') + 1);
  firstHex.erase(firstHex.find_last_not_of('\n') + 1);
  for (char& ch : firstHex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Response listed = Fetch(s.server->base() + "/api/acme/certs");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(JsonField(listed.body, ".__len__()"), "2") << listed.body;
  EXPECT_EQ(JsonField(listed.body, "[0]['revoked']"), "true") << listed.body;  // newest first
  EXPECT_EQ(JsonField(listed.body, "[1]['serial']"), firstHex) << listed.body;
  EXPECT_EQ(JsonField(listed.body, "[1]['names']"), R"(["nas.home.arpa", "www.example.test"])");
  auto adminRevoke = [&](const std::string& serial) {
    return Fetch(s.server->base() + "/api/acme/certs",
                 {.method = "POST", .body = R"({"serial":")" + serial + "\"}", .sendBody = true});
  };
  EXPECT_EQ(adminRevoke(firstHex).status, 200);
  EXPECT_EQ(adminRevoke(firstHex).status, 409);
  EXPECT_EQ(adminRevoke("00ff").status, 404);
  EXPECT_EQ(JsonField(Fetch(s.server->base() + "/api/acme/certs").body, "[1]['revoked']"), "true");
  // Both administrator actions are in the audit log, the serial in decimal.
  std::string firstDecimal;
  Shell("python3 -c 'print(int(\"" + firstHex + "\", 16), end=\"\")'", &firstDecimal);
  std::string audit;
  Shell(
      "python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n e=json.loads(l); "
      "print(e[\"action\"], "
      "e[\"result\"], e[\"status\"], e[\"name\"], e[\"serial\"])' '" +
          s.server->store() + "/root/audit.log'",
      &audit);
  EXPECT_NE(audit.find("acme.enable success 200 example.test home.arpa"), std::string::npos)
      << audit;
  EXPECT_NE(audit.find("acme.revoke success 200  " + firstDecimal + "\n"), std::string::npos)
      << audit;
  EXPECT_NE(audit.find("acme.revoke failure 409  " + firstDecimal + "\n"), std::string::npos)
      << audit;

  Response crl = Fetch(s.Url("crl.der"));
  ASSERT_EQ(crl.status, 200);
  EXPECT_EQ(crl.Header("Content-Type"), "application/pkix-crl");
  WriteFile(dir + "/crl.der", crl.body);
  OpenSSL("crl -inform DER -in '" + dir + "/crl.der' -out '" + dir + "/crl.pem'");
  std::string crlText = OpenSSL("crl -in '" + dir + "/crl.pem' -noout -text");
  EXPECT_NE(crlText.find("Key Compromise"), std::string::npos) << crlText;
  std::string upperFirst = firstHex;
  for (char& ch : upperFirst) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(crlText.find("Serial Number: " + upperFirst), std::string::npos) << crlText;
  EXPECT_EQ(Shell("openssl crl -in '" + dir + "/crl.pem' -noout -CAfile '" + s.Intermediate() + "'",
                  &out),
            0)
      << out;  // signature by the intermediate
  rc = Shell("openssl verify -crl_check -CAfile '" + s.RootCert() + "' -untrusted '" +
                 s.Intermediate() + "' -CRLfile '" + dir + "/crl.pem' '" + live + "cert.pem'",
             &out);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
  Shell("rm -rf '" + dir + "'");
}

TEST(AcmeClients, LegoObtainsWithEcdsaAndRsaKeys) {
  AcmeSetup s = StartAcme("ACME_CERT_DAYS=30\n");
  for (const char* keyType : {"ec256", "rsa2048"}) {
    SCOPED_TRACE(keyType);
    const std::string dir = MakeTempDir();
    std::string out;
    int rc =
        Shell("LEGO_CA_CERTIFICATES='" + s.TlsCert() + "' timeout 120 lego --path '" + dir +
                  "' --server " + s.Directory() + " --accept-tos --email admin@example.test" +
                  " --key-type " + keyType + " --domains lego.example.test --http --http.port :" +
                  std::to_string(s.http01Port) + " run",
              &out);
    ASSERT_EQ(rc, 0) << out;
    const std::string leaf = dir + "/certificates/lego.example.test.crt";
    ExpectChainVerifies(s, leaf);
    std::string text = OpenSSL("x509 -in '" + leaf + "' -noout -text");
    EXPECT_NE(text.find(std::string(keyType) == "ec256" ? "id-ecPublicKey" : "rsaEncryption"),
              std::string::npos);
    // ACME_CERT_DAYS: 30 days and the minute of clock slack.
    time_t notBefore = ParseOpenSSLTime(OpenSSL("x509 -in '" + leaf + "' -noout -startdate"));
    time_t notAfter = ParseOpenSSLTime(OpenSSL("x509 -in '" + leaf + "' -noout -enddate"));
    EXPECT_EQ(notAfter - notBefore, 30 * 86400 + 60);

    // The chain as served: a TLS client that trusts only the root accepts it
    // for the name (name constraints of the intermediate included).
    const int port = FreePort();
    std::string pid;
    Shell("(timeout 30 openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
              leaf + "' -key '" + dir + "/certificates/lego.example.test.key' -cert_chain '" + dir +
              "/certificates/lego.example.test.issuer.crt' -naccept 1 -quiet >/dev/null 2>&1 & "
              "echo $!)",
          &pid);
    int rcTls = -1;
    for (int i = 0; i < 50 && rcTls != 0; ++i) {
      rcTls = Shell(
          "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
              " -servername lego.example.test -verify_hostname lego.example.test -CAfile '" +
              s.RootCert() + "' -verify_return_error 2>&1 | grep -q 'Verify return code: 0 (ok)'",
          &out);
      if (rcTls != 0) usleep(50000);
    }
    EXPECT_EQ(rcTls, 0) << out;
    Shell("kill " + pid + " 2>/dev/null");

    // Renewal (a 30-day certificate is due within 45 days), then revocation
    // by the account, which the intermediate's CRL then lists.
    const std::string lego =
        "LEGO_CA_CERTIFICATES='" + s.TlsCert() + "' timeout 120 lego --path '" + dir +
        "' --server " + s.Directory() + " --accept-tos --email admin@example.test --key-type " +
        keyType +
        " --domains lego.example.test --http --http.port :" + std::to_string(s.http01Port);
    const std::string firstSerial = SerialOf(leaf);
    ASSERT_EQ(Shell(lego + " renew --days 45 --no-random-sleep", &out), 0) << out;
    ExpectChainVerifies(s, leaf);
    EXPECT_NE(SerialOf(leaf), firstSerial);
    EXPECT_FALSE(ListedInAcmeCrl(s, leaf, dir));
    ASSERT_EQ(Shell(lego + " revoke --keep --reason 1", &out), 0) << out;
    EXPECT_TRUE(ListedInAcmeCrl(s, leaf, dir));
    Shell("rm -rf '" + dir + "'");
  }
}

TEST(AcmeClients, LegoObtainsWithTlsAlpn01) {
  AcmeSetup s = StartAcme();
  const std::string dir = MakeTempDir();
  std::string out;
  int rc = Shell("LEGO_CA_CERTIFICATES='" + s.TlsCert() + "' timeout 120 lego --path '" + dir +
                     "' --server " + s.Directory() +
                     " --accept-tos --email admin@example.test --domains alpn.home.arpa" +
                     " --tls --tls.port :" + std::to_string(s.tlsAlpnPort) + " run",
                 &out);
  ASSERT_EQ(rc, 0) << out;
  ExpectChainVerifies(s, dir + "/certificates/alpn.home.arpa.crt");
  Shell("rm -rf '" + dir + "'");
}

// External account binding required: lego without a binding is refused, with
// a key the administrator made it registers, and the key binds one account only.
TEST(AcmeClients, LegoRegistersWithExternalAccountBinding) {
  AcmeSetup s = StartAcme("ACME_EAB_REQUIRED=true\n");
  Response made = Fetch(s.server->base() + "/api/acme/eab", {.method = "POST", .sendBody = true});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string kid = JsonField(made.body, "['kid']"),
                    hmac = JsonField(made.body, "['hmacKey']");
  auto lego = [&](const std::string& dir, const std::string& email, const std::string& eab,
                  std::string* out) {
    return Shell("LEGO_CA_CERTIFICATES='" + s.TlsCert() + "' timeout 120 lego --path '" + dir +
                     "' --server " + s.Directory() + " --accept-tos --email " + email + eab +
                     " --domains eab.example.test --http --http.port :" +
                     std::to_string(s.http01Port) + " run",
                 out);
  };
  const std::string dir = MakeTempDir();
  std::string out;
  EXPECT_NE(lego(dir + "/none", "a@example.test", "", &out), 0);
  // lego reads the requirement from the directory's meta; a client that
  // tries anyway is refused with the RFC's problem.
  EXPECT_NE(out.find("requires External Account Binding"), std::string::npos) << out;
  AcmeClient plain(*s.server, "ES256");
  Response refused = plain.NewAccount();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(JsonField(refused.body, "['type']"),
            "urn:ietf:params:acme:error:externalAccountRequired");
  ASSERT_EQ(lego(dir + "/eab", "b@example.test", " --eab --kid " + kid + " --hmac " + hmac, &out),
            0)
      << out;
  ExpectChainVerifies(s, dir + "/eab/certificates/eab.example.test.crt");
  EXPECT_NE(lego(dir + "/again", "c@example.test", " --eab --kid " + kid + " --hmac " + hmac, &out),
            0);
  EXPECT_NE(out.find("used already"), std::string::npos) << out;
  Shell("rm -rf '" + dir + "'");
}

// dehydrated (a shell client on curl and openssl) with http-01 through its
// hook, which puts the key authorization where a small web server serves it.
TEST(AcmeClients, DehydratedObtainsWithHttp01ThroughItsHook) {
  AcmeSetup s = StartAcme();
  const std::string dir = MakeTempDir();
  Shell("mkdir -p '" + dir + "/www/.well-known/acme-challenge' '" + dir + "/wellknown' '" + dir +
        "/base'");
  WriteFile(dir + "/hook.sh",
            "#!/bin/sh\nif [ \"$1\" = deploy_challenge ]; then printf %s \"$4\" > '" + dir +
                "/www/.well-known/acme-challenge/'\"$3\"; fi\n");
  WriteFile(dir + "/config", "CA=\"" + s.Directory() + "\"\nBASEDIR=\"" + dir +
                                 "/base\"\nWELLKNOWN=\"" + dir + "/wellknown\"\nHOOK=\"" + dir +
                                 "/hook.sh\"\nCURL_OPTS=\"--cacert " + s.TlsCert() +
                                 "\"\nKEY_ALGO=prime256v1\nCHALLENGETYPE=http-01\n");
  Shell("chmod +x '" + dir + "/hook.sh'");
  std::string pid;
  Shell("timeout 120 /usr/bin/python3 -m http.server " + std::to_string(s.http01Port) +
            " --bind 127.0.0.1 --directory '" + dir + "/www' >/dev/null 2>&1 & echo $!",
        &pid);
  std::string out;
  int rc =
      Shell("timeout 120 dehydrated --config '" + dir + "/config' --register --accept-terms", &out);
  ASSERT_EQ(rc, 0) << out;
  rc = Shell(
      "timeout 120 dehydrated --config '" + dir + "/config' --cron --domain dehydrated.home.arpa",
      &out);
  ASSERT_EQ(rc, 0) << out;
  const std::string leaf = dir + "/base/certs/dehydrated.home.arpa/cert.pem";
  ExpectChainVerifies(s, leaf);
  const std::string firstSerial = SerialOf(leaf);

  // A forced renewal, then revocation with the account key.
  rc = Shell("timeout 120 dehydrated --config '" + dir +
                 "/config' --cron --force --domain dehydrated.home.arpa",
             &out);
  Shell("kill " + pid);
  ASSERT_EQ(rc, 0) << out;
  ExpectChainVerifies(s, leaf);
  EXPECT_NE(SerialOf(leaf), firstSerial);
  // dehydrated renames what it revoked; openssl judges a copy.
  const std::string renewed = dir + "/renewed.pem";
  Shell("cp -L '" + leaf + "' '" + renewed + "'");
  ASSERT_EQ(
      Shell("timeout 120 dehydrated --config '" + dir + "/config' --revoke '" + leaf + "'", &out),
      0)
      << out;
  EXPECT_TRUE(ListedInAcmeCrl(s, renewed, dir));
  Shell("rm -rf '" + dir + "'");
}

// dns-01 through lego's exec provider: its hook writes the TXT records to a
// file a small local DNS server answers from; the server asks that resolver.
TEST(AcmeClients, LegoObtainsAWildcardWithDns01) {
  const int dnsPort = FreePort();
  AcmeSetup s = StartAcme("ACME_DNS_RESOLVER=127.0.0.1:" + std::to_string(dnsPort) + "\n");
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/records", "");
  WriteFile(dir + "/hook.sh", "#!/bin/sh\nif [ \"$1\" = present ]; then echo \"$2 $3\" >> '" + dir +
                                  "/records'; fi\n");
  Shell("chmod +x '" + dir + "/hook.sh'");
  std::string pid;
  Shell("timeout 120 /usr/bin/python3 '" VANTRO_SOURCE_DIR "/tests/e2e/acme_dns_server.py' " +
            std::to_string(dnsPort) + " '" + dir + "/records' >/dev/null 2>&1 & echo $!",
        &pid);
  std::string out;
  int rc =
      Shell("EXEC_PATH='" + dir +
                "/hook.sh' EXEC_POLLING_INTERVAL=1 EXEC_PROPAGATION_TIMEOUT=20 "
                "EXEC_SEQUENCE_INTERVAL=1 " +
                "LEGO_CA_CERTIFICATES='" + s.TlsCert() + "' timeout 120 lego --path '" + dir +
                "/lego' --server " + s.Directory() + " --accept-tos --email admin@example.test" +
                " --domains '*.wild.example.test' --domains dns.home.arpa --dns exec" +
                " --dns.resolvers 127.0.0.1:" + std::to_string(dnsPort) + " --dns.disable-cp run",
            &out);
  Shell("kill " + pid);
  ASSERT_EQ(rc, 0) << out;
  const std::string leaf = dir + "/lego/certificates/_.wild.example.test.crt";
  ExpectChainVerifies(s, leaf);
  std::string san = OpenSSL("x509 -in '" + leaf + "' -noout -ext subjectAltName");
  EXPECT_NE(san.find("DNS:*.wild.example.test"), std::string::npos) << san;
  EXPECT_NE(san.find("DNS:dns.home.arpa"), std::string::npos) << san;
  Shell("rm -rf '" + dir + "'");
}

// A restart between new-order and finalize: each client's hook (run after
// the order and its authorizations were fetched, before the challenge is
// answered) signals the test, which restarts the server in place and lets the
// hook go on. The client then answers the challenge and finalizes against
// the restarted server, without ordering again (one order record).
class RestartDuringOrder {
 public:
  RestartDuringOrder(const std::string& dir, std::string extraConf = "")
      : dir_(dir), extraConf_(std::move(extraConf)) {}
  // Shell lines for a hook: tell the test, then wait (bounded) for the restart.
  std::string HookLines() const {
    return "touch '" + dir_ + "/ordered'\nfor i in $(seq 600); do [ -e '" + dir_ +
           "/restarted' ] && break; sleep 0.1; done\n";
  }
  // Runs command while restarting the server once its hook signalled.
  int Run(AcmeSetup& s, const std::string& command, std::string* out) {
    int rc = -1;
    std::thread client([&] { rc = Shell(command, out); });
    for (int i = 0; i < 1200 && !Exists(dir_ + "/ordered"); ++i) usleep(100000);
    if (Exists(dir_ + "/ordered")) {
      restarted_ = RestartInPlace(s, extraConf_);
      WriteFile(dir_ + "/restarted", "");
    }
    client.join();
    return rc;
  }
  bool Restarted() const { return restarted_ != nullptr; }

 private:
  std::string dir_, extraConf_;
  std::unique_ptr<Server> restarted_;
};

size_t OrderRecords(const AcmeSetup& s) {
  std::string listing;
  Shell("ls '" + s.server->store() + "/root/acme/orders'", &listing);
  return static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n'));
}

TEST(AcmeClients, CertbotFinishesAnOrderAcrossARestart) {
  AcmeSetup s = StartAcme();
  const std::string dir = MakeTempDir();
  Shell("mkdir -p '" + dir + "/www/.well-known/acme-challenge'");
  RestartDuringOrder restart(dir);
  WriteFile(dir + "/hook.sh", "#!/bin/sh\nprintf %s \"$CERTBOT_VALIDATION\" > '" + dir +
                                  "/www/.well-known/acme-challenge/'\"$CERTBOT_TOKEN\"\n" +
                                  restart.HookLines());
  Shell("chmod +x '" + dir + "/hook.sh'");
  std::string pid;
  Shell("timeout 150 /usr/bin/python3 -m http.server " + std::to_string(s.http01Port) +
            " --bind 127.0.0.1 --directory '" + dir + "/www' >/dev/null 2>&1 & echo $!",
        &pid);
  std::string out;
  int rc = restart.Run(
      s,
      "REQUESTS_CA_BUNDLE='" + s.TlsCert() +
          "' timeout 120 certbot --non-interactive --config-dir '" + dir + "/c' --work-dir '" +
          dir + "/w' --logs-dir '" + dir + "/l' --server " + s.Directory() +
          " certonly --manual --preferred-challenges http --manual-auth-hook '" + dir +
          "/hook.sh' --agree-tos --register-unsafely-without-email -d restart.example.test",
      &out);
  Shell("kill " + pid);
  EXPECT_TRUE(restart.Restarted());
  ASSERT_EQ(rc, 0) << out << ReadFile(dir + "/l/letsencrypt.log");
  ExpectChainVerifies(s, dir + "/c/live/restart.example.test/cert.pem");
  EXPECT_EQ(OrderRecords(s), 1u);
  Shell("rm -rf '" + dir + "'");
}

TEST(AcmeClients, LegoFinishesAnOrderAcrossARestart) {
  const int dnsPort = FreePort();
  const std::string resolver = "ACME_DNS_RESOLVER=127.0.0.1:" + std::to_string(dnsPort) + "\n";
  AcmeSetup s = StartAcme(resolver);
  const std::string dir = MakeTempDir();
  RestartDuringOrder restart(dir, resolver);
  WriteFile(dir + "/records", "");
  WriteFile(dir + "/hook.sh", "#!/bin/sh\nif [ \"$1\" = present ]; then echo \"$2 $3\" >> '" + dir +
                                  "/records'\n" + restart.HookLines() + "fi\n");
  Shell("chmod +x '" + dir + "/hook.sh'");
  std::string pid;
  Shell("timeout 150 /usr/bin/python3 '" VANTRO_SOURCE_DIR "/tests/e2e/acme_dns_server.py' " +
            std::to_string(dnsPort) + " '" + dir + "/records' >/dev/null 2>&1 & echo $!",
        &pid);
  std::string out;
  int rc = restart.Run(
      s,
      "EXEC_PATH='" + dir +
          "/hook.sh' EXEC_POLLING_INTERVAL=1 EXEC_PROPAGATION_TIMEOUT=90 "
          "EXEC_SEQUENCE_INTERVAL=1 LEGO_CA_CERTIFICATES='" +
          s.TlsCert() + "' timeout 120 lego --path '" + dir + "/lego' --server " + s.Directory() +
          " --accept-tos --email admin@example.test --domains restart.home.arpa --dns exec" +
          " --dns.resolvers 127.0.0.1:" + std::to_string(dnsPort) + " --dns.disable-cp run",
      &out);
  Shell("kill " + pid);
  EXPECT_TRUE(restart.Restarted());
  ASSERT_EQ(rc, 0) << out;
  ExpectChainVerifies(s, dir + "/lego/certificates/restart.home.arpa.crt");
  EXPECT_EQ(OrderRecords(s), 1u);
  Shell("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace vantro::test
