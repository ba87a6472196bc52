// The audit log's file primitives: appending whole lines from many threads at
// once, and reading the last lines back from the end of a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils.h"

namespace vantro::utils {
namespace {

class FileLines : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantro-lines-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/audit.log";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void Write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string dir_, path_;
};

// Lines up to 20 KB from 8 threads at once (longer than a pipe's atomic
// write): each comes back whole, once, and each thread's lines in its order.
TEST_F(FileLines, ConcurrentAppendsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        size_t len = static_cast<size_t>((i * 7919 + t * 131) % 20000);
        std::string line = std::to_string(t) + " " + std::to_string(i) + " " +
                           std::string(len, static_cast<char>('a' + t));
        ASSERT_TRUE(AppendLine(path_, line).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path_, std::ios::binary);
  std::map<int, int> next;  // thread -> next expected line number
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int t = -1, i = -1;
    std::string payload;
    fields >> t >> i;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    std::getline(fields, payload);
    if (!payload.empty()) payload.erase(0, 1);
    size_t len = static_cast<size_t>((i * 7919 + t * 131) % 20000);
    ASSERT_EQ(payload, std::string(len, static_cast<char>('a' + t)))
        << "thread " << t << " line " << i;
    ASSERT_EQ(i, next[t]++) << "thread " << t;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST_F(FileLines, AppendFailsWithTheFileErrorText) {
  auto r = AppendLine(dir_ + "/missing/audit.log", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "open " + dir_ + "/missing/audit.log: no such file or directory");
}

TEST_F(FileLines, LastLines) {
  std::string big;  // 3000 numbered lines, about 200 KB: several read blocks
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + std::string(60, '.') + "\n";
  struct Case {
    const char* name;
    std::string content;
    size_t maxLines, maxBytes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty file", "", 100, 4096, {}},
      {"fewer lines than asked", "a\nb\n", 100, 4096, {"a", "b"}},
      {"only the last ones", "a\nb\nc\n", 2, 4096, {"b", "c"}},
      {"an unfinished last line is not a line yet", "a\nb\nhalf", 100, 4096, {"a", "b"}},
      {"nothing but an unfinished line", "half", 100, 4096, {}},
      {"empty lines count", "\n\nx\n", 100, 4096, {"", "", "x"}},
      // With a byte budget smaller than the file, only lines known to be
      // whole come back: the piece where reading stopped is not a line.
      {"byte budget", "0123456789\nabc\ndef\n", 100, 8, {"def"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    auto lines = ReadLastLines(path_, c.maxLines, c.maxBytes);
    ASSERT_TRUE(lines.has_value()) << lines.error();
    EXPECT_EQ(*lines, c.want);
  }

  Write(big);
  auto lines = ReadLastLines(path_, 100, 100 * 4096);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 100u);
  EXPECT_EQ(lines->front(), "line 2900" + std::string(60, '.'));
  EXPECT_EQ(lines->back(), "line 2999" + std::string(60, '.'));

  ::unlink(path_.c_str());
  lines = ReadLastLines(path_, 100, 4096);
  ASSERT_TRUE(lines.has_value()) << "a missing log has no lines";
  EXPECT_TRUE(lines->empty());
}

}  // namespace
}  // namespace vantro::utils
