// An OpenSSH certificate (PROTOCOL.certkeys): the subject's key fields between
// a nonce and the certificate's own fields, signed by the CA over every byte
// before the signature. The subject key's fields are copied from its checked
// blob (everything after the type string), so each key type needs no code of
// its own here.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "ssh/internal.h"

namespace vantro::ssh {
namespace {

constexpr size_t kMaxPrincipals = 256;
constexpr size_t kMaxPrincipalLength = 255;

// The blob after its type string.
Span KeyFields(const PublicKey& key) {
  Reader r(key.blob);
  Span type;
  if (!r.String(&type)) return {};
  return r.Rest();
}

// A string holding (name, data) pairs, data empty for flags.
Bytes Flags(const std::vector<std::string>& names) {
  Writer w;
  for (const auto& n : names) w.String(n).String(std::string_view());
  return w.Take();
}

Bytes Principals(const std::vector<std::string>& principals) {
  Writer w;
  for (const auto& p : principals) w.String(p);
  return w.Take();
}

// "ssh-ed25519" signature blob (RFC 8709, section 6): EdDSA takes the message
// itself, so no digest is named.
Result<Bytes> SignEd25519(Span message, EVP_PKEY* caKey) {
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  utils::MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool signedOk =
      ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, caKey) == 1 &&
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1 &&
      len == sig.size();
  utils::MdCtxPtr verify(EVP_MD_CTX_new());
  const bool verified =
      signedOk && verify &&
      EVP_DigestVerifyInit(verify.get(), nullptr, nullptr, nullptr, caKey) == 1 &&
      EVP_DigestVerify(verify.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  if (!verified) return Fail("ssh: signing the certificate failed");
  Writer w;
  w.String("ssh-ed25519").String(sig);
  return w.Take();
}

}  // namespace

const std::vector<std::string>& UserExtensions() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v{"permit-X11-forwarding", "permit-agent-forwarding",
                               "permit-port-forwarding", "permit-pty", "permit-user-rc"};
    std::sort(v.begin(), v.end());  // byte order: "permit-X" sorts before "permit-a"
    return v;
  }();
  return names;
}

Result<void> CheckPrincipals(const std::vector<std::string>& principals) {
  if (principals.empty()) {
    // An empty list would be a certificate valid for every user or host.
    return Fail(Error("name at least one principal", ErrorKind::kInvalidInput));
  }
  if (principals.size() > kMaxPrincipals) {
    return Fail(Error("at most 256 principals", ErrorKind::kInvalidInput));
  }
  for (const auto& p : principals) {
    if (p.empty()) return Fail(Error("a principal is empty", ErrorKind::kInvalidInput));
    if (p.size() > kMaxPrincipalLength) {
      return Fail(Error("a principal is longer than 255 octets", ErrorKind::kInvalidInput));
    }
    for (unsigned char c : p) {
      if (c < 0x20 || c == 0x7f) {
        return Fail(Error("a principal holds a control character", ErrorKind::kInvalidInput));
      }
      if (c == ',' || c == ' ') {
        return Fail(Error("the principal \"" + p + "\" holds a " + (c == ',' ? "comma" : "space") +
                              ", which sshd reads as a separator",
                          ErrorKind::kInvalidInput));
      }
    }
  }
  return {};
}

Result<Bytes> EncodeCertificate(const CertTemplate& t, EVP_PKEY* caKey) {
  auto caBlob = Ed25519Blob(caKey);
  if (!caBlob) return Fail(caBlob.error());
  Span fields = KeyFields(t.key);
  if (fields.empty()) return Fail("ssh: the subject key is empty");
  Writer w;
  w.String(t.key.type + "-cert-v01@openssh.com");
  w.String(t.nonce);
  w.Raw(fields);
  w.Uint64(t.serial);
  w.Uint32(static_cast<uint32_t>(t.kind));
  w.String(t.keyId);
  w.String(Principals(t.principals));
  w.Uint64(t.validAfter);
  w.Uint64(t.validBefore);
  w.String(Bytes{});  // critical options: none
  w.String(t.kind == CertKind::kUser ? Flags(UserExtensions()) : Bytes{});
  w.String(Bytes{});  // reserved
  w.String(*caBlob);
  auto signature = SignEd25519(w.bytes(), caKey);
  if (!signature) return Fail(signature.error());
  w.String(*signature);
  return w.Take();
}

std::string CertificateLine(const CertTemplate& t, Span certificate) {
  return PublicKeyLine(t.key.type + "-cert-v01@openssh.com", certificate, t.key.comment);
}

namespace internal {

Result<uint64_t> RandomSerial() {
  uint64_t serial = 0;
  while (serial == 0) {
    if (RAND_bytes(reinterpret_cast<uint8_t*>(&serial), sizeof serial) != 1) {
      return Fail("crypto/rand: random source failed");
    }
  }
  return serial;
}

Result<Bytes> RandomNonce() {
  Bytes nonce(32);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return nonce;
}

}  // namespace internal
}  // namespace vantro::ssh
