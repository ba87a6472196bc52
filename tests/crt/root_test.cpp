// Root CA creation against a real store in a scratch directory, judged by
// openssl; and the local-time calendar arithmetic behind every validity.
#include <openssl/bn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <filesystem>

#include "config/config.h"
#include "tests/crt/encode_support.h"
#include "tests/crt/store_shims.h"

namespace vantro::crt {
namespace {

using encode_test::ReadText;
using encode_test::ScratchDir;

// Points CERTS_PATH at a fresh store for one test.
class Store {
 public:
  Store() { vantro::config::Install({.certsPath = dir_.path()}); }
  ~Store() { vantro::config::Install({}); }
  std::string operator/(const std::string& rest) const { return dir_ / rest; }

 private:
  ScratchDir dir_;
};

// The value of the subject's serialNumber attribute.
std::string SerialNumberAttribute(Span name) {
  der::Reader in(name), rdns;
  if (!in.ReadElement(der::kSequence, &rdns)) return "?";
  while (!rdns.Empty()) {
    der::Reader set, atv;
    der::Oid oid;
    uint8_t tag;
    Span value;
    if (!rdns.ReadElement(der::kSet, &set) || !set.ReadElement(der::kSequence, &atv) ||
        !atv.ReadOid(&oid) || !atv.ReadAny(&tag, &value)) {
      return "?";
    }
    if (oid == der::Oid{2, 5, 4, 5}) return std::string(value.begin(), value.end());
  }
  return "";
}

std::string Decimal(Span twosComplement) {
  BIGNUM* bn = BN_bin2bn(twosComplement.data(), static_cast<int>(twosComplement.size()), nullptr);
  char* s = BN_bn2dec(bn);
  std::string out = s;
  OPENSSL_free(s);
  BN_free(bn);
  return out;
}

TEST(CreateRoot, WritesARootThatOpensslAcceptsAndNeverOverwritesIt) {
  Store store;
  model::CreateRootCertRequest req;
  req.CommonName = "Vantro Test Root";
  req.Organization = {"Example"};
  req.Country = {"DE"};
  req.ValidityYears = 30;
  req.KeyPassword = "pa ss";
  auto created = CreateRootKeyCertificate(req);
  ASSERT_TRUE(created) << created.error();

  const std::string crtPath = store / "root/root.crt", keyPath = store / "root/root.key";
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string crtText = ReadText(crtPath), keyText = ReadText(keyPath);
  EXPECT_TRUE(keyText.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));

  auto block = DecodeFirstPEM(crtText);
  ASSERT_TRUE(block);
  auto cert = encode_test::Parse(block->bytes);
  ASSERT_TRUE(cert);
  EXPECT_EQ(encode_test::ToHex(cert->issuer), encode_test::ToHex(cert->subject));
  EXPECT_LE(cert->serial.size(), 17u);
  EXPECT_EQ(SerialNumberAttribute(cert->subject), Decimal(cert->serial));
  EXPECT_TRUE(encode_test::Contains(
      cert->der, encode_test::Hex("30 0e 06 03 55 1d 0f 01 01 ff 04 04 03 02 01 86")));
  // Valid into the 2050s: a UTCTime notBefore and a GeneralizedTime notAfter.
  EXPECT_TRUE(encode_test::Contains(cert->tbs, encode_test::Hex("18 0f 32 30 35")));

  auto x509 = encode_test::Run("openssl x509 -in " + crtPath + " -noout -text");
  ASSERT_EQ(x509.status, 0) << x509.output;
  EXPECT_NE(x509.output.find("Public-Key: (4096 bit)"), std::string::npos);
  EXPECT_NE(x509.output.find("Exponent: 65537"), std::string::npos);
  EXPECT_NE(x509.output.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(
      x509.output.find("Subject: C = DE, O = Example, CN = Vantro Test Root, serialNumber = "),
      std::string::npos)
      << x509.output;

  // The key file opens with the password in openssl and belongs to the certificate.
  auto keyModulus = encode_test::Run("openssl pkcs8 -in " + keyPath +
                                     " -passin 'pass:pa ss' | openssl rsa -noout -modulus");
  auto certModulus = encode_test::Run("openssl x509 -in " + crtPath + " -noout -modulus");
  ASSERT_EQ(keyModulus.status, 0) << keyModulus.output;
  EXPECT_EQ(keyModulus.output, certModulus.output);

  // A second creation is refused and changes nothing.
  testing::internal::CaptureStdout();
  auto again = CreateRootKeyCertificate(req);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "certificate already exists");
  EXPECT_EQ(out, "certificate already exists\n");
  EXPECT_EQ(ReadText(crtPath), crtText);
  EXPECT_EQ(ReadText(keyPath), keyText);
}

TEST(CreateRoot, ZeroYearsAndEmptySubject) {
  Store store;
  model::CreateRootCertRequest req;  // empty lists, empty name, 0 years, no password
  ASSERT_TRUE(CreateRootKeyCertificate(req));
  auto block = DecodeFirstPEM(ReadText(store / "root/root.crt"));
  ASSERT_TRUE(block);
  auto cert = encode_test::Parse(block->bytes);
  ASSERT_TRUE(cert);
  EXPECT_GE(cert->notAfter - cert->notBefore, 0);
  EXPECT_LE(cert->notAfter - cert->notBefore, 1);
  // Only the serial number attribute is left in the subject.
  auto text = encode_test::OpensslText(cert->der);
  EXPECT_NE(text.find("Subject: serialNumber = "), std::string::npos) << text;
  // Without a password the key file is the plain PrivateKeyInfo, same label.
  std::string keyText = ReadText(store / "root/root.key");
  EXPECT_TRUE(keyText.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  auto key = encode_test::Run("sed 's/ENCRYPTED //' " + (store / "root/root.key") +
                              " | openssl pkey -noout -text");
  EXPECT_EQ(key.status, 0) << key.output;
}

TEST(CreateRoot, UnrepresentableValidityCreatesNothing) {
  for (int32_t years : {INT32_MAX, 7975}) {
    SCOPED_TRACE(years);
    Store store;
    model::CreateRootCertRequest req;
    req.ValidityYears = years;
    auto r = CreateRootKeyCertificate(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "asn1: structure error: cannot represent time as GeneralizedTime");
    EXPECT_FALSE(std::filesystem::exists(store / "root"));
  }
}

// A root that would end before it begins is the request's fault, refused before
// the slow key generation; so is a permitted domain that is no host name.
TEST(CreateRoot, RefusedRequestsCreateNothing) {
  struct Case {
    const char* name;
    int32_t years;
    std::vector<std::string> permitted;
    std::string error;
  } cases[] = {
      {"negative years", -5, {}, "ValidityYears must not be negative"},
      {"most negative years", INT32_MIN, {}, "ValidityYears must not be negative"},
      {"wildcard domain",
       1,
       {"*.example"},
       "invalid permitted DNS domain \"*.example\": not a host name"},
      {"empty domain",
       1,
       {"home.example", ""},
       "invalid permitted DNS domain \"\": not a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    model::CreateRootCertRequest req;
    req.ValidityYears = c.years;
    req.PermittedDNSDomains = c.permitted;
    auto r = CreateRootKeyCertificate(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_FALSE(std::filesystem::exists(store / "root"));
  }
}

TEST(CreateRoot, AFailedWriteLeavesNoRootDirectory) {
  Store store;
  // The child may write only small files: the directory is made, then the
  // certificate write fails with EFBIG.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      512, 512
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = CreateRootKeyCertificate({});
    bool ok = !r && r.error() == "write " + (store / "root/root.crt") + ": file too large";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(store / "root"));
  // The store is usable again at once.
  EXPECT_TRUE(CreateRootKeyCertificate({}));
}

// ---- Calendar years in local time ----------------------------------------------

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    hadOld_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

int64_t Utc(int64_t y, int mo, int d, int h, int mi, int s) {
  return der::UnixFromCivil({y, mo, d, h, mi, s});
}

TEST(AddYearsLocal, SameWallClockInTheLocalZone) {
  struct Case {
    const char* zone;
    int64_t from;
    int64_t years;
    int64_t expect;
  } cases[] = {
      {"UTC", Utc(2024, 2, 29, 12, 0, 0), 1, Utc(2025, 3, 1, 12, 0, 0)},
      {"UTC", Utc(2024, 2, 29, 12, 0, 0), 4, Utc(2028, 2, 29, 12, 0, 0)},
      {"UTC", Utc(2025, 5, 6, 7, 8, 9), 0, Utc(2025, 5, 6, 7, 8, 9)},
      {"UTC", Utc(2025, 5, 6, 7, 8, 9), -100, Utc(1925, 5, 6, 7, 8, 9)},
      // Winter (+01:00) to winter, summer (+02:00) to summer, far past 2038.
      {"Europe/Berlin", Utc(2025, 1, 15, 11, 0, 0), 1, Utc(2026, 1, 15, 11, 0, 0)},
      {"Europe/Berlin", Utc(2025, 7, 1, 10, 0, 0), 100, Utc(2125, 7, 1, 10, 0, 0)},
      {"Europe/Berlin", Utc(2025, 7, 1, 10, 0, 0), 3000, Utc(5025, 7, 1, 10, 0, 0)},
      // 29 February 00:30 local is still 28 February in UTC.
      {"Europe/Berlin", Utc(2024, 2, 28, 23, 30, 0), 1, Utc(2025, 2, 28, 23, 30, 0)},
      {"America/New_York", Utc(2024, 7, 4, 16, 0, 0), 30, Utc(2054, 7, 4, 16, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " +" + std::to_string(c.years));
    TimeZone tz(c.zone);
    EXPECT_EQ(AddYearsLocal(c.from, c.years), c.expect);
  }
}

TEST(AddYearsLocal, Int32ExtremesDoNotOverflow) {
  TimeZone tz("Europe/Berlin");
  const int64_t from = Utc(2025, 6, 1, 0, 0, 0);
  EXPECT_EQ(der::CivilFromUnix(AddYearsLocal(from, INT32_MAX)).year, 2025 + int64_t{INT32_MAX});
  EXPECT_EQ(der::CivilFromUnix(AddYearsLocal(from, INT32_MIN)).year, 2025 + int64_t{INT32_MIN});
}

}  // namespace
}  // namespace vantro::crt
