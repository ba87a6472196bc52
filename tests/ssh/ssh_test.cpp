// The SSH wire encoder against RFC 4251's and RFC 4648's own examples, the
// public-key line parser against keys made by ssh-keygen, and the
// certificate read back field by field with its signature checked by
// OpenSSL. ssh-keygen and sshd judge whole certificates in
// tests/e2e/ssh_certificates_test.cpp.
#include "ssh/ssh.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "utils/openssl_ptr.h"

namespace vantro::ssh {
namespace {

// Checks the encoder and the parsers from the smallest unit up: integers, strings and mpints
// first, then base64, key lines, principals and whole certificates. B spells out expected octets,
// and Fixture loads key files from the fixture directory. Writer builds octets through chained
// calls ended by Take, and Reader walks them again, so the certificate test can take apart what
// EncodeCertificate put together. The refusal tests compare the beginning of the error text and
// the error kind, so both are part of what callers may rely on.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  // Taking ints lets one list mix numbers and characters, as in {0, 0, 0, 7, 't'}; the cast brings
  // each back to one octet.
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A file that cannot be opened yields an empty string, not a failure here, so it shows up later in
// the caller's checks. The final line break is kept.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VANTRO_FIXTURES) + "/ssh/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SshWire, EncodesRfc4251Examples) {
  struct Case {
    const char* name;
    Bytes got, want;
  };
  const Case cases[] = {
      {"uint32 699921578", Writer().Uint32(0x29b7f4aa).Take(), B({0x29, 0xb7, 0xf4, 0xaa})},
      {"uint64", Writer().Uint64(0x0102030405060708).Take(), B({1, 2, 3, 4, 5, 6, 7, 8})},
      {"string testing", Writer().String("testing").Take(),
       B({0, 0, 0, 7, 't', 'e', 's', 't', 'i', 'n', 'g'})},
      {"mpint 0", Writer().Mpint(Bytes{}).Take(), B({0, 0, 0, 0})},
      {"mpint 0 from zero octets", Writer().Mpint(B({0, 0})).Take(), B({0, 0, 0, 0})},
      {"mpint 9a378f9b2e332a7",
       Writer().Mpint(B({0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7})).Take(),
       B({0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7})},
      {"mpint 80 gets a sign octet", Writer().Mpint(B({0x80})).Take(), B({0, 0, 0, 2, 0, 0x80})},
      {"mpint leading zeros dropped", Writer().Mpint(B({0, 0, 0x7f})).Take(),
       B({0, 0, 0, 1, 0x7f})},
      {"name-list ()", Writer().NameList({}).Take(), B({0, 0, 0, 0})},
      {"name-list (zlib)", Writer().NameList({"zlib"}).Take(), B({0, 0, 0, 4, 'z', 'l', 'i', 'b'})},
      {"name-list (zlib,none)", Writer().NameList({"zlib", "none"}).Take(),
       B({0, 0, 0, 9, 'z', 'l', 'i', 'b', ',', 'n', 'o', 'n', 'e'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Integers are big-endian, and strings, mpints and name-lists start with a four-octet length.
    // Mpint takes an unsigned magnitude: 0x80 has its top bit set and would read as negative, so a
    // zero octet goes in front and the length becomes 2. Leading zeros are dropped first, so 00 00
    // 7f becomes length 1 and 7f, and zero has length 0 with no octets at all.
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(SshWire, ReaderTakesCanonicalFormsOnly) {
  // Valid mpints read back to their magnitude.
  Span m;
  // Two mpints back to back: length 2 with 00 80, then length 0, which is zero.
  Bytes ok = B({0, 0, 0, 2, 0, 0x80, 0, 0, 0, 0});
  Reader r(ok);
  ASSERT_TRUE(r.Mpint(&m));
  // The sign octet belongs to the encoding and is not handed out.
  EXPECT_EQ(Bytes(m.begin(), m.end()), B({0x80}));
  ASSERT_TRUE(r.Mpint(&m));
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(r.Empty());

  struct Bad {
    const char* why;
    Bytes bytes;
  };
  const Bad bad[] = {
      {"negative", B({0, 0, 0, 1, 0x80})},     {"needless zero octet", B({0, 0, 0, 2, 0, 0x7f})},
      {"lone zero octet", B({0, 0, 0, 1, 0})}, {"length beyond the input", B({0, 0, 0, 5, 1, 2})},
      {"short length", B({0, 0, 0})},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    Reader br(b.bytes);
    EXPECT_FALSE(br.Mpint(&m));
    // Rest still counts the length field. For "length beyond the input" the four length octets are
    // readable and only the body is short, so the reader has to go back over them.
    EXPECT_EQ(br.Rest().size(), b.bytes.size()) << "a failed read must not advance";
  }
}

TEST(SshBase64, Rfc4648VectorsBothWaysAndStrictDecoding) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(plain);
    Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(Base64Encode(bytes), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
  // Besides wrong padding, foreign characters and text after the end, this covers unused bits that
  // are not zero. "Zg==" is the one spelling of "f": h in "Zh==" has the value 33, binary 100001,
  // whose last four bits go unused and must be zero. In "Zm9=" the 9 has the value 61, binary
  // 111101, and its last two bits break the same rule.
  for (const char* bad : {"Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z!==", "Zm9v ", "=Zm9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

TEST(SshPublicKey, AcceptsKeysMadeBySshKeygen) {
  struct Case {
    const char* file;
    const char* type;
    // The curve size for ECDSA keys, the modulus size for RSA, and 256 for Ed25519.
    int bits;
  };
  const Case cases[] = {
      {"ed25519.pub", "ssh-ed25519", 256},
      {"ecdsa256.pub", "ecdsa-sha2-nistp256", 256},
      {"ecdsa384.pub", "ecdsa-sha2-nistp384", 384},
      {"ecdsa521.pub", "ecdsa-sha2-nistp521", 521},
      {"rsa2048.pub", "ssh-rsa", 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string line = Fixture(c.file);
    auto key = ParsePublicKeyLine(line);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->type, c.type);
    EXPECT_EQ(key->bits, c.bits);
    // The certificate test below looks for the same prefix at the end of its line.
    EXPECT_TRUE(key->comment.starts_with("fx-"));
    // Written back, the line is the one ssh-keygen wrote.
    EXPECT_EQ(PublicKeyLine(key->type, key->blob, key->comment) + "\n", line);
  }
}

TEST(SshPublicKey, RefusesWhatItCannotTrust) {
  const std::string ed = Fixture("ed25519.pub");
  // "ssh-ed25519 " is 12 characters long, so the base64 starts at 12 and runs up to the space
  // before the comment.
  const std::string edBase64 = ed.substr(12, ed.find(' ', 12) - 12);
  auto edBlob = *Base64Decode(edBase64);

  // A complete key with one octet too many, so it is refused only if the parser insists on
  // reaching the end of the blob.
  Bytes trailing = edBlob;
  trailing.push_back(0);
  // "ecdsa-sha2-nistp256 " takes 20 characters. The blob holds 23 octets of type, 12 of curve name
  // and 69 of point, each with its length field: 104 octets, which is 140 characters of base64.
  Bytes offCurve = *Base64Decode(Fixture("ecdsa256.pub").substr(20, 140));
  // The last octet ends the point's y coordinate. All lengths stay right, so the blob still parses
  // and the refusal has to come from the curve check.
  offCurve.back() ^= 0x01;

  struct Case {
    const char* why;
    std::string line;
    // The beginning of the message only; some messages go on after it.
    std::string error;
  };
  const Case cases[] = {
      {"DSA", Fixture("dsa.pub"), "unsupported SSH key type \"ssh-dss\""},
      {"security key", "sk-ssh-ed25519@openssh.com " + edBase64,
       "unsupported SSH key type \"sk-ssh-ed25519@openssh.com\""},
      {"a certificate", "ssh-ed25519-cert-v01@openssh.com " + edBase64,
       "unsupported SSH key type \"ssh-ed25519-cert-v01@openssh.com\""},
      {"RSA 1024", Fixture("rsa1024.pub"), "the ssh-rsa key has 1024 bits"},
      {"type differs from the blob's", "ssh-rsa " + edBase64, "the key line says ssh-rsa"},
      {"bytes after the key", "ssh-ed25519 " + Base64Encode(trailing),
       "the ssh-ed25519 public key is malformed"},
      {"point off the curve", "ecdsa-sha2-nistp256 " + Base64Encode(offCurve),
       "the ecdsa-sha2-nistp256 key is not a point on its curve"},
      {"broken base64", "ssh-ed25519 AAAA%AAA", "the public key's base64 is malformed"},
      {"two lines", "ssh-ed25519 " + edBase64 + "\nssh-ed25519 " + edBase64,
       "the public key must be one line"},
      {"empty", " \n", "publicKey is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto key = ParsePublicKeyLine(c.line);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_TRUE(key.error().starts_with(c.error)) << key.error();
  }
}

TEST(SshCertificate, PrincipalsAreCheckedOneByOne) {
  EXPECT_TRUE(CheckPrincipals({"root", "alice", "web-1.example.com", "ünïcode"}));
  // One bad entry refuses the whole list, as {"ok", ""} shows, and so does an empty list. The
  // limits are tried one step beyond: 256 octets against 255, and 257 names against 256. The NUL
  // case passes its length, since a plain literal would end at the NUL and leave a valid "a".
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{}, "name at least one principal"},
      {{"ok", ""}, "a principal is empty"},
      {{"a,b"}, "the principal \"a,b\" holds a comma"},
      {{"a b"}, "the principal \"a b\" holds a space"},
      {{"a\nb"}, "a principal holds a control character"},
      {{std::string("a\0b", 3)}, "a principal holds a control character"},
      {{std::string(256, 'x')}, "a principal is longer than 255 octets"},
      {std::vector<std::string>(257, "x"), "at most 256 principals"},
  };
  for (const auto& [list, error] : bad) {
    SCOPED_TRACE(error);
    auto checked = CheckPrincipals(list);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_TRUE(checked.error().starts_with(error)) << checked.error();
  }
}

// Reads a certificate back in the order of its definition and checks the CA
// signature over everything before it.
TEST(SshCertificate, ReadsBackFieldByFieldAndVerifies) {
  utils::PKeyPtr ca(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ca);
  // The CA's public key in wire form, compared later with the signature key inside the
  // certificate.
  auto caBlob = Ed25519Blob(ca.get());
  ASSERT_TRUE(caBlob);
  for (const char* file : {"ed25519.pub", "ecdsa384.pub", "rsa2048.pub"}) {
    for (CertKind kind : {CertKind::kUser, CertKind::kHost}) {
      SCOPED_TRACE(std::string(file) + (kind == CertKind::kUser ? " user" : " host"));
      CertTemplate t;
      t.key = *ParsePublicKeyLine(Fixture(file));
      t.kind = kind;
      // Top and bottom bits are both set, so cutting the serial to 32 bits or swapping its octets
      // would show.
      t.serial = 0x8000000000000001;
      // A fixed nonce, so the field can be compared after reading it back.
      t.nonce = Bytes(32, 0xab);
      t.keyId = "id 1";
      t.principals = {"root", "alice"};
      t.validAfter = 1700000000;
      t.validBefore = 1700086400;
      auto cert = EncodeCertificate(t, ca.get());
      ASSERT_TRUE(cert) << cert.error();

      // The second reader walks the subject's own key blob, to find the fields that the
      // certificate has to repeat.
      Reader r(*cert), key(t.key.blob);
      std::string type, keyType, keyId;
      Span nonce, principals, critical, extensions, reserved, signatureKey, signature;
      uint64_t serial = 0, after = 0, before = 0;
      uint32_t certKind = 0;
      ASSERT_TRUE(r.String(&type));
      EXPECT_EQ(type, t.key.type + "-cert-v01@openssh.com");
      ASSERT_TRUE(r.String(&nonce));
      EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), t.nonce);
      // Steps over the type string. The certificate carries the key's remaining fields without it,
      // as its own type string stands at the front.
      ASSERT_TRUE(key.String(&keyType));
      const Span fields = key.Rest();
      // Must hold before the comparison and the subspan below, which would otherwise run past the
      // end of a short certificate.
      ASSERT_GE(r.Rest().size(), fields.size());
      EXPECT_TRUE(std::equal(fields.begin(), fields.end(), r.Rest().begin()));
      Reader rest(r.Rest().subspan(fields.size()));
      // The reads follow the order on the wire, and && stops at the first that fails. Swapping two
      // of them would read the wrong fields.
      ASSERT_TRUE(rest.Uint64(&serial) && rest.Uint32(&certKind) && rest.String(&keyId) &&
                  rest.String(&principals) && rest.Uint64(&after) && rest.Uint64(&before) &&
                  rest.String(&critical) && rest.String(&extensions) && rest.String(&reserved) &&
                  rest.String(&signatureKey));
      // Has to be taken after the signature key and before the signature is read: what lies in
      // front of the reader at this point is exactly what the CA signed.
      const size_t signedSize = cert->size() - rest.Rest().size();
      ASSERT_TRUE(rest.String(&signature));
      EXPECT_TRUE(rest.Empty());
      EXPECT_EQ(serial, t.serial);
      // The enumerators carry the numbers used on the wire, so changing their values changes the
      // certificates.
      EXPECT_EQ(certKind, static_cast<uint32_t>(kind));
      EXPECT_EQ(keyId, "id 1");
      // The field is a string that itself holds one string for each principal, in the order given.
      EXPECT_EQ(Bytes(principals.begin(), principals.end()),
                Writer().String("root").String("alice").Take());
      EXPECT_EQ(after, 1700000000u);
      EXPECT_EQ(before, 1700086400u);
      EXPECT_TRUE(critical.empty());
      EXPECT_TRUE(reserved.empty());
      // Each flag is a name followed by an empty string, in byte order of the names, which puts
      // the capital X before the lower-case letters. Host certificates carry none of them.
      Writer flags;
      for (const char* n : {"permit-X11-forwarding", "permit-agent-forwarding",
                            "permit-port-forwarding", "permit-pty", "permit-user-rc"}) {
        flags.String(n).String(std::string_view());
      }
      EXPECT_EQ(Bytes(extensions.begin(), extensions.end()),
                kind == CertKind::kUser ? flags.bytes() : Bytes{});
      EXPECT_EQ(Bytes(signatureKey.begin(), signatureKey.end()), *caBlob);

      // The signature field is a string with two strings inside: the algorithm name and the raw
      // signature.
      Reader sig(signature);
      std::string sigType;
      Span sigBytes;
      ASSERT_TRUE(sig.String(&sigType) && sig.String(&sigBytes) && sig.Empty());
      EXPECT_EQ(sigType, "ssh-ed25519");
      utils::MdCtxPtr ctx(EVP_MD_CTX_new());
      // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the message in
      // a single call, not in pieces.
      ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, ca.get()), 1);
      EXPECT_EQ(
          EVP_DigestVerify(ctx.get(), sigBytes.data(), sigBytes.size(), cert->data(), signedSize),
          1);

      // The line ends with the comment of the subject's key, which the template brought along from
      // the fixture.
      const std::string line = CertificateLine(t, *cert);
      EXPECT_TRUE(line.starts_with(type + " " + Base64Encode(*cert) + " fx-"));
    }
  }
}

}  // namespace
}  // namespace vantro::ssh
