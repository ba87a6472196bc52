// /ca.crt, /ca.pem, /ca.mobileconfig and /api/ca against the real binary,
// judged by openssl and Python's plistlib.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

// Two tests loop over this list, so a path added here must answer 404 with the shared text while
// no root exists, and 405 to a POST once one does.
const char* const kPaths[] = {"/ca.crt", "/ca.pem", "/ca.mobileconfig", "/api/ca"};

// Strips line ends from the back only; inner newlines and trailing spaces stay, and a string of
// nothing but line ends becomes empty.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The root's own file as openssl sees it.
std::string RootFingerprint(const Server& s) {
  std::string line =
      Trim(OpenSSL("x509 -in '" + s.store() + "/root/root.crt' -noout -fingerprint -sha256"));
  // Keeps what follows the first '=', the bare colon-separated hex. Without an '=', npos + 1 wraps
  // to 0 and the whole line is returned.
  return line.substr(line.find('=') + 1);
}

// The name is pasted into the JSON as it stands, so the caller must pass it already escaped for a
// JSON string. A failed ASSERT_EQ returns from this helper only; the calling test runs on.
void CreateRoot(const Server& s, const std::string& commonName) {
  Response made = Post(s, "/api/certs/root",
                       R"({"CommonName":")" + commonName +
                           R"(","Organization":["Home"],"ValidityYears":10,"KeyPassword":"pw"})");
  ASSERT_EQ(made.status, 200) << made.body;
}

TEST(TrustEndpoint, WithoutARootEveryFormAnswers404) {
  Server s;
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    Response r = Fetch(s.base() + path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "no root CA has been created yet\n");
  }
}

TEST(TrustEndpoint, DerPemAndInfoMatchTheStoredRoot) {
  Server s;
  CreateRoot(s, "Home Root CA");
  const std::string fingerprint = RootFingerprint(s);

  Response der = Fetch(s.base() + "/ca.crt");
  ASSERT_EQ(der.status, 200) << der.body;
  EXPECT_EQ(der.Header("Content-Type"), "application/x-x509-ca-cert");
  // No attachment: browsers that know the type offer to install it.
  EXPECT_FALSE(der.HasHeader("Content-Disposition"));
  // Saved because openssl reads it from disk, here and again for the PEM comparison below.
  WriteFile(s.dir() + "/ca.der", der.body);
  EXPECT_EQ(
      Trim(OpenSSL("x509 -inform DER -in '" + s.dir() + "/ca.der' -noout -fingerprint -sha256")),
      "sha256 Fingerprint=" + fingerprint);
  // Stricter than the fingerprint, which openssl computes from the certificate it parsed: here the
  // body must equal the DER encoding in every byte and in length.
  EXPECT_EQ(der.body, OpenSSL("x509 -in '" + s.store() + "/root/root.crt' -outform DER"));

  Response pem = Fetch(s.base() + "/ca.pem");
  ASSERT_EQ(pem.status, 200);
  EXPECT_EQ(pem.Header("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(pem.Header("Content-Disposition"), R"(attachment; filename="ca.pem")");
  // openssl's own PEM writing of the same certificate, byte for byte.
  EXPECT_EQ(pem.body, OpenSSL("x509 -inform DER -in '" + s.dir() + "/ca.der'"));

  Response info = Fetch(s.base() + "/api/ca");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.Header("Content-Type"), "application/json");
  // -esc_msb leaves non-ASCII bytes unescaped. The output keeps its "subject=" label, which the
  // script below prints in front of the JSON's Subject to match.
  const std::string subject = Trim(OpenSSL(
      "x509 -in '" + s.store() + "/root/root.crt' -noout -subject -nameopt oneline,-esc_msb"));
  const std::string dates = OpenSSL("x509 -in '" + s.store() + "/root/root.crt' -noout -dates");
  std::string python;
  // The JSON travels as a single-quoted shell argument, so it must hold no single quote itself.
  // strptime accepts only whole seconds with a literal Z; another time format, or a missing key,
  // raises and makes the exit status non-zero.
  ASSERT_EQ(Shell("python3 -c 'import json, sys, datetime\n"
                  "d = json.loads(sys.argv[1])\n"
                  "t = lambda s: int(datetime.datetime.strptime(s, "
                  "\"%Y-%m-%dT%H:%M:%SZ\").replace(tzinfo=datetime.timezone.utc).timestamp())\n"
                  "print(d[\"SHA256\"], t(d[\"NotBefore\"]), t(d[\"NotAfter\"]), "
                  "d[\"CommonName\"], sep=\"|\")\n"
                  "print(\"subject=\" + d[\"Subject\"])' '" +
                      info.body + "'",
                  &python),
            0)
      << python;
  // openssl prints notBefore and notAfter on separate lines. Both sides are compared as epoch
  // seconds, since the two date formats differ.
  const size_t nl = dates.find('\n');
  EXPECT_EQ(python, fingerprint + "|" + std::to_string(ParseOpenSSLTime(dates.substr(0, nl))) +
                        "|" + std::to_string(ParseOpenSSLTime(dates.substr(nl + 1))) +
                        "|Home Root CA\n" + subject + "\n");

  // HEAD: the same head without the body; other methods are refused.
  Response head = Fetch(s.base() + "/ca.crt", {.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(der.body.size()));
  EXPECT_EQ(head.body, "");
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    // A root exists by now, so the 405 is due to the method and not to a missing root.
    EXPECT_EQ(Fetch(s.base() + path, {.method = "POST", .sendBody = true}).status, 405);
  }
}

// The profile read by plistlib: one root payload holding exactly /ca.crt's
// bytes, names with XML markup characters intact, UUIDs that are UUIDs and
// stay the same from one download to the next.
TEST(TrustEndpoint, AppleProfileHoldsTheRoot) {
  Server s;
  // Escaped twice: the C++ literal \\\" puts \" into the JSON, which the server decodes to a plain
  // quote. The last two bytes are one UTF-8 letter.
  const std::string name = "Home <Root> & \\\"CA\\\" \xC3\xA9";
  CreateRoot(s, name);
  Response der = Fetch(s.base() + "/ca.crt");
  Response profile = Fetch(s.base() + "/ca.mobileconfig");
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile.Header("Content-Type"), "application/x-apple-aspen-config");
  EXPECT_EQ(Fetch(s.base() + "/ca.mobileconfig").body, profile.body);
  WriteFile(s.dir() + "/ca.der", der.body);
  WriteFile(s.dir() + "/ca.mobileconfig", profile.body);

  std::string out;
  // Any failed assert ends Python with a non-zero status. "[r] =" raises unless there is exactly
  // one payload, and the ids comparison holds only if both UUIDs are already written in upper-case
  // canonical form and differ from each other.
  ASSERT_EQ(
      Shell("cd '" + s.dir() +
                "' && python3 -c 'import plistlib, uuid\n"
                "p = plistlib.load(open(\"ca.mobileconfig\", \"rb\"))\n"
                "assert p[\"PayloadType\"] == \"Configuration\", p\n"
                "assert p[\"PayloadVersion\"] == 1\n"
                "[r] = p[\"PayloadContent\"]\n"
                "assert r[\"PayloadType\"] == \"com.apple.security.root\", r\n"
                "assert r[\"PayloadContent\"] == open(\"ca.der\", \"rb\").read()\n"
                "ids = {str(uuid.UUID(p[\"PayloadUUID\"])).upper(), "
                "str(uuid.UUID(r[\"PayloadUUID\"])).upper()}\n"
                "assert ids == {p[\"PayloadUUID\"], r[\"PayloadUUID\"]} and len(ids) == 2, ids\n"
                "assert r[\"PayloadIdentifier\"].startswith(p[\"PayloadIdentifier\"] + \".\")\n"
                "print(p[\"PayloadDisplayName\"]); print(r[\"PayloadDisplayName\"])'",
            &out),
      0)
      << out;
  EXPECT_EQ(out, "Home <Root> & \"CA\" \xC3\xA9\nHome <Root> & \"CA\" \xC3\xA9\n");
}

// Another root is another profile: a device holding both keeps both.
TEST(TrustEndpoint, ProfileIdentityFollowsTheRoot) {
  std::string first;
  std::string second;
  // Each pass starts its own server and creates a root under the same name, so the name alone
  // cannot account for a difference.
  for (std::string* out : {&first, &second}) {
    Server s;
    CreateRoot(s, "Home Root CA");
    Response profile = Fetch(s.base() + "/ca.mobileconfig");
    ASSERT_EQ(profile.status, 200);
    WriteFile(s.dir() + "/p", profile.body);
    // Prints identifier, profile UUID and root payload UUID, one per line; the doubled backslash
    // leaves the \n for Python to interpret.
    ASSERT_EQ(Shell("python3 -c 'import plistlib\n"
                    "p = plistlib.load(open(\"" +
                        s.dir() +
                        "/p\", \"rb\"))\n"
                        "print(p[\"PayloadIdentifier\"], p[\"PayloadUUID\"], "
                        "p[\"PayloadContent\"][0][\"PayloadUUID\"], sep=\"\\n\")'",
                    out),
              0);
  }
  // Each of the three differs, not only the line as a whole.
  for (size_t a = 0, b = 0; a < first.size() && b < second.size();) {
    size_t ea = first.find('\n', a);
    size_t eb = second.find('\n', b);
    EXPECT_NE(first.substr(a, ea - a), second.substr(b, eb - b));
    // Steps past the newline: with one at index 36 the next line starts at 37. Every line must end
    // in a newline, as print ensures, because npos + 1 would wrap to 0 and start the walk again.
    a = ea + 1;
    b = eb + 1;
  }
}

}  // namespace
}  // namespace vantro::test
