// The EST credential files as the store reads them back: a record must be
// the one its file is named for, with a count of uses a credential can have.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "ca/ca.h"
#include "ca/internal.h"
#include "config/config.h"
#include "tests/crt/encode_support.h"
#include "utils/utils.h"

namespace vantro::ca {
namespace {

using encode_test::ScratchDir;

EstCredential Credential(std::string username, int64_t uses) {
  EstCredential c;
  c.username = std::move(username);
  c.label = "router";
  c.names = {"r1.example"};
  c.profile = "server";
  c.uses = uses;
  c.created = 1700000000;
  c.salt = "00112233445566778899aabbccddeeff";
  c.digest = std::string(64, 'a');
  return c;
}

constexpr const char* kA = "est-aaaaaaaaaaaaaaaa";
constexpr const char* kB = "est-bbbbbbbbbbbbbbbb";

TEST(EstCredentialRecords, DecoderRefusesWhatNoCredentialHolds) {
  struct Case {
    const char* what;
    EstCredential record;
    bool accepted;
  };
  const Case cases[] = {
      {"its own record", Credential(kA, 3), true},
      {"used up", Credential(kA, 0), true},
      {"the most uses", Credential(kA, internal::kMaxEstUses), true},
      {"another user's record", Credential(kB, 3), false},
      {"negative uses", Credential(kA, -1), false},
      {"more uses than allowed", Credential(kA, internal::kMaxEstUses + 1), false},
      {"uses at the top of int64", Credential(kA, INT64_MAX), false},
  };
  for (const Case& c : cases) {
    auto read = internal::DecodeEstCredential(internal::EncodeEstCredential(c.record), kA, "x");
    EXPECT_EQ(read.has_value(), c.accepted) << c.what;
    if (read) {
      EXPECT_EQ(internal::EncodeEstCredential(*read), internal::EncodeEstCredential(c.record));
    }
  }
}

// A record copied into another credential's file: taking a use of the file's
// credential used to write the decremented record back under the copied
// name, over the other credential.
TEST(EstCredentialRecords, CopiedRecordLeavesTheOtherCredentialAlone) {
  ScratchDir dir;
  config::Install({.certsPath = dir.path()});
  ASSERT_EQ(::mkdir((dir / "root").c_str(), 0700), 0);
  ASSERT_TRUE(internal::FileAddEstCredential(Credential(kA, 5)));
  ASSERT_TRUE(internal::FileAddEstCredential(Credential(kB, 5)));
  const std::string fileA = dir / (std::string(internal::kEstDir) + "/" + kA + ".json");
  const std::string fileB = dir / (std::string(internal::kEstDir) + "/" + kB + ".json");
  auto textB = utils::ReadWholeFile(fileB);
  ASSERT_TRUE(textB);
  ASSERT_TRUE(utils::WriteFileAtomically(fileA, *textB, 0600, false));

  auto taken = internal::FileTakeEstCredentialUse(kA);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::kInternal);
  auto afterB = utils::ReadWholeFile(fileB);
  ASSERT_TRUE(afterB);
  EXPECT_EQ(*afterB, *textB);
  auto b = internal::FileReadEstCredential(kB);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->uses, 5);
  config::Install({});
}

}  // namespace
}  // namespace vantro::ca
