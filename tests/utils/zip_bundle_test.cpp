// The download bundle, checked field by field against the fixed layout and
// read back by independent readers (Info-ZIP's unzip and Python's zipfile).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/utils.h"
#include "utils/zip.h"

namespace vantro::utils {
namespace {

// Builds archives with CreateDomainZip and ZipWriter and checks the bundles in two ways:
// CheckLayout reads the bytes at computed offsets, and RunCommand starts outside readers on a
// saved copy. CheckLayout returns what it found as Member records, which the tests compare with
// the inputs and the readers' output. The fixture owns a temporary directory for inputs, archive
// and Python script; unzip and python3 must be installed. RunCommand returns the command's exit
// code, or -1 when it could not be started or was ended by a signal, and fills output with both
// output streams.
int RunCommand(const std::string& command, std::string* output) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  output->clear();
  char buf[4096];
  // Appends by length, because the output can be a binary member with zero bytes in it.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output->append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Little-endian: the bytes 50 4b give 0x4b50. The casts keep bytes from 80 up from turning
// negative, and at() throws past the end, so a short archive fails the test instead of being read
// out of bounds.
uint32_t U16(const std::string& z, uint64_t at) {
  return static_cast<unsigned char>(z.at(at)) | static_cast<unsigned char>(z.at(at + 1)) << 8;
}

uint32_t U32(const std::string& z, uint64_t at) { return U16(z, at) | U16(z, at + 2) << 16; }

// Names and contents may hold blanks, zero bytes or broken UTF-8; in hex each becomes one word
// that a stream can read and a trace can show. An empty text gives no word at all.
std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Python's zipfile lists the members in central-directory order with the
// fields it took from the central headers, and reads each member (which
// checks its CRC-32). One line per member.
constexpr const char* kPythonReader = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        data = z.read(i)
        print(i.filename.encode("utf-8").hex(), i.flag_bits, i.compress_type, i.CRC,
              i.file_size, i.compress_size, i.header_offset, data.hex())
)PY";

class ZipBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantro-zip-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/reader.py") << kPythonReader;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Put(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed by the end of this line and the path
    // can be handed on at once.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Uses one file name, so each call replaces the archive before it.
  std::string SaveArchive(const std::string& archive) { return Put("bundle.zip", archive); }

  std::string dir_;
};

// Typical PEM-like content, plus a larger incompressible member that takes
// several rounds through the compressor.
std::string PemLike() {
  std::string s = "-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < 30; ++i)
    s += "MIIDazCCAlOgAwIBAgIUJ3q+line" + std::to_string(i) + "AQEBCwUAMEUxCzAJBgNV\n";
  return s + "-----END CERTIFICATE-----\n";
}

std::string Noise(size_t n) {
  std::string s(n, '\0');
  // A fixed start value gives the same bytes on each run. It must not be zero, because the shift
  // and xor steps below would then produce only zeros.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

struct Member {
  uint64_t localOffset;
  // flags comes from the local header, the other three from the data descriptor, since the local
  // header holds zeros in their place.
  uint32_t flags, crc, compressed, size;
};

// Walks the archive by the fixed layout and checks every header field the
// writer is responsible for. Returns the two members as the data descriptors
// describe them.
std::vector<Member> CheckLayout(const std::string& z, const std::string& domain) {
  std::vector<Member> members;
  const std::string names[2] = {domain + ".crt", domain + ".key"};
  uint64_t at = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE("local header of " + name);
    Member m{};
    m.localOffset = at;
    EXPECT_EQ(U32(z, at), 0x04034b50u);
    EXPECT_EQ(U16(z, at + 4), 20u);  // version needed
    m.flags = U16(z, at + 6);
    EXPECT_EQ(U16(z, at + 8), 8u);   // Deflate
    EXPECT_EQ(U16(z, at + 10), 0u);  // time
    EXPECT_EQ(U16(z, at + 12), 0u);  // date
    EXPECT_EQ(U32(z, at + 14), 0u);  // crc: in the descriptor
    EXPECT_EQ(U32(z, at + 18), 0u);
    EXPECT_EQ(U32(z, at + 22), 0u);
    EXPECT_EQ(U16(z, at + 26), name.size());
    EXPECT_EQ(U16(z, at + 28), 0u);
    EXPECT_EQ(z.substr(at + 30, name.size()), name);
    members.push_back(m);
    // The data descriptor is the signature whose compressed-size field equals
    // its own distance from the start of the data.
    uint64_t dataStart = at + 30 + name.size();
    bool found = false;
    // A descriptor takes 16 bytes: signature, CRC-32, compressed size and size. The bound keeps a
    // whole one inside the archive.
    for (uint64_t d = dataStart; d + 16 <= z.size(); ++d) {
      if (U32(z, d) != 0x08074b50u || U32(z, d + 8) != d - dataStart) continue;
      members.back().crc = U32(z, d + 4);
      members.back().compressed = U32(z, d + 8);
      members.back().size = U32(z, d + 12);
      at = d + 16;
      found = true;
      break;
    }
    EXPECT_TRUE(found) << "no data descriptor";
    // Without a descriptor the next offset is unknown. Callers notice the empty result through
    // their check for two members.
    if (!found) return {};
  }
  const uint64_t l1 = names[0].size(), l2 = names[1].size();
  const uint64_t c1 = members[0].compressed, c2 = members[1].compressed;
  // 30 bytes of header, the name, the data and 16 bytes of descriptor make 46 + l1 + c1. Two such
  // members give the 92 on the next line.
  EXPECT_EQ(members[1].localOffset, 46 + l1 + c1);
  EXPECT_EQ(at, 92 + l1 + l2 + c1 + c2);  // central directory start
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("central header of " + names[i]);
    const Member& m = members[i];
    EXPECT_EQ(U32(z, at), 0x02014b50u);
    EXPECT_EQ(U16(z, at + 4), 20u);  // made by: MS-DOS, 2.0
    EXPECT_EQ(U16(z, at + 6), 20u);
    EXPECT_EQ(U16(z, at + 8), m.flags);
    EXPECT_EQ(U16(z, at + 10), 8u);
    EXPECT_EQ(U16(z, at + 12), 0u);
    EXPECT_EQ(U16(z, at + 14), 0u);
    EXPECT_EQ(U32(z, at + 16), m.crc);
    EXPECT_EQ(U32(z, at + 20), m.compressed);
    EXPECT_EQ(U32(z, at + 24), m.size);
    EXPECT_EQ(U16(z, at + 28), names[i].size());
    for (int off : {30, 32, 34, 36}) EXPECT_EQ(U16(z, at + off), 0u) << off;
    EXPECT_EQ(U32(z, at + 38), 0u);
    EXPECT_EQ(U32(z, at + 42), m.localOffset);
    EXPECT_EQ(z.substr(at + 46, names[i].size()), names[i]);
    at += 46 + names[i].size();
  }
  SCOPED_TRACE("end record");
  EXPECT_EQ(U32(z, at), 0x06054b50u);
  EXPECT_EQ(U16(z, at + 4), 0u);
  EXPECT_EQ(U16(z, at + 6), 0u);
  EXPECT_EQ(U16(z, at + 8), 2u);
  EXPECT_EQ(U16(z, at + 10), 2u);
  // The directory size: two headers of 46 bytes plus the names. The next field is the directory's
  // start, where 92 comes from two times 30 + 16 instead.
  EXPECT_EQ(U32(z, at + 12), 92 + l1 + l2);
  EXPECT_EQ(U32(z, at + 16), 92 + l1 + l2 + c1 + c2);
  EXPECT_EQ(U16(z, at + 20), 0u);
  EXPECT_EQ(z.size(), at + 22);
  // Members, directory and the 22-byte end record make 206 + 2 * (l1 + l2) + c1 + c2. Since l1 +
  // l2 is 2 * domain.size() + 8, the fixed part becomes 222 + 4 * domain.size().
  EXPECT_EQ(z.size(), 222 + 4 * domain.size() + c1 + c2);
  return members;
}

TEST_F(ZipBundleTest, IndependentReadersExtractBothMembers) {
  const std::string cert = PemLike();
  const std::string key = Noise(200000) + PemLike();
  auto zip = CreateDomainZip(Put("cert.pem", cert), Put("key.pem", key), "a.example");
  ASSERT_TRUE(zip.has_value()) << zip.error();

  auto members = CheckLayout(*zip, "a.example");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].size, cert.size());
  EXPECT_EQ(members[1].size, key.size());
  // The fixed figures for a.example.
  EXPECT_EQ(zip->size(), 258 + members[0].compressed + members[1].compressed);
  // The end record is 22 bytes long and keeps the directory size at offset 12, hence 10 from the
  // end: 92 plus two names of 13 bytes gives 118. The 258 above is 222 + 4 * 9.
  EXPECT_EQ(U32(*zip, zip->size() - 10), 118u);

  std::string path = SaveArchive(*zip);
  std::string out;
  EXPECT_EQ(RunCommand("unzip -t '" + path + "'", &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  // -p writes the bare member. RunCommand merges the error stream into it, so a warning would also
  // make the comparison fail.
  EXPECT_EQ(RunCommand("unzip -p '" + path + "' a.example.crt", &out), 0);
  EXPECT_EQ(out, cert);
  EXPECT_EQ(RunCommand("unzip -p '" + path + "' a.example.key", &out), 0);
  // Compared inside EXPECT_TRUE so that a failure does not print 200 kB of binary data.
  EXPECT_TRUE(out == key) << "key member differs";

  ASSERT_EQ(RunCommand("python3 '" + dir_ + "/reader.py' '" + path + "'", &out), 0) << out;
  std::istringstream lines(out);
  const std::string names[2] = {"a.example.crt", "a.example.key"};
  const std::string* contents[2] = {&cert, &key};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    std::string name, data;
    uint64_t flags, method, crc, size, compressed, offset;
    // Same order as in the script's print call; a field added there has to be added here.
    ASSERT_TRUE(lines >> name >> flags >> method >> crc >> size >> compressed >> offset >> data);
    EXPECT_EQ(name, Hex(names[i]));
    EXPECT_EQ(flags, 0x0008u);
    EXPECT_EQ(method, 8u);
    EXPECT_EQ(crc, members[i].crc);
    EXPECT_EQ(size, contents[i]->size());
    EXPECT_EQ(compressed, members[i].compressed);
    EXPECT_EQ(offset, members[i].localOffset);
    EXPECT_TRUE(data == Hex(*contents[i])) << "content differs";
  }
  std::string rest;
  EXPECT_FALSE(lines >> rest) << "unexpected member " << rest;
}

// Bit 11 goes with UTF-8 names holding anything outside " " to "}" or a
// backslash; all four headers carry the same value.
TEST_F(ZipBundleTest, Utf8FlagRule) {
  struct Case {
    std::string domain;
    // 0x0008 is bit 3, which announces the data descriptor; 0x0808 adds bit 11, 0x0800.
    uint32_t flags;
  };
  const Case cases[] = {
      {"a.example", 0x0008},
      {"my-host_1.example.org", 0x0008},
      {"a}b", 0x0008},               // "}" is the last plain character
      {"\xc3\xbc.example", 0x0808},  // ü
      {"a~b", 0x0808},               // tilde
      {"a\\b", 0x0808},              // backslash
      {"a\x01"
       "b",
       0x0808},                      // control character
      {"\xff.example", 0x0008},      // not UTF-8: no claim about the encoding
      {"\xc3\x28.example", 0x0008},  // broken sequence
  };
  std::string cert = Put("cert.pem", "c"), key = Put("key.pem", "k");
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.domain));
    auto zip = CreateDomainZip(cert, key, c.domain);
    ASSERT_TRUE(zip.has_value()) << zip.error();
    auto members = CheckLayout(*zip, c.domain);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].flags, c.flags);
    EXPECT_EQ(members[1].flags, c.flags);
    std::string out;
    EXPECT_EQ(RunCommand("unzip -t '" + SaveArchive(*zip) + "'", &out), 0) << out;
  }

  // A reader honours the flag: Python decodes the name as UTF-8.
  auto zip = CreateDomainZip(cert, key, "\xc3\xbc.example");
  ASSERT_TRUE(zip.has_value());
  std::string out;
  ASSERT_EQ(RunCommand("python3 '" + dir_ + "/reader.py' '" + SaveArchive(*zip) + "'", &out), 0)
      << out;
  // The first field is the name as Python decoded it, encoded again as UTF-8. Without bit 11
  // zipfile would take the bytes as code page 437 and the hex would differ.
  EXPECT_EQ(out.substr(0, out.find(' ')), Hex("\xc3\xbc.example.crt"));
}

TEST_F(ZipBundleTest, EmptyCertificateFile) {
  auto zip = CreateDomainZip(Put("cert.pem", ""), Put("key.pem", "key"), "a.example");
  ASSERT_TRUE(zip.has_value()) << zip.error();
  auto members = CheckLayout(*zip, "a.example");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].size, 0u);
  EXPECT_EQ(members[0].crc, 0u);
  std::string path = SaveArchive(*zip), out;
  EXPECT_EQ(RunCommand("unzip -t '" + path + "'", &out), 0) << out;
  // The exit code here is that of wc, so only the check above tells whether unzip accepts the
  // archive.
  EXPECT_EQ(RunCommand("unzip -p '" + path + "' a.example.crt | wc -c", &out), 0);
  EXPECT_EQ(out, "0\n");
}

TEST_F(ZipBundleTest, UnreadableFilesFailTheWholeBundle) {
  std::string cert = Put("cert.pem", "cert");
  std::string key = Put("key.pem", "key");
  std::string missing = dir_ + "/missing.pem";
  std::string directory = dir_ + "/adir";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);

  struct Case {
    const char* name;
    std::string certPath, keyPath, want;
  };
  // In the first row the certificate is readable and only the key fails; the result must still
  // hold no archive. In the last row both paths are bad and the certificate's error must win.
  const Case cases[] = {
      {"missing key after a complete member 1", cert, missing,
       "open " + missing + ": no such file or directory"},
      {"key is a directory", cert, directory, "read " + directory + ": is a directory"},
      {"missing certificate", missing, key, "open " + missing + ": no such file or directory"},
      {"certificate failure comes first", directory, missing,
       "read " + directory + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto zip = CreateDomainZip(c.certPath, c.keyPath, "a.example");
    ASSERT_FALSE(zip.has_value());
    EXPECT_EQ(zip.error(), c.want);
  }
}

// Sizes and offsets that reach 4 GiB do not fit the plain fields; the writer
// refuses them rather than wrapping. The threshold is lowered so the test
// need not allocate gigabytes.
TEST(ZipWriter, RefusesWhatWouldNeedZip64) {
  {
    SCOPED_TRACE("member content");
    std::string out;
    // The second argument replaces the 4 GiB threshold with 1000; the error text still names 4
    // GiB.
    ZipWriter w(out, 1000);
    ASSERT_TRUE(w.CreateHeader("big").has_value());
    // 999 bytes stay under the limit and the next one reaches it, so a size equal to the limit is
    // already refused.
    ASSERT_TRUE(w.Write(std::string(999, 'a')).has_value());
    auto r = w.Write("b");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "zip: big reaches 4 GiB, which needs ZIP64 (not supported)");
    EXPECT_EQ(w.Close().error(), r.error());  // the failure sticks
  }
  {
    SCOPED_TRACE("offset of a later member");
    std::string out;
    ZipWriter w(out, 1000);
    ASSERT_TRUE(w.CreateHeader("one").has_value());
    // Noise hardly shrinks, so 990 bytes plus 33 of header and name and 16 of descriptor pass
    // 1000, while the content alone stays below the member limit. Compressible data would not get
    // there.
    ASSERT_TRUE(w.Write(Noise(990)).has_value());
    auto r = w.CreateHeader("two");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "zip: archive reaches 4 GiB, which needs ZIP64 (not supported)");
  }
}

}  // namespace
}  // namespace vantro::utils
