/*
 * Runs ACME (RFC 8555) scenarios against a real server process from the client's side. StartAcme
 * brings up a server with a root and ACME enabled, and the restart helpers start another one over
 * the same store, keeping its validation ports. AcmeClient owns one key and signs requests with
 * it; NewAccount stores the account URL in kid_, and later posts identify themselves by it instead
 * of the full key. Http01Responder serves a challenge body from its own thread while
 * AnswerChallenge triggers the validation and polls for the outcome. JsonField picks values out of
 * the responses as plain strings for comparison.
 */
#include "tests/e2e/acme_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace vantro::test {
namespace {

// Big-endian bytes of a key parameter. With pad 0 the result has the minimal length, as RSA
// members need: exponent 65537 gives the bytes 01 00 01. EC coordinates pass their field size, so
// that a value with leading zero bytes keeps its full width.
std::string Bn(EVP_PKEY* key, const char* name, size_t pad = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(pad != 0 ? pad : static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

}  // namespace

// Unpadded base64url, the form JOSE uses for every binary member. Three bytes become four
// characters, and a tail of one or two bytes becomes two or three characters with no '='. A
// 32-byte value therefore gives 10 * 4 + 3 = 43 characters, and empty input gives "".
std::string Base64Url(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += a[v >> s & 63];
  }
  // One byte left: its 8 bits fill two characters, the low 4 bits of the second being zero. "M"
  // (0x4d) splits into 19 and 16, giving "TQ".
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
  }
  return out;
}

AcmeSetup StartAcme(const std::string& extraConf) {
  AcmeSetup s;
  s.http01Port = FreePort();
  // The two ports are picked independently, so the second is drawn again until it differs from the
  // first.
  do {
    s.tlsAlpnPort = FreePort();
  } while (s.tlsAlpnPort == s.http01Port);
  ServerConfig config;
  config.tls = true;
  config.extraConf = "ACME_HTTP01_PORT=" + std::to_string(s.http01Port) +
                     "\nACME_TLSALPN01_PORT=" + std::to_string(s.tlsAlpnPort) +
                     "\nACME_VALIDATION_HOST=127.0.0.1\n" + extraConf;
  s.server = std::make_unique<Server>(config);
  // The password is spliced into the JSON unescaped, so kRootPassword must not contain a quote or
  // backslash. The root comes first because the enable request below sends the same password
  // again.
  Response root = Fetch(
      s.server->base() + "/api/certs/root",
      {.method = "POST",
       .body = std::string(R"({"CommonName":"ACME Test Root","ValidityYears":10,"KeyPassword":")") +
               kRootPassword + "\"}",
       .sendBody = true});
  if (root.status != 200) throw std::runtime_error("root: " + root.body);
  Response enabled = Fetch(s.server->base() + "/api/acme/enable",
                           {.method = "POST",
                            .body = std::string(R"({"password":")") + kRootPassword +
                                    R"(","domains":["example.test","home.arpa"]})",
                            .sendBody = true});
  if (enabled.status != 200) throw std::runtime_error("enable: " + enabled.body);
  // Kept because RestartInPlace has to hand this password to the next process through a file.
  s.keyPassword = JsonField(enabled.body, "['keyPassword']");
  return s;
}

namespace {

// A server on the same store with the same validation settings.
ServerConfig SameStore(const AcmeSetup& setup, const std::string& extraConf) {
  ServerConfig config;
  config.tls = true;
  config.createStore = false;
  config.storeSetting = setup.server->store();
  config.extraConf = "ACME_HTTP01_PORT=" + std::to_string(setup.http01Port) +
                     "\nACME_TLSALPN01_PORT=" + std::to_string(setup.tlsAlpnPort) +
                     "\nACME_VALIDATION_HOST=127.0.0.1\n" + extraConf;
  return config;
}

}  // namespace

// Starts a second server on the store without stopping the one in setup; a caller that wants only
// one running must stop the first itself.
std::unique_ptr<Server> RestartOver(const AcmeSetup& setup, const std::string& extraConf) {
  return std::make_unique<Server>(SameStore(setup, extraConf));
}

// Replaces the running server with one on the same port and with the same certificate, so URLs
// already handed out, such as account and order URLs, still point at a live server. The setup
// object must outlive the result, since the certificate and password files lie in the old server's
// directory.
std::unique_ptr<Server> RestartInPlace(const AcmeSetup& setup, const std::string& extraConf) {
  const std::string dir = setup.server->dir();
  WriteFile(dir + "/acme.pass", setup.keyPassword + "\n");
  // Has to come before the new server starts, as both use the same port.
  setup.server->Kill();
  ServerConfig config =
      SameStore(setup, "ACME_KEY_PASSWORD_FILE=" + dir + "/acme.pass\n" + extraConf);
  // The environment wins over the new server's own vantro.conf.
  config.env = {{"SERVER_PORT", std::to_string(setup.server->port())},
                {"CERT_FILE", dir + "/server.crt"},
                {"KEY_FILE", dir + "/server.key"}};
  // The port really used comes from the environment above, so readiness is checked here by
  // connecting to it: up to 3000 tries with 10 ms pauses, about 30 seconds.
  config.waitReady = false;
  auto server = std::make_unique<Server>(config);
  for (int i = 0; i < 3000; ++i) {
    const int fd = ConnectLoopback(setup.server->port());
    if (fd >= 0) {
      ::close(fd);
      return server;
    }
    usleep(10000);
  }
  throw std::runtime_error("restarted server not ready: " + server->Stderr());
}

namespace {

// Python's json.dumps as the tests wrote their expectations with it: ", " and
// ": " between members, non-ASCII as \u escapes (surrogate pairs past U+FFFF).
void DumpString(const boost::json::string& text, std::string& out) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xf0) cp = c & 0x07, len = 4;
    else if (c >= 0xe0) cp = c & 0x0f, len = 3;
    else if (c >= 0xc0) cp = c & 0x1f, len = 2;
    for (size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    i += len;
    char buf[16];
    // The continue statements act on the outer loop: a character with a short escape is finished,
    // while the others leave the switch and reach the range checks below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7f) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      cp -= 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
      out += buf;
    }
  }
  out += '"';
}

// Recurses through arrays and objects, appending to one shared string. Members come out in the
// order the parser stored them, without sorting.
void Dump(const boost::json::value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::string: return DumpString(v.get_string(), out);
    case boost::json::kind::array: {
      out += '[';
      const char* sep = "";
      // The separator starts empty and is set only after an element is written, so there is no
      // comma before the first or after the last.
      for (const auto& e : v.get_array()) out += sep, Dump(e, out), sep = ", ";
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      const char* sep = "";
      for (const auto& m : v.get_object()) {
        out += sep;
        DumpString(boost::json::string(m.key()), out);
        out += ": ";
        Dump(m.value(), out);
        sep = ", ";
      }
      out += '}';
      return;
    }
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::null: out += "null"; return;
    default: out += boost::json::serialize(v); return;  // numbers
  }
}

}  // namespace

// A path of ['member'] and [index] steps; what is missing gives "".
std::string JsonField(const std::string& json, const std::string& path) {
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(json, ec);
  if (ec) return "";
  const boost::json::value* v = &root;
  for (size_t i = 0; i < path.size();) {
    // Compared with the entire rest of the path, so it counts only as the last step.
    if (path.substr(i) == ".__len__()") {  // the number of members or elements
      if (const auto* a = v->if_array()) return std::to_string(a->size());
      if (const auto* o = v->if_object()) return std::to_string(o->size());
      return "";
    }
    if (path[i] != '[') return "";
    // The step ends at the first ']', so a member name containing that character can't be
    // addressed.
    const size_t close = path.find(']', i);
    if (close == std::string::npos) return "";
    const std::string step = path.substr(i + 1, close - i - 1);
    i = close + 1;
    if (!step.empty() && (step.front() == '\'' || step.front() == '"')) {
      const auto* object = v->if_object();
      const auto* member = object ? object->if_contains(step.substr(1, step.size() - 2)) : nullptr;
      if (member == nullptr) return "";
      v = member;
    } else {
      const auto* array = v->if_array();
      const size_t index = std::strtoul(step.c_str(), nullptr, 10);
      if (array == nullptr || index >= array->size()) return "";
      v = &(*array)[index];
    }
  }
  // Strings are returned raw, without quotes or escapes; everything else goes through Dump, so
  // true gives "true" and a null member gives "null" rather than "".
  if (v->is_string()) return std::string(v->get_string());
  std::string out;
  Dump(*v, out);
  return out;
}

// The client keeps a pointer to the server, which must outlive it or be replaced through MoveTo.
// An alg outside these four generates no key and ends in the exception.
AcmeClient::AcmeClient(const Server& server, const std::string& alg) : server_(&server), alg_(alg) {
  if (alg == "ES256") key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (alg == "ES384") key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  if (alg == "RS256") key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (alg == "EdDSA") key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_ == nullptr) throw std::runtime_error("keygen " + alg);
}

// Loads an existing private key instead of generating one. The alg has to fit the key in the file,
// because Jwk and Sign choose their format by alg_ and not by the key's type.
AcmeClient::AcmeClient(const Server& server, const std::string& alg, const std::string& pemKeyFile)
    : server_(&server), alg_(alg) {
  FILE* f = std::fopen(pemKeyFile.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("cannot open " + pemKeyFile);
  key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key_ == nullptr) throw std::runtime_error("cannot read " + pemKeyFile);
}

AcmeClient::~AcmeClient() { EVP_PKEY_free(key_); }

// Public key as a JWK, with members in alphabetical order and no whitespace. Thumbprint hashes
// this exact text, so changing the order or spacing would change the thumbprint.
std::string AcmeClient::Jwk() const {
  if (alg_ == "RS256") {
    return R"({"e":")" + Base64Url(Bn(key_, OSSL_PKEY_PARAM_RSA_E)) + R"(","kty":"RSA","n":")" +
           Base64Url(Bn(key_, OSSL_PKEY_PARAM_RSA_N)) + "\"}";
  }
  if (alg_ == "EdDSA") {
    std::string x(32, '\0');
    size_t len = x.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(x.data()), &len);
    return R"({"crv":"Ed25519","kty":"OKP","x":")" + Base64Url(x) + "\"}";
  }
  // The field size in bytes: 256 / 8 = 32 for P-256 and 384 / 8 = 48 for P-384.
  const size_t size = alg_ == "ES256" ? 32 : 48;
  return std::string(R"({"crv":")") + (size == 32 ? "P-256" : "P-384") + R"(","kty":"EC","x":")" +
         Base64Url(Bn(key_, OSSL_PKEY_PARAM_EC_PUB_X, size)) + R"(","y":")" +
         Base64Url(Bn(key_, OSSL_PKEY_PARAM_EC_PUB_Y, size)) + "\"}";
}

std::string AcmeClient::Thumbprint() const {
  std::string jwk = Jwk();  // written with members in RFC 7638 order already
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk.data()), jwk.size(), d);
  return Base64Url(std::string(reinterpret_cast<char*>(d), sizeof d));
}

// Gives the signature in the form JWS expects: as OpenSSL produces it for RS256 and EdDSA, and as
// fixed-width r and s for the ECDSA algorithms.
std::string AcmeClient::Sign(const std::string& input) const {
  // Ed25519 hashes internally, and OpenSSL requires a null digest for it. It also supports only
  // the one-shot EVP_DigestSign, which is why no update and final calls are used.
  const EVP_MD* md = alg_ == "EdDSA" ? nullptr : alg_ == "ES384" ? EVP_sha384() : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_);
  // With a null buffer this call only reports the largest possible size. The second call signs and
  // sets the real length, which for DER-encoded ECDSA can be shorter, hence the resize below.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  if (alg_ != "ES256" && alg_ != "ES384") return sig;
  // DER ECDSA-Sig-Value → r || s (RFC 7518, 3.4).
  const size_t size = alg_ == "ES256" ? 32 : 48;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  std::string raw(2 * size, '\0');
  // DER integers drop leading zero bytes or gain a sign byte, so both numbers are padded to the
  // field size: always 64 bytes for ES256 and 96 for ES384.
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()),
               static_cast<int>(size));
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + size,
               static_cast<int>(size));
  ECDSA_SIG_free(es);
  return raw;
}

std::string AcmeClient::Nonce() {
  Response r = Fetch(server_->base() + "/acme/new-nonce", {.method = "HEAD", .source = source_});
  return r.Header("Replay-Nonce");
}

// Sends payload as a flattened JWS. An empty nonce fetches a fresh one and an empty signedUrl
// means url itself; passing either lets a test send a stale nonce or a header that disagrees with
// the request. An empty payload makes it a POST-as-GET.
Response AcmeClient::Post(const std::string& url, const std::string& payload, std::string nonce,
                          std::string signedUrl, std::vector<std::string> headers) {
  if (nonce.empty()) nonce = Nonce();
  if (signedUrl.empty()) signedUrl = url;
  std::string header =
      R"({"alg":")" + alg_ + R"(","nonce":")" + nonce + R"(","url":")" + signedUrl + "\",";
  // newAccount is always signed with the key itself (RFC 8555, 7.3).
  const bool useJwk = kid_.empty() || url.ends_with("/new-account");
  std::string jwk = Jwk();
  // Goes in just before the closing brace, so jwkExtra_ has to start with a comma. It alters only
  // the key sent in the header; Thumbprint still works on the plain Jwk.
  if (!jwkExtra_.empty()) jwk.insert(jwk.size() - 1, jwkExtra_);
  header += useJwk ? "\"jwk\":" + jwk : "\"kid\":\"" + kid_ + "\"";
  header += "}";
  const std::string prot = Base64Url(header), body = Base64Url(payload);
  const std::string jws = R"({"protected":")" + prot + R"(","payload":")" + body +
                          R"(","signature":")" + Base64Url(Sign(prot + "." + body)) + "\"}";
  headers.push_back("Content-Type: application/jose+json");
  return Fetch(url, {.method = "POST", .body = jws, .sendBody = true, .headers = headers,
                     .source = source_});
}

// The inner JWS of a key change (RFC 8555, 7.3.5): it always carries the key itself and has no
// nonce. It is signed with this client's key, so it is called on the client holding the new key,
// and the result becomes the payload of the old key's Post.
std::string AcmeClient::InnerJws(const std::string& url, const std::string& payload) const {
  const std::string prot =
      Base64Url(R"({"alg":")" + alg_ + R"(","url":")" + url + R"(","jwk":)" + Jwk() + "}");
  const std::string body = Base64Url(payload);
  return R"({"protected":")" + prot + R"(","payload":")" + body + R"(","signature":")" +
         Base64Url(Sign(prot + "." + body)) + "\"}";
}

void AcmeClient::MoveTo(const Server& server) {
  // Account URLs begin with the server's base, so the old base is cut off by length and the new
  // one put in front. This must run before server_ changes, because the old base is still needed.
  if (!kid_.empty()) kid_ = server.base() + kid_.substr(server_->base().size());
  server_ = &server;
}

Response AcmeClient::NewAccount() {
  Response r = Post(server_->base() + "/acme/new-account", R"({"termsOfServiceAgreed":true})");
  // 201 is a newly created account and 200 an existing one for this key; both name it in Location.
  // On any other status kid_ stays as it was.
  if (r.status == 201 || r.status == 200) kid_ = r.Header("Location");
  return r;
}

// Listens on loopback before the constructor returns, so a validation started right afterwards can
// already connect. One thread handles connections one after another; keepOpen leaves each socket
// open after the answer, and held delays answers until held_ is cleared.
Http01Responder::Http01Responder(int port, std::string token, std::string body, bool keepOpen,
                                 bool held)
    : held_(held) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    throw std::runtime_error("http-01 responder cannot listen");
  }
  thread_ = std::thread([this, keepOpen, token = std::move(token), body = std::move(body)] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout lets the loop notice stop_ even when nobody connects.
      if (::poll(&p, 1, 100) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      // Reads until the blank line that ends the headers, since a request may arrive in several
      // pieces.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      while (held_ && !stop_) usleep(10000);
      // The space after the token makes the match exact: with token "abc", a request for "abcd"
      // gets the 404.
      const bool match = request.starts_with("GET /.well-known/acme-challenge/" + token + " ");
      std::string answer =
          match ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body
                : std::string(
                      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      SendAll(c, answer);
      if (keepOpen) {
        open_.push_back(c);
      } else {
        ::close(c);
      }
    }
  });
}

// The join has to come before the closes, because the thread still adds to open_ and polls fd_
// until it ends.
Http01Responder::~Http01Responder() {
  stop_ = true;
  thread_.join();
  for (int c : open_) ::close(c);
  ::close(fd_);
}

// Posting "{}" tells the server the challenge is ready; the empty posts after that only read its
// state. The last response is returned whatever it says: a final status, an error, or a still
// pending challenge after 1200 polls 50 ms apart, at least a minute.
Response AnswerChallenge(AcmeClient& c, const std::string& challengeUrl) {
  Response r = c.Post(challengeUrl, "{}");
  // Generous: validations queue behind others on a slow, emulated run.
  for (int i = 0; i < 1200 && r.status == 200; ++i) {
    const std::string status = JsonField(r.body, "['status']");
    if (status != "pending" && status != "processing") break;
    usleep(50000);
    r = c.Post(challengeUrl, "");
  }
  return r;
}

// Creates a P-256 key and a CSR in dir and returns the DER as base64url, ready for a finalize
// request. The subject is empty, so the names come only from sanList, written in OpenSSL's form
// such as "DNS:a.example.test". The key stays in csr.key, and another call with the same dir
// overwrites both files.
std::string CsrFor(const std::string& dir, const std::string& sanList) {
  std::string out;
  int rc = Shell("cd '" + dir +
                     "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-keyout csr.key -subj / -addext 'subjectAltName=" +
                     sanList + "' -outform DER -out csr.der",
                 &out);
  if (rc != 0) throw std::runtime_error("openssl req: " + out);
  return Base64Url(ReadFile(dir + "/csr.der"));
}

}  // namespace vantro::test
