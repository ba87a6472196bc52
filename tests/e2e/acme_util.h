#pragma once
// ACME test helpers: a TLS server with a root and the intermediate enabled,
// a minimal JWS client (keys and signatures by OpenSSL, independent of the
// server's code), and a one-purpose http-01 responder on loopback.
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {

inline constexpr const char* kRootPassword = "root-secret";

struct AcmeSetup {
  std::unique_ptr<Server> server;
  int http01Port = 0;
  int tlsAlpnPort = 0;
  std::string keyPassword;  // the intermediate's, from the enable answer
  std::string Directory() const { return server->base() + "/acme/directory"; }
  std::string Url(const std::string& rest) const { return server->base() + "/acme/" + rest; }
  std::string RootCert() const { return server->store() + "/root/root.crt"; }
  std::string Intermediate() const { return server->store() + "/root/acme/intermediate.crt"; }
  std::string TlsCert() const { return server->dir() + "/server.crt"; }
};

// TLS server, root made, ACME enabled for example.test and home.arpa; http-01
// validation goes to 127.0.0.1 on a free port.
AcmeSetup StartAcme(const std::string& extraConf = "");
// A second server process over the store of `store` (a restart).
std::unique_ptr<Server> RestartOver(const AcmeSetup& setup, const std::string& extraConf);
// Stops the server and starts another over the same store, on the same port
// with the same TLS pair and the intermediate unlocked from its password file:
// a restart that clients in the middle of an order see only as a reconnect.
// URLs stay setup.Url(...); extraConf is appended to the new vantro.conf.
std::unique_ptr<Server> RestartInPlace(const AcmeSetup& setup, const std::string& extraConf = "");

// The value at a path such as "['challenges'][0]['url']": a string as it is,
// anything else as Python's json.dumps writes it; "" where the path leads nowhere.
// A path may end in ".__len__()": the number of elements or members.
// In-process, since a tool started for every field made the ACME tests slower
// than the validations they wait on.
std::string JsonField(const std::string& json, const std::string& path);

class AcmeClient {
 public:
  // "ES256", "ES384", "RS256" or "EdDSA".
  AcmeClient(const Server& server, const std::string& alg);
  // With an existing key (PEM), e.g. a certificate's own key for revocation.
  AcmeClient(const Server& server, const std::string& alg, const std::string& pemKeyFile);
  ~AcmeClient();
  std::string Nonce();
  // A signed POST; kid when the account exists, jwk otherwise. nonce and url
  // may be forced for tests of the protocol's edges.
  Response Post(const std::string& url, const std::string& payload, std::string nonce = "",
                std::string signedUrl = "", std::vector<std::string> headers = {});
  Response NewAccount();
  std::string Thumbprint() const;
  std::string Jwk() const;
  // The inner JWS of a key change: signed by this key, jwk, no nonce.
  std::string InnerJws(const std::string& url, const std::string& payload) const;
  void SetKid(std::string kid) { kid_ = std::move(kid); }
  const std::string& kid() const { return kid_; }
  // The same key and account against another server process (a restart over
  // the same store): the kid is rewritten to the new address.
  void MoveTo(const Server& server);
  // Requests from another loopback source address (e.g. "127.0.0.2").
  void SetSource(std::string source) { source_ = std::move(source); }
  // Members added to the JWK in the protected header (not to the
  // thumbprint), e.g. ",\"pad\":\"...\"".
  void SetJwkExtra(std::string extra) { jwkExtra_ = std::move(extra); }

 private:
  std::string Sign(const std::string& input) const;
  const Server* server_;
  std::string alg_;
  EVP_PKEY* key_ = nullptr;
  std::string kid_;
  std::string source_, jwkExtra_;
};

// Answers GET /.well-known/acme-challenge/TOKEN with `body` on 127.0.0.1:port
// until destroyed.
class Http01Responder {
 public:
  // keepOpen: the connection stays open after the answer (a keep-alive peer).
  // held: each request is read, and answered only once Release() is called.
  Http01Responder(int port, std::string token, std::string body, bool keepOpen = false,
                  bool held = false);
  ~Http01Responder();
  void Release() { held_ = false; }

 private:
  int fd_ = -1;
  std::vector<int> open_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::thread thread_;
};

// POSTs {} to a challenge, then reads it until its validation has ended
// (bounded); the last answer. A refusal of the POST is returned as it is.
Response AnswerChallenge(AcmeClient& c, const std::string& challengeUrl);

std::string Base64Url(const std::string& bytes);
// A DER CSR for these SAN DNS names (openssl req), base64url.
std::string CsrFor(const std::string& dir, const std::string& sanList);

}  // namespace vantro::test
