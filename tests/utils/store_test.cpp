// Store primitives: directory creation with its texts and standard-output
// lines, whole-file reads, and atomic writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "config/config.h"
#include "utils/utils.h"

namespace vantro::utils {
namespace {

// Each test gets its own temporary directory, installed as the certificate store before the body
// runs and removed afterwards. CheckExistsOrCreateDir and StorePath take the store from the
// installed configuration, so a test that calls Install again changes what they see, and TearDown
// puts back an empty configuration. The read and write functions take full paths instead, which
// the tests build with Path. Read and Entries look at the disk without using the functions under
// test.
class StoreDirFixture : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantro-store-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, hence the non-const data(). dir_ is
    // set only once this has succeeded, so after a failure TearDown has no path to remove.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    vantro::config::Install({.certsPath = dir_});
  }
  void TearDown() override {
    vantro::config::Install({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rest) const { return dir_ + "/" + rest; }
  // A file that cannot be opened also gives an empty string, so a test should expect some content.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    // The iterator gives no fixed order. It does list hidden files, so a forgotten temporary file
    // shows up in the comparison.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

mode_t Umask() {
  // The mask can only be read by setting it. It belongs to the whole process and is 0 until the
  // next line, so no other thread may create files meanwhile.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST_F(StoreDirFixture, CreatesOneDirectoryLevel) {
  testing::internal::CaptureStdout();
  auto r = CheckExistsOrCreateDir("example.test");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(r) << r.error();
  struct stat st {};
  ASSERT_EQ(::stat(Path("example.test").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // With a mask of 022 the mode is 0755, with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~Umask());
}

TEST_F(StoreDirFixture, FailureTextsAndOutputLines) {
  ASSERT_EQ(::mkdir(Path("taken").c_str(), 0755), 0);
  std::ofstream(Path("file")) << "x";
  struct Case {
    const char* name;
    std::string dnsname, error, output;
  } cases[] = {
      {"existing directory", "taken", "certificate already exists", "certificate already exists\n"},
      {"existing plain file", "file", "certificate already exists", "certificate already exists\n"},
      {"store lacks the parent", "missing/x", "error creating directory",
       "error creating directory: mkdir " + Path("missing/x") + ": no such file or directory\n"},
      {"status query fails", "file/x", "error checking certificate directory",
       "error checking certificate directory: stat " + Path("file/x") + ": not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    auto r = CheckExistsOrCreateDir(c.dnsname);
    // Taken before the assertions, because an early return would leave the capture open and the
    // next CaptureStdout would abort.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(Entries(Path("taken")).size(), 0u);
}

TEST_F(StoreDirFixture, PathsAreJoinedAsPlainText) {
  vantro::config::Install({.certsPath = (dir_ + "/")});
  testing::internal::CaptureStdout();
  auto r = CheckExistsOrCreateDir("a/b");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  // The store ends in a slash and another is added, so the path keeps both. The parent "a" does
  // not exist, which makes mkdir fail and print the joined path.
  EXPECT_EQ(out, "error creating directory: mkdir " + dir_ + "//a/b: no such file or directory\n");
}

TEST_F(StoreDirFixture, UnsetOrEmptyStoreIsRefused) {
  // The null entry stands for a configuration that leaves certsPath at its default. The cast gives
  // both list elements one type, without which the loop would not compile.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      vantro::config::Install({});
    } else {
      vantro::config::Install({.certsPath = value});
    }
    auto r = CheckExistsOrCreateDir("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "certificate store not configured: CERTS_PATH is empty");
    EXPECT_FALSE(StorePath("root/root.crt"));
  }
}

TEST_F(StoreDirFixture, ConcurrentCreationsOfOneNameHaveOneWinner) {
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // The losing threads print their refusal; the capture keeps those lines out of the test output.
  testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      if (CheckExistsOrCreateDir("race.test")) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(StoreDirFixture, ReadWholeFileTexts) {
  std::string data(100000, 'z');
  std::ofstream(Path("f"), std::ios::binary) << data;
  auto ok = ReadWholeFile(Path("f"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, data);
  auto missing = ReadWholeFile(Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + Path("none") + ": no such file or directory");
  // A directory can be opened for reading, so the failure comes from the read and the text begins
  // with that word.
  auto dir = ReadWholeFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "read " + dir_ + ": is a directory");
}

TEST_F(StoreDirFixture, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  // The first content is the longer one: writing over it in place without truncating would leave
  // "secondversion, longer".
  ASSERT_TRUE(WriteFileAtomically(Path("a.crt"), "first version, longer", 0666, true));
  ASSERT_TRUE(WriteFileAtomically(Path("a.crt"), "second", 0666, true));
  EXPECT_EQ(Read(Path("a.crt")), "second");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"a.crt"});
  struct stat st {};
  ASSERT_EQ(::stat(Path("a.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~Umask());

  auto missing = WriteFileAtomically(Path("no/a.crt"), "x", 0666, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open " + Path("no/a.crt") + ": no such file or directory");
}

TEST_F(StoreDirFixture, FailedWriteKeepsTheOldFileAndNoTemporary) {
  ASSERT_TRUE(WriteFileAtomically(Path("a.key"), "old key", 0600, false));
  // The size limit and the ignored signal apply to a whole process, so they are set in a child.
  // The hard limit is lowered too, which an ordinary process cannot undo.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Allows 100 bytes for a write of 1000. With SIGXFSZ ignored, passing the limit makes the
    // write fail with EFBIG; by default the signal would end the child.
    struct rlimit limit {
      100, 100
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = WriteFileAtomically(Path("a.key"), std::string(1000, 'n'), 0600, false);
    // _exit skips the normal cleanup, so the child neither removes the shared directory nor goes
    // on with other tests. The exit code is how the parent learns the outcome.
    _exit(!r && r.error() == "write " + Path("a.key") + ": file too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Read(Path("a.key")), "old key");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"a.key"});
}

TEST_F(StoreDirFixture, RemoveAllRemovesATree) {
  ASSERT_EQ(::mkdir(Path("t").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("t/u").c_str(), 0755), 0);
  std::ofstream(Path("t/u/f")) << "x";
  ASSERT_TRUE(RemoveAll(Path("t")));
  EXPECT_FALSE(std::filesystem::exists(Path("t")));
  EXPECT_TRUE(RemoveAll(Path("t")));  // nothing left to remove is no failure
}

}  // namespace
}  // namespace vantro::utils
