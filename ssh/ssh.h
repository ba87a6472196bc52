#pragma once
// ssh: OpenSSH certificates (the certificate format OpenSSH documents in
// PROTOCOL.certkeys) signed by two Ed25519 CA keys of the store, one for user
// and one for host certificates.
//
// The wire forms are RFC 4251's (string, uint32, uint64, mpint, name-list);
// subject keys are Ed25519 (RFC 8709), ECDSA on the NIST curves (RFC 5656)
// and RSA of 2048 bits or more (RFC 8332: clients sign with rsa-sha2-512 or
// -256, which the certificate allows whatever its CA signs with). The CA keys
// live under STORE/root/ssh/ as PKCS #8 encrypted under a random password,
// which is kept a second time wrapped under the root password, as the ACME
// intermediate's is; they are only ever unlocked in memory.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace vantro::ssh {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

// ---- Wire encoding (RFC 4251, section 5) -------------------------------------

class Writer {
 public:
  Writer& Uint32(uint32_t v);
  Writer& Uint64(uint64_t v);
  // uint32 length, then the bytes.
  Writer& String(Span bytes);
  Writer& String(std::string_view text);
  // A non-negative integer from its big-endian magnitude: leading zero octets
  // dropped, one zero octet added where the top bit is set; zero is empty.
  Writer& Mpint(Span magnitude);
  // Names joined by commas, as one string. Names must not hold commas.
  Writer& NameList(const std::vector<std::string>& names);
  // Bytes already in wire form.
  Writer& Raw(Span bytes);

  [[nodiscard]] const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads and advances; every Read fails (false) without moving on short input.
class Reader {
 public:
  explicit Reader(Span in) : in_(in) {}
  [[nodiscard]] bool Uint32(uint32_t* v);
  [[nodiscard]] bool Uint64(uint64_t* v);
  [[nodiscard]] bool String(Span* bytes);
  [[nodiscard]] bool String(std::string* text);
  // Non-negative and minimal (no needless leading zero); the magnitude, no
  // sign octet.
  [[nodiscard]] bool Mpint(Span* magnitude);
  [[nodiscard]] bool Empty() const { return in_.empty(); }
  [[nodiscard]] Span Rest() const { return in_; }

 private:
  Span in_;
};

// RFC 4648 base64 with padding; decoding is strict (canonical, no spaces).
[[nodiscard]] std::string Base64Encode(Span data);
[[nodiscard]] std::optional<Bytes> Base64Decode(std::string_view text);

// ---- Public keys -------------------------------------------------------------

struct PublicKey {
  std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", ..., "ssh-rsa"
  Bytes blob;        // the whole key in wire form, its type string first
  std::string comment;
  int bits = 0;
};

// One OpenSSH public-key line, "TYPE BASE64 [COMMENT]". Refused (invalid
// input): any other key type, named; a blob whose type differs from the
// line's; a malformed or off-curve key; RSA under 2048 bits.
[[nodiscard]] Result<PublicKey> ParsePublicKeyLine(std::string_view line);
// The blob of an Ed25519 key ("ssh-ed25519", 32 octets).
[[nodiscard]] Result<Bytes> Ed25519Blob(EVP_PKEY* key);
// "TYPE BASE64 COMMENT" (no comment when empty), without a newline.
[[nodiscard]] std::string PublicKeyLine(std::string_view type, Span blob, std::string_view comment);

// ---- Certificates --------------------------------------------------------------

enum class CertKind : uint32_t { kUser = 1, kHost = 2 };

struct CertTemplate {
  PublicKey key;
  CertKind kind = CertKind::kUser;
  uint64_t serial = 0;
  Bytes nonce;
  std::string keyId;
  std::vector<std::string> principals;
  uint64_t validAfter = 0, validBefore = 0;  // Unix seconds
};

// At least one principal, at most 256, each 1-255 octets of printable text
// without commas (sshd's principal lists are comma-separated) or control
// characters. Failures name the offending entry (invalid input).
[[nodiscard]] Result<void> CheckPrincipals(const std::vector<std::string>& principals);
// The extensions of every user certificate, in the byte order OpenSSH
// requires: permit-X11-forwarding, permit-agent-forwarding,
// permit-port-forwarding, permit-pty, permit-user-rc. Host certificates have none.
[[nodiscard]] const std::vector<std::string>& UserExtensions();
// The certificate blob signed by an Ed25519 CA key; the signature is verified
// before it is returned.
[[nodiscard]] Result<Bytes> EncodeCertificate(const CertTemplate& t, EVP_PKEY* caKey);
// "TYPE-cert-v01@openssh.com BASE64[ COMMENT]".
[[nodiscard]] std::string CertificateLine(const CertTemplate& t, Span certificate);

// ---- The CA (store, unlocking, signing) -----------------------------------------

// The store files under STORE/root/ssh/.
inline constexpr std::string_view kUserCaPub = "user_ca.pub";
inline constexpr std::string_view kHostCaPub = "host_ca.pub";

struct CreatedCa {
  std::string userKey, hostKey;  // public-key lines
  std::string keyPassword;       // the CA keys' own password (SSH_KEY_PASSWORD_FILE)
};
// Makes both CA keys and unlocks them. The caller has checked rootPassword
// against the root key. kAlreadyExists when they exist.
[[nodiscard]] Result<CreatedCa> CreateCa(std::string_view rootPassword);
// Unlocks existing CA keys with the root password (the first login after a
// start); nothing happens when there are none or they are unlocked.
[[nodiscard]] Result<void> UnlockWithRootPassword(std::string_view rootPassword);
// "absent", "locked" or "ready".
[[nodiscard]] std::string State();
// The CA's public-key line ("…\n"); kNotFound while no SSH CA exists.
[[nodiscard]] Result<std::string> CaPublicKeyLine(CertKind kind);

struct SignRequest {
  std::string publicKey;
  std::string kind;  // "user" or "host"
  std::vector<std::string> principals;
  int64_t validityHours = 24;
  std::string keyId;  // "" for the principals joined by commas
};
struct Signed {
  std::string certificate;  // the certificate line
  uint64_t serial = 0;
  std::string keyId;
};
inline constexpr int64_t kMaxValidityHours = 87600;  // ten years
// Checks the request (invalid input), then signs with a random serial and
// nonce, valid from five minutes ago (clocks drift) for validityHours.
// kNotFound without CA keys, kUnavailable while they are locked.
[[nodiscard]] Result<Signed> Sign(const SignRequest& request);

}  // namespace vantro::ssh
