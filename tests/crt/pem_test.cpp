// PEM writing and the first-block reader.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/crt/encode_support.h"

namespace vantro::crt {
namespace {

using encode_test::ReadText;

using encode_test::ScratchDir;

Bytes Sequence(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(PemEncode, LinesOf64AndPadding) {
  std::string pem = EncodePEM("CERTIFICATE", Sequence(100));
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < pem.size();) {
    size_t lf = pem.find('\n', pos);
    ASSERT_NE(lf, std::string::npos) << "every line ends with LF";
    lines.push_back(pem.substr(pos, lf - pos));
    pos = lf + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);
  EXPECT_TRUE(lines[3].ends_with("=="));
  EXPECT_EQ(lines[4], "-----END CERTIFICATE-----");

  // Exactly one full line: no empty line after it; nothing at all for no bytes.
  EXPECT_EQ(EncodePEM("X", Bytes{'M', 'a', 'n'}), "-----BEGIN X-----\nTWFu\n-----END X-----\n");
  std::string full = EncodePEM("X", Sequence(48));
  EXPECT_EQ(full.size(), std::string("-----BEGIN X-----\n").size() + 65 +
                             std::string("-----END X-----\n").size());
  EXPECT_EQ(EncodePEM("X", Bytes{}), "-----BEGIN X-----\n-----END X-----\n");
}

TEST(PemEncode, OpensslDecodesTheBody) {
  ScratchDir dir;
  Bytes data = Sequence(1000);
  encode_test::WriteFile(dir / "in.pem", EncodePEM("DATA", data));
  // Strip the armour and let openssl's base64 decoder judge the body.
  auto r = encode_test::Run("sed '1d;$d' " + (dir / "in.pem") + " | openssl base64 -d > " +
                            (dir / "out"));
  ASSERT_EQ(r.status, 0) << r.output;
  std::string out = ReadText(dir / "out");
  EXPECT_EQ(Bytes(out.begin(), out.end()), data);
}

struct DecodeCase {
  const char* name;
  std::string text;
  bool found;
  std::string type = "";
  std::string bytes = "";
  size_t headers = 0;
};

const std::string kBlock = "-----BEGIN TEST-----\naGVsbG8=\n-----END TEST-----\n";

TEST(PemDecode, FirstValidBlock) {
  const DecodeCase cases[] = {
      {"plain block", kBlock, true, "TEST", "hello"},
      {"comment lines before BEGIN", "a comment\nanother: line\n" + kBlock, true, "TEST", "hello"},
      {"text after the block ignored", kBlock + "trailing junk\n", true, "TEST", "hello"},
      {"no trailing newline", "-----BEGIN TEST-----\naGVsbG8=\n-----END TEST-----", true, "TEST",
       "hello"},
      {"CR LF line ends", "-----BEGIN TEST-----\r\naGVs\r\nbG8=\r\n-----END TEST-----\r\n", true,
       "TEST", "hello"},
      {"blanks after BEGIN and END lines",
       "-----BEGIN TEST----- \t\naGVsbG8=\n-----END TEST-----  \t\r\n", true, "TEST", "hello"},
      {"spaces and tabs inside the body",
       "-----BEGIN TEST-----\n aG Vs\tbG8 =\n-----END TEST-----\n", true, "TEST", "hello"},
      {"header lines",
       "-----BEGIN TEST-----\nProc-Type: 4,ENCRYPTED\nDEK-Info : x \n\naGVsbG8=\n-----END "
       "TEST-----\n",
       true, "TEST", "hello", 2},
      {"empty body", "-----BEGIN EMPTY-----\n-----END EMPTY-----\n", true, "EMPTY", ""},
      {"label with spaces",
       "-----BEGIN RSA PRIVATE KEY-----\nAA==\n-----END RSA PRIVATE KEY-----\n", true,
       "RSA PRIVATE KEY", std::string(1, '\0')},
      {"mismatched END label skipped for a later block",
       "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n-----BEGIN C-----\nYQ==\n-----END C-----\n",
       true, "C", "a"},
      {"bad base64 skipped for a later block",
       "-----BEGIN A-----\naGVsbG8\n-----END A-----\n" + kBlock, true, "TEST", "hello"},
      {"BEGIN line without closing dashes, block on the next line", "-----BEGIN A\n" + kBlock, true,
       "TEST", "hello"},
      {"empty", "", false},
      {"no BEGIN", "aGVsbG8=\n-----END TEST-----\n", false},
      {"BEGIN not at a line start", "x" + kBlock, false},
      {"mismatched END label", "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n", false},
      {"END label with a longer name", "-----BEGIN A-----\naGVsbG8=\n-----END AB-----\n", false},
      {"text after END on its line", "-----BEGIN A-----\naGVsbG8=\n-----END A----- x\n", false},
      {"no END", "-----BEGIN A-----\naGVsbG8=\n", false},
      {"missing padding", "-----BEGIN A-----\naGVsbG8\n-----END A-----\n", false},
      {"data after padding", "-----BEGIN A-----\nYQ==YQ==\n-----END A-----\n", false},
      {"character after a pad in one quantum", "-----BEGIN A-----\nYQ=a\n-----END A-----\n", false},
      {"three pads", "-----BEGIN A-----\nY===\n-----END A-----\n", false},
      {"character outside the alphabet", "-----BEGIN A-----\naGVs*G8=\n-----END A-----\n", false},
      {"only headers, then the end of the text", "-----BEGIN A-----\nk: v\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = DecodeFirstPEM(c.text);
    ASSERT_EQ(block.has_value(), c.found);
    if (!block) continue;
    EXPECT_EQ(block->type, c.type);
    EXPECT_EQ(std::string(block->bytes.begin(), block->bytes.end()), c.bytes);
    EXPECT_EQ(block->headers.size(), c.headers);
  }
}

// A TLS certificate file carries a chain: every valid block in order, bad
// candidates between them skipped, and the text advanced past each block.
TEST(PemDecode, NextWalksEveryValidBlock) {
  std::string_view text =
      "-----BEGIN A-----\nYQ==\n-----END A-----\n"
      "-----BEGIN B-----\nYQ\n-----END B-----\n"  // missing padding
      "between\n-----BEGIN C-----\r\nYg==\r\n-----END C-----\r\ntail";
  std::vector<std::string> seen;
  while (auto block = utils::DecodeNextPEM(text)) {
    seen.push_back(block->type + "=" + std::string(block->bytes.begin(), block->bytes.end()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A=a", "C=b"}));
  EXPECT_EQ(text, "tail");
}

TEST(PemDecode, HeaderKeysAndValuesAreTrimmed) {
  auto block = DecodeFirstPEM(
      "-----BEGIN T-----\n Proc-Type :  4,ENCRYPTED \nDEK-Info: a:b\n\nYQ==\n-----END T-----\n");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(block->headers.at("DEK-Info"), "a:b");
}

// Our encoder's text, and openssl's base64 of the same bytes as an independent
// writer: every tail length of the last quantum and of the last line.
TEST(PemDecode, ReadsWhatEncodeWrites) {
  ScratchDir dir;
  for (size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 100u, 1000u}) {
    SCOPED_TRACE(n);
    Bytes data = Sequence(n);
    auto block = DecodeFirstPEM(EncodePEM("CERTIFICATE", data));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->bytes, data);

    encode_test::WriteFile(dir / "raw", data);
    auto r = encode_test::Run("openssl base64 -in " + (dir / "raw"));
    ASSERT_EQ(r.status, 0) << r.output;
    auto theirs =
        DecodeFirstPEM("-----BEGIN CERTIFICATE-----\n" + r.output + "-----END CERTIFICATE-----\n");
    ASSERT_TRUE(theirs) << r.output;
    EXPECT_EQ(theirs->bytes, data);
  }
}

TEST(SavePEMFile, WritesOneBlockWithModes) {
  ScratchDir dir;
  Bytes data = Sequence(300);
  ASSERT_TRUE(SavePEMFile(dir / "a.crt", "CERTIFICATE", data));
  EXPECT_EQ(ReadText(dir / "a.crt"), EncodePEM("CERTIFICATE", data));
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Overwrites in place: the old content is replaced whole.
  ASSERT_TRUE(SavePEMFile(dir / "a.crt", "CERTIFICATE", Sequence(3)));
  EXPECT_EQ(ReadText(dir / "a.crt"), EncodePEM("CERTIFICATE", Sequence(3)));

  auto missing = SavePEMFile(dir / "no/such.crt", "CERTIFICATE", data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + (dir / "no/such.crt") + ": no such file or directory");
}

TEST(SavePEMFile, KeysAre0600WhateverTheUmask) {
  ScratchDir dir;
  // In a child, so that the umask change touches no other test.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::umask(0);
    bool ok = SavePEMFile(dir / "a.key", "RSA PRIVATE KEY", Sequence(10)).has_value() &&
              SavePEMFile(dir / "b.key", "ENCRYPTED PRIVATE KEY", Sequence(10)).has_value();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  for (const char* name : {"a.key", "b.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

}  // namespace
}  // namespace vantro::crt
