// OpenSSH public-key lines: "TYPE BASE64 [COMMENT]", the base64 being the
// key's wire form (RFC 4253, section 6.6), whose first string repeats TYPE.
// Each accepted type is read completely, its numbers checked, and nothing may
// follow: the blob is copied into the certificate as it is, so what sshd will
// later trust is exactly what was checked here.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "ssh/internal.h"

namespace vantro::ssh {
namespace {

// Leaves ample room: the blob of the largest accepted RSA key, with a modulus of 2048 octets,
// takes less than 3 KiB as base64, the rest being free for the comment.
constexpr size_t kMaxLine = 16 * 1024;
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 16384;

// The same curve under three names: type opens the key line, name is repeated inside the blob,
// group is what OpenSSL calls it. pointSize is 1 + 2 * the octets of a coordinate: 521 bits need
// 66 octets, so 133.
struct Curve {
  std::string_view type, name, group;
  size_t pointSize;  // uncompressed: 0x04, X, Y
  int bits;
};
// IsSupported and CheckBlob both read this table, so a new row reaches both; the list in the text
// of Unsupported is written by hand.
constexpr std::array<Curve, 3> kCurves{{
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", 65, 256},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", 97, 384},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", 133, 521},
}};

Error Malformed(std::string_view type) {
  return Error("the " + std::string(type) + " public key is malformed", ErrorKind::kInvalidInput);
}

// The type comes from the request and may be almost as long as the line, so 64 characters of it
// are quoted at most.
Error Unsupported(std::string_view type) {
  return Error("unsupported SSH key type \"" + std::string(type.substr(0, 64)) +
                   "\": use ssh-ed25519, ecdsa-sha2-nistp256, ecdsa-sha2-nistp384, "
                   "ecdsa-sha2-nistp521 or ssh-rsa (2048 bits or more)",
               ErrorKind::kInvalidInput);
}

// RFC 5656, section 3.1: the curve's name, then the point; OpenSSL checks
// that the point lies on the curve.
Result<int> CheckEcdsa(Reader& r, const Curve& c) {
  std::string name;
  Span point;
  if (!r.String(&name) || !r.String(&point) || !r.Empty()) return Fail(Malformed(c.type));
  // The size is compared before point[0] is read, so an empty point never gets indexed. Compressed
  // points, which start with 0x02 or 0x03, are refused.
  if (name != c.name || point.size() != c.pointSize || point[0] != 0x04) {
    return Fail(Malformed(c.type));
  }
  utils::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Length 0 makes OpenSSL measure the group name itself, so group must end in a NUL, as the
  // literals in kCurves do. The parameters point into the blob, which has to outlive the import.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>(c.group.data()), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  const bool imported = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Takes ownership at once, so the key is freed on every path; after a failed import it may hold
  // null, and the check is skipped.
  utils::PKeyPtr key(raw);
  bool valid = false;
  if (imported) {
    utils::PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    valid = check && EVP_PKEY_public_check(check.get()) == 1;
  }
  // A refused key leaves entries in the thread's OpenSSL error queue, where later code could take
  // them for its own failure.
  ERR_clear_error();
  if (!valid)
    return Fail(Error("the " + std::string(c.type) + " key is not a point on its curve",
                      ErrorKind::kInvalidInput));
  return c.bits;
}

// RFC 4253, section 6.6: e, then n.
Result<int> CheckRsa(Reader& r) {
  Span e, n;
  // The order of the calls is the wire order: each read moves r on, and Empty holds only once both
  // numbers are consumed.
  if (!r.Mpint(&e) || !r.Mpint(&n) || !r.Empty() || e.empty() || n.empty()) {
    return Fail(Malformed("ssh-rsa"));
  }
  utils::BnPtr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  utils::BnPtr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  if (!bn || !be) return Fail("out of memory");
  const int bits = BN_num_bits(bn.get());
  // Counts from the highest set bit, not from the octets: a modulus of 256 octets whose top bit is
  // clear has 2047 bits at most and is refused.
  if (bits < kMinRsaBits) {
    return Fail(Error(
        "the ssh-rsa key has " + std::to_string(bits) + " bits: RSA keys need 2048 bits or more",
        ErrorKind::kInvalidInput));
  }
  if (bits > kMaxRsaBits) {
    return Fail(Error("the ssh-rsa key has more than 16384 bits", ErrorKind::kInvalidInput));
  }
  // A product of odd primes is odd, and a usable exponent is odd and above 1, since exponent 1
  // would leave the message unchanged. The common 65537 has 17 bits and passes.
  if (!BN_is_odd(bn.get()) || !BN_is_odd(be.get()) || BN_is_one(be.get()) ||
      BN_num_bits(be.get()) > 64) {
    return Fail(Malformed("ssh-rsa"));
  }
  return bits;
}

// Checks the key inside the blob; returns its size in bits.
Result<int> CheckBlob(std::string_view type, Span blob) {
  Reader r(blob);
  std::string inner;
  if (!r.String(&inner)) return Fail(Malformed(type));
  // The type in the line is plain text beside the key; the one inside the blob decides how the
  // fields are read, so the two must agree.
  if (inner != type) {
    return Fail(Error(
        "the key line says " + std::string(type.substr(0, 64)) + " but its key is of another type",
        ErrorKind::kInvalidInput));
  }
  if (type == "ssh-ed25519") {
    Span key;
    // With its two length prefixes and the type string, an accepted blob is 4 + 11 + 4 + 32 = 51
    // octets.
    if (!r.String(&key) || !r.Empty() || key.size() != 32) return Fail(Malformed(type));
    return 256;
  }
  if (type == "ssh-rsa") return CheckRsa(r);
  for (const Curve& c : kCurves) {
    if (type == c.type) return CheckEcdsa(r, c);
  }
  return Fail(Unsupported(type));
}

bool IsSupported(std::string_view type) {
  if (type == "ssh-ed25519" || type == "ssh-rsa") return true;
  for (const Curve& c : kCurves) {
    if (type == c.type) return true;
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Cuts the line from the left by narrowing one view: type, base64, then whatever remains as the
// comment, which may be empty or hold blanks.
Result<PublicKey> ParsePublicKeyLine(std::string_view line) {
  if (line.size() > kMaxLine) {
    return Fail(Error("the public key line is longer than 16 KiB", ErrorKind::kInvalidInput));
  }
  while (!line.empty() && (IsBlank(line.front()) || line.front() == '\n' || line.front() == '\r'))
    line.remove_prefix(1);
  while (!line.empty() && (IsBlank(line.back()) || line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.empty()) return Fail(Error("publicKey is empty", ErrorKind::kInvalidInput));
  // The comment is carried into the certificate's line, where a line break would split it in two.
  // Tabs stay, as they separate fields.
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return Fail(Error("the public key must be one line", ErrorKind::kInvalidInput));
    }
  }
  size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  const std::string_view type = line.substr(0, end);
  // Tested before the base64 is decoded, so a key of another kind is answered with the list of
  // accepted types and not with a decoding error.
  if (!IsSupported(type)) return Fail(Unsupported(type));
  line.remove_prefix(end);
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  auto blob = Base64Decode(line.substr(0, end));
  // A line with a type alone decodes to an empty blob without an error, hence the second test.
  if (!blob || blob->empty()) {
    return Fail(Error("the public key's base64 is malformed", ErrorKind::kInvalidInput));
  }
  line.remove_prefix(end);
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  auto bits = CheckBlob(type, *blob);
  if (!bits) return Fail(bits.error());
  return PublicKey{std::string(type), std::move(*blob), std::string(line), *bits};
}

// The wire form of a CA's public half, used for its .pub line and embedded in each certificate it
// signs.
Result<Bytes> Ed25519Blob(EVP_PKEY* key) {
  std::array<uint8_t, 32> raw{};
  size_t len = raw.size();
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != raw.size()) {
    ERR_clear_error();
    return Fail("ssh: the CA key is not an Ed25519 key");
  }
  Writer w;
  w.String("ssh-ed25519").String(raw);
  return w.Take();
}

// Adds no newline; PublicLine appends one for the files. Serves certificates too, with the
// certificate as blob. An empty comment leaves no trailing space.
std::string PublicKeyLine(std::string_view type, Span blob, std::string_view comment) {
  std::string line = std::string(type) + " " + Base64Encode(blob);
  if (!comment.empty()) line += " " + std::string(comment);
  return line;
}

}  // namespace vantro::ssh
