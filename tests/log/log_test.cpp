// The two output channels, observed through real pipes in a child process.
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantro::log {
namespace {

// Runs fn in a child whose descriptor fd is a pipe; returns what came out.
std::string Capture(int fd, const std::function<void()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::dup2(p[1], fd);
    ::close(p[1]);
    fn();
    std::_Exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::string Stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

TEST(Println, JoinsOperandsWithSingleSpaces) {
  struct Case {
    std::initializer_list<std::string_view> operands;
    std::string want;
  };
  const Case cases[] = {
      {{"error creating directory:", "mkdir /s/a: permission denied"},
       "error creating directory: mkdir /s/a: permission denied\n"},
      {{"one"}, "one\n"},
      {{}, "\n"},
      {{"", "x", ""}, " x \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Capture(STDOUT_FILENO, [&] { Println(c.operands); }), c.want);
  }
}

// The logger uses local time: run under a zone far from UTC so that a UTC
// stamp could not pass.
TEST(Printf, DatedLocalTimeLine) {
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "VNT-13", 1);
  ::tzset();
  std::time_t before = std::time(nullptr);
  std::string line = Capture(STDERR_FILENO, [] { Printf("listening on 127.0.0.1:8080"); });
  std::string already = Capture(STDERR_FILENO, [] { Printf("ends in newline\n"); });
  std::time_t after = std::time(nullptr);

  bool matched = false;
  for (std::time_t t = before; t <= after && !matched; ++t) {
    matched = line == Stamp(t) + " listening on 127.0.0.1:8080\n";
  }
  EXPECT_TRUE(matched) << line;
  EXPECT_TRUE(
      std::regex_match(already, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ends in newline\n)")))
      << already;

  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Fatal, LogsThenExitsWithStatusOne) {
  EXPECT_EXIT(
      Fatal("Error loading .env file"), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error loading \\.env file\n$");
}

// Values from clients cannot break a line: control characters and DEL come
// out as \xHH and a backslash doubled, on both channels; other text
// (UTF-8 included) is written as it is.
TEST(Channels, ControlCharactersAreEscaped) {
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {"/frontend/js/theme.js", "/frontend/js/theme.js"},
      {"Ошибка чтения файла: x", "Ошибка чтения файла: x"},
      {"/frontend/x\nsetup code: 1234", "/frontend/x\\x0asetup code: 1234"},
      {"a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {std::string_view("nul\0here", 8), "nul\\x00here"},
      {"\x1b[2Jcleared\x7f", "\\x1b[2Jcleared\\x7f"},
      {"a\\x0ab", "a\\\\x0ab"},  // a typed "\x0a" stays told apart from a line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(Escape(c.value), c.want);
    EXPECT_EQ(Capture(STDOUT_FILENO,
                      [&] {
                        Println({"GET", c.value});
                      }),
              "GET " + std::string(c.want) + "\n");
    std::string logged = Capture(STDERR_FILENO, [&] { Printf("from " + std::string(c.value)); });
    EXPECT_TRUE(logged.ends_with(" from " + std::string(c.want) + "\n")) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
  }
  // A detail of the program's own lines follows the escaped line as it is.
  std::string panic =
      Capture(STDERR_FILENO, [] { PrintfWithDetail("panic serving a\nb", "#0 f\n#1 g\n"); });
  EXPECT_TRUE(panic.ends_with(" panic serving a\\x0ab\n#0 f\n#1 g\n")) << panic;
}

// Many threads writing to one pipe: every line must arrive whole. A channel
// that wrote the stamp, the operands or the newline separately would
// interleave here.
TEST(Channels, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string pad(150, 'x');
  auto writeLines = [&](bool logger) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string id = "t" + std::to_string(t);
        for (int i = 0; i < kLines; ++i) {
          std::string n = std::to_string(i);
          if (logger) {
            Printf(id + " " + n + " " + pad);
          } else {
            Println({id, n, pad});
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  };

  for (bool logger : {false, true}) {
    SCOPED_TRACE(logger ? "logger" : "standard output");
    std::string out = Capture(logger ? STDERR_FILENO : STDOUT_FILENO, [&] { writeLines(logger); });
    std::regex shape(logger ? R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d) (\d+) x{150})"
                            : R"(t(\d) (\d+) x{150})");
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << "torn line: " << line;
      int t = std::stoi(m[1]);
      // Lines of one thread keep their order.
      ASSERT_EQ(std::stoi(m[2]), next[t]++);
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
}

}  // namespace
}  // namespace vantro::log
