// The store's audit log and ACME records through ca::Store, without HTTP:
// what a second backend must reproduce.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ca/ca.h"
#include "config/config.h"
#include "tests/crt/encode_support.h"

namespace vantro::ca {
namespace {

using encode_test::ScratchDir;

class StoreRecords : public ::testing::Test {
 protected:
  void SetUp() override { config::Install({.certsPath = dir_.path()}); }
  void TearDown() override { config::Install({}); }
  void MakeRoot() { ASSERT_EQ(::mkdir((dir_ / "root").c_str(), 0755), 0); }
  ScratchDir dir_;
};

// Every line comes back exactly once, newest first, when a reader pages
// through a log that rotated several times, and a page that ends inside one
// file continues in it. Lines rotated out of the kept files are gone.
TEST_F(StoreRecords, AuditPagesWalkRotatedFilesNewestFirst) {
  Store& store = Files();
  EXPECT_FALSE(store.KeepsAudit());
  ASSERT_TRUE(store.AppendAudit("before any root", 1 << 20));
  MakeRoot();
  EXPECT_FALSE(Files().ReadAuditPage(std::nullopt, 10)->older);  // no file yet: empty
  ASSERT_TRUE(store.KeepsAudit());

  // 10-byte lines ("line NNNN" + newline), 35 bytes a file: three lines each.
  constexpr int kLines = 20;
  for (int i = 0; i < kLines; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %04d", i);
    ASSERT_TRUE(store.AppendAudit(line, 35));
  }
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (int pages = 0; pages < 50; ++pages) {
    auto page = store.ReadAuditPage(cursor, 4);
    ASSERT_TRUE(page) << page.error();
    EXPECT_LE(page->lines.size(), 4u);
    seen.insert(seen.end(), page->lines.begin(), page->lines.end());
    if (!page->older) break;
    cursor = page->older;
  }
  // Kept: the current file's last two lines and four rotated files of three.
  ASSERT_EQ(seen.size(), 14u);
  for (size_t i = 0; i < seen.size(); ++i) {
    char want[32];
    std::snprintf(want, sizeof want, "line %04d", kLines - 1 - static_cast<int>(i));
    EXPECT_EQ(seen[i], want);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "before any root"), 0);

  for (const char* bad : {"", "12", "a-1", "1-", "1--2", "1-2x"}) {
    SCOPED_TRACE(bad);
    auto page = store.ReadAuditPage(std::string_view(bad), 4);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(page.error().text(), "invalid cursor in \"before\"");
  }
}

TEST_F(StoreRecords, AcmeRecordsByKindAndId) {
  Store& store = Files();
  auto early = store.WriteAcmeRecord(AcmeRecordKind::kAccount, "a1", "{}");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), ErrorKind::kNotFound);  // no root, nothing made
  MakeRoot();

  ASSERT_TRUE(store.WriteAcmeRecord(AcmeRecordKind::kAccount, "a1", "account one"));
  ASSERT_TRUE(store.WriteAcmeRecord(AcmeRecordKind::kAccount, "a2", "account two"));
  ASSERT_TRUE(store.WriteAcmeRecord(AcmeRecordKind::kOrder, "a1", "order one"));
  ASSERT_TRUE(store.WriteAcmeRecord(AcmeRecordKind::kAccount, "a1", "account one, again"));
  EXPECT_EQ(*store.ReadAcmeRecord(AcmeRecordKind::kAccount, "a1"), "account one, again");
  EXPECT_EQ(*store.ReadAcmeRecord(AcmeRecordKind::kOrder, "a1"), "order one");  // kinds apart

  auto ids = store.ListAcmeRecords(AcmeRecordKind::kAccount);
  ASSERT_TRUE(ids);
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(store.ListAcmeRecords(AcmeRecordKind::kEabKey)->empty());

  // Records hold account keys and binding secrets: the server's alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "root/acme/accounts/a1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store.RemoveAcmeRecord(AcmeRecordKind::kAccount, "a2"));
  ASSERT_TRUE(store.RemoveAcmeRecord(AcmeRecordKind::kAccount, "a2"));  // gone already: fine
  EXPECT_FALSE(store.ReadAcmeRecord(AcmeRecordKind::kAccount, "a2"));

  // An id is never a path: nothing outside the kind's records is reached.
  const std::string tooLong(65, 'x');
  for (const char* bad : {"", "../../root", "a/b", "a.json", tooLong.c_str()}) {
    SCOPED_TRACE(bad);
    for (auto r : {store.WriteAcmeRecord(AcmeRecordKind::kOrder, bad, "x"),
                   store.RemoveAcmeRecord(AcmeRecordKind::kOrder, bad)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
    }
    EXPECT_FALSE(store.ReadAcmeRecord(AcmeRecordKind::kOrder, bad));
  }
}

}  // namespace
}  // namespace vantro::ca
