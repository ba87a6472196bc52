// The file store's accounts and tokens: records round-trip, a field that
// would break the one-line format is refused with the file untouched, and a
// damaged file is a failure rather than an empty list (auth/ then fails
// closed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ca/ca.h"
#include "config/config.h"
#include "tests/crt/encode_support.h"

namespace vantro::ca {
namespace {

using encode_test::ScratchDir;
using encode_test::WriteFile;

// A file that does not exist reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test an empty store of its own, with the root directory that holds the accounts and
// tokens files.
class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store finds its directory through the configuration, so this must come before the first
    // use of Files().
    vantro::config::Install({.certsPath = dir_.path()});
    ::mkdir((dir_.path() + "/root").c_str(), 0755);
  }
  // Runs while dir_ still exists, so the configuration does not go on naming a directory that is
  // gone.
  void TearDown() override { vantro::config::Install({}); }
  std::string File(const char* name) const { return dir_.path() + "/root/" + name; }
  ScratchDir dir_;
};

// A full record without a last login; the tests copy it and change single fields.
AccountRecord Alice() {
  AccountRecord a;
  a.name = "alice";
  a.role = "admin";
  a.passwordHash = "scrypt$14$8$1$00$11";
  a.created = 1700000000;
  a.totpSecret = "abcd";
  a.totpConfirmed = true;
  a.totpLastStep = 56666666;
  return a;
}

TEST_F(AccountStore, RecordsRoundTripAndRemove) {
  // No file yet means no accounts, which is a success, unlike a damaged file.
  EXPECT_TRUE(Files().ListAccounts()->empty());
  ASSERT_TRUE(Files().PutAccount(Alice()));
  AccountRecord bob = Alice();
  bob.name = "bob";
  bob.totpSecret.clear();
  bob.totpConfirmed = false;
  ASSERT_TRUE(Files().PutAccount(bob));
  AccountRecord changed = Alice();
  changed.lastLogin = 1700000100;
  ASSERT_TRUE(Files().PutAccount(changed));  // replaces, not adds
  auto all = Files().ListAccounts();
  ASSERT_TRUE(all);
  // Three puts leave two records, because a put with a known name takes the place of the old one;
  // alice keeps the first position.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "alice");
  EXPECT_EQ((*all)[0].lastLogin, 1700000100);
  EXPECT_TRUE((*all)[0].totpConfirmed);
  EXPECT_EQ((*all)[0].totpLastStep, 56666666);
  // An empty field in the middle of a record must come back empty and not shift the fields after
  // it.
  EXPECT_EQ((*all)[1].totpSecret, "");
  struct stat st {};
  ASSERT_EQ(::stat(File("accounts").c_str(), &st), 0);
  // The file holds password hashes and TOTP secrets, so only its owner may read it. The mask drops
  // the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(Files().RemoveAccount("bob"));
  EXPECT_EQ(Files().RemoveAccount("bob").error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(Files().ListAccounts()->size(), 1u);
}

TEST_F(AccountStore, FieldsThatWouldBreakTheFormatAreRefused) {
  ASSERT_TRUE(Files().PutAccount(Alice()));
  const std::string before = ReadFile(File("accounts"));
  // A tab would start a new field and a line feed a new record; a carriage return is refused as
  // well. Accounts are tried with a bad hash, tokens with a bad name.
  for (const char* bad : {"a\tb", "a\nb", "a\rb"}) {
    AccountRecord a = Alice();
    a.passwordHash = bad;
    EXPECT_EQ(Files().PutAccount(a).error().kind(), ErrorKind::kInvalidInput);
    TokenRecord t;
    t.name = bad;
    EXPECT_EQ(Files().PutToken(t).error().kind(), ErrorKind::kInvalidInput);
  }
  EXPECT_EQ(ReadFile(File("accounts")), before);
}

TEST_F(AccountStore, DamagedFileIsAFailure) {
  // The account line stops after two fields; the token line has its fields but holds text where a
  // number belongs.
  WriteFile(File("accounts"), "alice\tadmin\n");
  EXPECT_FALSE(Files().ListAccounts());
  WriteFile(File("tokens"), "ci\tviewer\towner\tdigest\tnot-a-number\t0\t0\n");
  EXPECT_FALSE(Files().ListTokens());
}

}  // namespace
}  // namespace vantro::ca
