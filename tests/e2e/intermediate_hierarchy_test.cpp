// The issuing hierarchy end to end: an intermediate made through the API signs
// the page's issuance without the root password, its leaves chain through it
// (openssl verify, openssl's own CRL check of both CRLs, a PKCS #12 file),
// a rollover keeps the old one revoking what it issued, a restart leaves it
// locked until a password file, a credential or a login opens it, and the
// root goes offline leaving no key behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// Contains spaces, so a shell command has to quote it, as the openssl pkey call on the exported
// key does.
constexpr const char* kRootPassword = "hierarchy root secret";

// Strings come back without their quotes and other values as JSON text, so a true RootOffline
// reads "true". Bad JSON, a body that is not an object and a missing key all give "", which cannot
// be told from an empty string; the error code keeps a parse failure from throwing.
std::string Json(const std::string& body, const std::string& key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  auto* m = v.get_object().if_contains(key);
  if (m == nullptr) return "";
  if (m->is_string()) return std::string(m->get_string());
  return boost::json::serialize(*m);
}

// Passes on no cookie from an earlier reply, so what a login changes for later requests must come
// from the server's own state.
Response PostJson(const Server& s, const std::string& path, const std::string& body) {
  return Fetch(s.base() + path, {.method = "POST", .body = body, .sendBody = true});
}

// extra is spliced in before the closing brace and must start with a comma: ,"confirm":"yes" gives
// {"password":"...","confirm":"yes"}.
std::string WithPassword(const std::string& extra = "") {
  return std::string(R"({"password":")") + kRootPassword + "\"" + extra + "}";
}

// A store with a root (the password above) and an ECDSA intermediate.
struct Hierarchy {
  // Held by pointer so that Make can return the struct without moving the running server.
  std::unique_ptr<Server> server;
  // id forms the addresses /crl/ID.der and /ca/ID.crt. keyPassword opens the intermediate's key
  // and is not the root password; the restart test hands it over in files.
  std::string id, keyPassword, intermediatePem;
};

// The root comes first because the intermediate is signed with it. gtest's ASSERT macros work only
// in functions returning void, so failures here are recorded with EXPECT and the caller goes on,
// possibly with empty fields.
Hierarchy Make(ServerConfig config = {}) {
  Hierarchy s;
  s.server = std::make_unique<Server>(std::move(config));
  Response root = PostJson(*s.server, "/api/certs/root",
                           std::string(R"({"CommonName":"Hierarchy Root","ValidityYears":10,)") +
                               R"("KeyPassword":")" + kRootPassword + "\"}");
  EXPECT_EQ(root.status, 200) << root.body;
  Response made = PostJson(*s.server, "/api/ca/intermediate",
                           WithPassword(R"(,"keytype":"ecdsa-p256","validityyears":3)"));
  EXPECT_EQ(made.status, 200) << made.body;
  s.id = Json(made.body, "id");
  s.keyPassword = Json(made.body, "keyPassword");
  s.intermediatePem = Json(made.body, "certificate");
  return s;
}

// An empty password leaves the field out, so the default asks for issuance by an already open
// intermediate. A given one is sent even if wrong.
Response Issue(const Server& s, const std::string& name, const std::string& password = "") {
  std::string body = R"({"dns":[")" + name + R"("],"keytype":"ecdsa-p256")";
  if (!password.empty()) body += R"(,"password":")" + password + "\"";
  return PostJson(s, "/api/certs/create", body + "}");
}

// The server restarted over store with extra settings and environment.
std::unique_ptr<Server> Restart(std::unique_ptr<Server>& old, const std::string& store,
                                const std::string& extraConf,
                                std::vector<std::pair<std::string, std::string>> env = {}) {
  // The old process must be gone before another one opens the same store. Its object stays with
  // the caller, so the first server's directory can go on holding the password files.
  old->Kill();
  ServerConfig config;
  config.createStore = false;
  config.storeSetting = store;
  config.extraConf = extraConf;
  config.env = std::move(env);
  return std::make_unique<Server>(config);
}

// Every regular file under dir whose bytes contain needle.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& needle) {
  // An empty needle is found in every file, so callers must pass real key text.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && ReadFile(e.path()).find(needle) != std::string::npos) {
      out.push_back(e.path());
    }
  }
  return out;
}

// The base64 body of a PEM block's first line: a piece of a key that shows
// up wherever any part of the file was written.
std::string FirstLine(const std::string& pem) {
  // Takes what lies between the first and second newline: a BEGIN line, then MIIabc, then more
  // lines gives MIIabc. Without any newline, npos + 1 wraps to 0 and the whole text comes back.
  const size_t start = pem.find('\n') + 1;
  return pem.substr(start, pem.find('\n', start) - start);
}

TEST(IntermediateHierarchy, SignsWithoutRootPasswordAndChainsInThreeLevels) {
  // A fixed public address makes the URLs inside the certificates predictable. Nothing is fetched
  // from it; the test itself goes through base().
  Hierarchy s = Make({.extraConf = "PUBLIC_URL=http://ca.example.test\n"});
  ASSERT_EQ(s.keyPassword.size(), 43u);
  const std::string dir = s.server->dir();
  WriteFile(dir + "/int.pem", s.intermediatePem);
  WriteFile(dir + "/root.pem", Fetch(s.server->base() + "/ca.pem").body);

  // The intermediate as a CA for leaves only, under the root's addresses.
  const std::string text = OpenSSL("x509 -noout -text -in " + dir + "/int.pem");
  EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos) << text;
  EXPECT_NE(text.find("URI:http://ca.example.test/crl.der"), std::string::npos);
  EXPECT_NE(text.find("CA Issuers - URI:http://ca.example.test/ca.crt"), std::string::npos);

  Response info = Fetch(s.server->base() + "/api/ca");
  // The intermediate was made in this same process and is open without a further password, which
  // the issuance below depends on.
  EXPECT_EQ(Json(info.body, "IssuingState"), "ready");
  EXPECT_NE(info.body.find(R"("State":"current","Unlocked":true)"), std::string::npos) << info.body;

  // No password: the intermediate signs.
  Response created = Issue(*s.server, "www.example.test");
  ASSERT_EQ(created.status, 200) << created.body;
  Response chain = Fetch(s.server->base() + "/api/certs/fullchain/?domain=www.example.test");
  ASSERT_EQ(chain.status, 200) << chain.body;
  WriteFile(dir + "/chain.pem", chain.body);
  std::string out;
  // openssl x509 reads only the first certificate of a file, so the whole chain is wrapped as PKCS
  // #7 to have every subject printed and counted.
  EXPECT_EQ(Shell("openssl crl2pkcs7 -nocrl -certfile " + dir +
                      "/chain.pem | openssl pkcs7 -print_certs -noout | grep -c '^subject'",
                  &out),
            0);
  EXPECT_EQ(out, "3\n") << "leaf, intermediate, root";
  // The END marker is 25 characters long; 26 takes its newline too, leaving just the first
  // certificate of the chain, the leaf.
  WriteFile(dir + "/leaf.pem",
            chain.body.substr(0, chain.body.find("-----END CERTIFICATE-----") + 26));
  EXPECT_EQ(Shell("openssl verify -x509_strict -CAfile " + dir + "/root.pem -untrusted " + dir +
                      "/int.pem " + dir + "/leaf.pem",
                  &out),
            0)
      << out;
  const std::string leafText = OpenSSL("x509 -noout -text -in " + dir + "/leaf.pem");
  // The leaf points to addresses carrying the intermediate's id, while the intermediate above
  // points to the root's /crl.der and /ca.crt.
  EXPECT_NE(leafText.find("URI:http://ca.example.test/crl/" + s.id + ".der"), std::string::npos)
      << leafText;
  EXPECT_NE(leafText.find("URI:http://ca.example.test/ca/" + s.id + ".crt"), std::string::npos);
  EXPECT_EQ(Fetch(s.server->base() + "/ca/" + s.id + ".crt").body,
            OpenSSL("x509 -in " + dir + "/int.pem -outform DER"));

  // The PKCS #12 file carries the three too.
  Response p12 = PostJson(*s.server, "/api/certs/pkcs12",
                          R"({"domain":"www.example.test","password":"p12 secret"})");
  ASSERT_EQ(p12.status, 200) << p12.body;
  WriteFile(dir + "/leaf.p12", p12.body);
  // With -nokeys only certificates are printed, so the count of subject lines is the count of
  // certificates.
  EXPECT_EQ(Shell("openssl pkcs12 -in " + dir +
                      "/leaf.p12 -passin 'pass:p12 secret' -nokeys | grep -c '^subject'",
                  &out),
            0);
  EXPECT_EQ(out, "3\n");

  // Revoked without the root password, on the intermediate's own CRL; both
  // CRLs judged by openssl.
  Response revoked = PostJson(*s.server, "/api/certs/revoke",
                              R"({"domain":"www.example.test","reason":"keyCompromise"})");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  // Both lists are fetched after the revocation, since a copy taken earlier would not name the
  // leaf.
  Response intCrl = Fetch(s.server->base() + "/crl/" + s.id + ".der");
  ASSERT_EQ(intCrl.status, 200);
  Response rootCrl = Fetch(s.server->base() + "/crl.der");
  ASSERT_EQ(rootCrl.status, 200);
  WriteFile(dir + "/int.crl", intCrl.body);
  WriteFile(dir + "/root.crl", rootCrl.body);
  EXPECT_EQ(
      Shell("openssl crl -inform DER -in " + dir + "/int.crl -noout -CAfile " + dir + "/int.pem",
            &out),
      0)
      << out;
  const std::string crlText = OpenSSL("crl -inform DER -in " + dir + "/int.crl -noout -text");
  EXPECT_NE(crlText.find("Key Compromise"), std::string::npos) << crlText;
  // -crl_check_all wants a CRL for every issuer in the chain: the root's to judge the intermediate
  // and the intermediate's to judge the leaf. Both are turned into PEM and joined in one file for
  // -CRLfile.
  Shell("openssl crl -inform DER -in " + dir + "/int.crl > " + dir +
        "/crls.pem && openssl crl "
        "-inform DER -in " +
        dir + "/root.crl >> " + dir + "/crls.pem");
  EXPECT_NE(Shell("openssl verify -crl_check_all -CRLfile " + dir + "/crls.pem -CAfile " + dir +
                      "/root.pem -untrusted " + dir + "/int.pem " + dir + "/leaf.pem",
                  &out),
            0);
  // A missing or unusable CRL makes verify fail as well, so the text has to name revocation as the
  // cause.
  EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
  // A leaf that is not revoked passes the same check.
  ASSERT_EQ(Issue(*s.server, "ok.example.test").status, 200);
  Response okChain = Fetch(s.server->base() + "/api/certs/fullchain/?domain=ok.example.test");
  WriteFile(dir + "/ok.pem",
            okChain.body.substr(0, okChain.body.find("-----END CERTIFICATE-----") + 26));
  // The CRLs are those fetched before this leaf was issued, which is fine because a CRL lists only
  // what is revoked. Success here also shows that the failure above did not come from the lists
  // themselves.
  EXPECT_EQ(Shell("openssl verify -crl_check_all -CRLfile " + dir + "/crls.pem -CAfile " + dir +
                      "/root.pem -untrusted " + dir + "/int.pem " + dir + "/ok.pem",
                  &out),
            0)
      << out;
}

TEST(IntermediateHierarchy, RolloverKeepsTheOldOneRevokingWhatItIssued) {
  Hierarchy s = Make();
  // Issued before the second intermediate exists, so the first one must be its signer.
  ASSERT_EQ(Issue(*s.server, "old.example.test").status, 200);
  Response second =
      PostJson(*s.server, "/api/ca/intermediate", WithPassword(R"(,"keytype":"rsa2048")"));
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string newId = Json(second.body, "id");
  ASSERT_NE(newId, s.id);
  ASSERT_EQ(Issue(*s.server, "new.example.test").status, 200);

  Response info = Fetch(s.server->base() + "/api/ca");
  EXPECT_NE(info.body.find(R"("Id":")" + s.id), std::string::npos);
  EXPECT_NE(info.body.find(R"("State":"retired")"), std::string::npos) << info.body;

  // Sent without a password: the retired intermediate must still be open in the server to sign its
  // CRL again.
  ASSERT_EQ(PostJson(*s.server, "/api/certs/revoke", R"({"domain":"old.example.test"})").status,
            200);
  // The serial is on the old intermediate's CRL, not on the new one's.
  const std::string dir = s.server->dir();
  WriteFile(dir + "/old.crl", Fetch(s.server->base() + "/crl/" + s.id + ".der").body);
  WriteFile(dir + "/new.crl", Fetch(s.server->base() + "/crl/" + newId + ".der").body);
  WriteFile(dir + "/old.pem",
            Fetch(s.server->base() + "/api/certs/fullchain/?domain=old.example.test").body);
  // openssl prints serial= and then hex digits; substr(7) drops the label. The search below uses
  // the first 16 digits, which also keeps the trailing newline out of it. The file holds a full
  // chain, but x509 reads just the leaf at its start.
  const std::string serial = OpenSSL("x509 -in " + dir + "/old.pem -noout -serial").substr(7);
  EXPECT_NE(
      OpenSSL("crl -inform DER -in " + dir + "/old.crl -noout -text").find(serial.substr(0, 16)),
      std::string::npos);
  // Not one revoked entry may be there, so it is enough that the words heading an entry are
  // absent.
  EXPECT_EQ(OpenSSL("crl -inform DER -in " + dir + "/new.crl -noout -text").find("Serial Number"),
            std::string::npos);
  // The listing shows it revoked.
  EXPECT_NE(Fetch(s.server->base() + "/api/certs").body.find(R"("revoked":)"), std::string::npos);
}

TEST(IntermediateHierarchy, RestartLocksUntilPasswordFileCredentialOrLogin) {
  Hierarchy s = Make();
  const std::string dir = s.server->dir();
  const std::string store = s.server->store();
  // No password file, credential or login is given, so nothing can open the intermediate at this
  // start.
  auto server = Restart(s.server, store, "");
  Response locked = Issue(*server, "a.example.test");
  EXPECT_EQ(locked.status, 503);
  EXPECT_NE(locked.body.find("the issuing intermediate is locked"), std::string::npos)
      << locked.body;
  // A wrong password must not open it either, which the state read next confirms.
  EXPECT_EQ(Issue(*server, "a.example.test", "wrong").status, 403);
  EXPECT_EQ(Json(Fetch(server->base() + "/api/ca").body, "IssuingState"), "locked");
  // A request that still sends the root password opens it.
  EXPECT_EQ(Issue(*server, "a.example.test", kRootPassword).status, 200);

  // ISSUING_KEY_PASSWORD_FILE.
  WriteFile(dir + "/issuing.pass", s.keyPassword + "\n");
  server = Restart(server, store, "ISSUING_KEY_PASSWORD_FILE=" + dir + "/issuing.pass\n");
  EXPECT_EQ(Issue(*server, "b.example.test").status, 200);

  // A systemd credential.
  std::filesystem::create_directory(dir + "/creds");
  WriteFile(dir + "/creds/issuing-key-password", s.keyPassword);
  server = Restart(server, store, "", {{"CREDENTIALS_DIRECTORY", dir + "/creds"}});
  EXPECT_EQ(Issue(*server, "c.example.test").status, 200);

  // The first login after a start.
  server = Restart(server, store, "");
  // This restart drops the earlier setting and environment. The 503 proves it is locked again, so
  // the success after the login can be put down to the login.
  EXPECT_EQ(Issue(*server, "d.example.test").status, 503);
  // The login sends the root password, not the intermediate's own, and its cookie is not passed to
  // the request that follows.
  ASSERT_EQ(PostJson(*server, "/api/login", WithPassword()).status, 200);
  EXPECT_EQ(Issue(*server, "d.example.test").status, 200);

  // A named password file that cannot be read refuses the start.
  server->Kill();
  // This start is meant to fail, so the harness must not wait for a server that is ready.
  ServerConfig bad{.createStore = false,
                   .storeSetting = store,
                   .extraConf = "ISSUING_KEY_PASSWORD_FILE=" + dir + "/missing.pass\n",
                   .waitReady = false};
  Server refused(bad);
  EXPECT_NE(refused.WaitExit(20), 0);
  EXPECT_NE((refused.Stdout() + refused.Stderr()).find("ISSUING_KEY_PASSWORD_FILE"),
            std::string::npos);
}

TEST(IntermediateHierarchy, OfflineRootLeavesNoKeyAndTakesItForOneAct) {
  Hierarchy s = Make();
  const std::string dir = s.server->dir();
  const std::string store = s.server->store();
  // Read now, because the file is gone once the root is offline and its text is needed to search
  // for leftovers.
  const std::string storedKey = ReadFile(store + "/root/root.key");

  Response exported = PostJson(*s.server, "/api/ca/root/export", WithPassword());
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.Header("Content-Disposition"), R"(attachment; filename="root.key")");
  // The one copy of the exported key that the search near the end of this test allows.
  WriteFile(dir + "/root.key", exported.body);
  // 600,000 PBKDF2 iterations and a 16-byte salt, and still plain PKCS #8.
  const std::string params = OpenSSL("asn1parse -in " + dir + "/root.key");
  // asn1parse prints integers in hex: 0x0927C0 is 9 * 65536 + 10176 = 600,000.
  EXPECT_NE(params.find("INTEGER           :0927C0"), std::string::npos) << params;
  EXPECT_NE(params.find("l=  16 prim: OCTET STRING"), std::string::npos) << params;
  std::string out;
  EXPECT_EQ(Shell("openssl pkey -noout -in " + dir +
                      "/root.key -passin 'pass:" + std::string(kRootPassword) + "'",
                  &out),
            0)
      << out;
  EXPECT_EQ(PostJson(*s.server, "/api/ca/root/export", R"({"password":"wrong"})").status, 403);

  // The right password is not enough: the confirmation has to be the exact sentence sent in the
  // next request.
  EXPECT_EQ(PostJson(*s.server, "/api/ca/root/offline", WithPassword(R"(,"confirm":"yes")")).status,
            400);
  Response offline = PostJson(*s.server, "/api/ca/root/offline",
                              WithPassword(R"(,"confirm":"I have saved root.key")"));
  ASSERT_EQ(offline.status, 200) << offline.body;
  EXPECT_FALSE(Exists(store + "/root/root.key"));
  // Searches the whole store and not just the usual path, so a backup or temporary copy under
  // another name would be found too.
  EXPECT_TRUE(FilesHolding(store, FirstLine(storedKey)).empty());
  EXPECT_EQ(Json(Fetch(s.server->base() + "/api/ca").body, "RootOffline"), "true");
  // With the key away the server cannot sign the next root CRL by itself, so the one left behind
  // has to last: more than 360 days, or 31,104,000 seconds, from now.
  const std::string rootCrl =
      OpenSSL("crl -inform DER -in " + store + "/root/crl.der -noout -nextupdate");
  EXPECT_EQ(ParseOpenSSLTime(rootCrl) - time(nullptr) > 360L * 86400, true) << rootCrl;

  // Issuance and login go on without the key.
  EXPECT_EQ(Issue(*s.server, "after.example.test").status, 200);
  // The root password is still checked although the key it opened is gone: the right one logs in
  // and a wrong one gets 401.
  EXPECT_EQ(PostJson(*s.server, "/api/login", WithPassword()).status, 200);
  EXPECT_EQ(PostJson(*s.server, "/api/login", R"({"password":"wrong"})").status, 401);

  // Root-only acts refuse without the key and take it for one request.
  Response without = PostJson(*s.server, "/api/ca/intermediate", WithPassword());
  EXPECT_EQ(without.status, 400);
  EXPECT_NE(without.body.find("rootKey"), std::string::npos) << without.body;
  // The exported key is itself encrypted under the root password, so both go together. Boost
  // builds this body because the PEM line breaks need escaping, and the same object serves three
  // requests.
  boost::json::object body{{"password", kRootPassword}, {"rootKey", exported.body}};
  Response with = PostJson(*s.server, "/api/ca/intermediate", boost::json::serialize(body));
  ASSERT_EQ(with.status, 200) << with.body;
  // Revokes the first intermediate, which the one just made has replaced; the id is taken out
  // again for the CRL request, which needs none.
  body["id"] = s.id;
  EXPECT_EQ(PostJson(*s.server, "/api/ca/intermediate/revoke", boost::json::serialize(body)).status,
            200);
  body.erase("id");
  EXPECT_EQ(PostJson(*s.server, "/api/ca/root/crl", boost::json::serialize(body)).status, 200);
  // The uploaded key is in no file of the store or working directory but the
  // test's own copy, nor in the server's output.
  const std::string piece = FirstLine(exported.body);
  for (const std::string& f : FilesHolding(dir, piece)) EXPECT_EQ(f, dir + "/root.key");
  EXPECT_EQ((s.server->Stdout() + s.server->Stderr()).find(piece), std::string::npos);
  // No stored key is left to encrypt again, so even the right password gets 404.
  EXPECT_EQ(PostJson(*s.server, "/api/ca/root/rekey", WithPassword()).status, 404);

  Response metrics = Fetch(s.server->base() + "/metrics");
  EXPECT_NE(metrics.body.find("vantro_root_offline 1"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("vantro_root_crl_expiring 0"), std::string::npos);
}

TEST(IntermediateHierarchy, RekeyStrengthensTheStoredRootKey) {
  Hierarchy s = Make();
  const std::string key = s.server->store() + "/root/root.key";
  // Sets the starting point: without it, finding 600,000 iterations after the rekey would not show
  // that the rekey brought them.
  EXPECT_EQ(OpenSSL("asn1parse -in " + key).find(":0927C0"), std::string::npos)
      << "a root created as before keeps its parameters";
  EXPECT_EQ(PostJson(*s.server, "/api/ca/root/rekey", R"({"password":"wrong"})").status, 403);
  Response rekeyed = PostJson(*s.server, "/api/ca/root/rekey",
                              WithPassword(R"(,"newPassword":"new root secret")"));
  ASSERT_EQ(rekeyed.status, 200) << rekeyed.body;
  EXPECT_NE(OpenSSL("asn1parse -in " + key).find(":0927C0"), std::string::npos);
  EXPECT_EQ(PostJson(*s.server, "/api/login", R"({"password":"new root secret"})").status, 200);
  // The intermediate's key password is shown in return for the root password. It must equal the
  // one from creation, since a rekey changes how the root key is protected and leaves the
  // intermediate's alone.
  Response shown = PostJson(*s.server, "/api/ca/keypassword", R"({"password":"new root secret"})");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(Json(shown.body, "keyPassword"), s.keyPassword);
  // WithPassword sends the former root password, which must stop working once the new one is in
  // force.
  EXPECT_EQ(PostJson(*s.server, "/api/ca/keypassword", WithPassword()).status, 403);
}

}  // namespace
}  // namespace vantro::test
