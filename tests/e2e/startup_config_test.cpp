// Start-up with and without a usable configuration file, against the real
// binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

const std::regex kFatalLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error loading \.env file\n)");

// Runs the binary in dir with every setting in the environment and returns
// its exit status; its standard error is left in dir/stderr.log.
int StartIn(const std::string& dir) {
  int port = FreePort();
  const char* wrapper = std::getenv("VANTRO_TEST_WRAPPER");
  const char* binary = std::getenv("VANTRO_TEST_BINARY");  // another build, e.g. armhf
  if (binary == nullptr || *binary == '\0') binary = VANTRO_BINARY;
  std::string command =
      "(cd '" + dir +
      "' && env CERTS_PATH=./certs SERVER_ADDRESS=127.0.0.1 SERVER_PORT=" + std::to_string(port) +
      " ENABLE_TLS=false CERT_FILE= KEY_FILE= "
      // A guard against a binary that would serve instead of
      // stopping: the test then fails on the status, not hangs.
      "timeout -s KILL 30 " +
      (wrapper != nullptr ? std::string(wrapper) + " " : std::string()) + binary +
      " >stdout.log 2>stderr.log)";
  return Shell(command);
}

TEST(Startup, UnusableConfigurationFileIsFatal) {
  struct Case {
    const char* name;
    const char* conf;  // nullptr: no file
    bool directory;
  };
  const Case cases[] = {
      {"no file, all settings in the environment", nullptr, false},
      {"a directory in its place", nullptr, true},
      {"unexpected character in a name", "CERTS_PATH=./certs\nBAD-NAME=1\n", false},
      {"unterminated quoted value", "CERTS_PATH=\"./certs\n", false},
      {"byte-order mark",
       "\xef\xbb\xbf"
       "CERTS_PATH=./certs\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = MakeTempDir();
    ::mkdir((dir + "/certs").c_str(), 0755);
    if (c.conf != nullptr) WriteFile(dir + "/vantro.conf", c.conf);
    if (c.directory) ::mkdir((dir + "/vantro.conf").c_str(), 0755);

    EXPECT_EQ(StartIn(dir), 1);
    std::string err = ReadFile(dir + "/stderr.log");
    EXPECT_TRUE(std::regex_match(err, kFatalLine)) << err;
    EXPECT_EQ(ReadFile(dir + "/stdout.log"), "");
    Shell("rm -rf '" + dir + "'");
  }
}

// The harness's server, with a malformed extra line appended to its otherwise
// good file: the whole file is refused, nothing is served.
TEST(Startup, MalformedLineAfterGoodSettingsIsFatal) {
  ServerConfig config;
  config.extraConf = "word\nOTHER=1\n";
  config.waitReady = false;
  Server server(config);
  EXPECT_EQ(server.WaitExit(30), 1);
  EXPECT_TRUE(std::regex_match(server.Stderr(), kFatalLine)) << server.Stderr();
}

// CERTS_PATH in both places: the environment's value is the store the server
// uses, as the root endpoint's file error shows; the file's other settings
// (address, port) still apply.
TEST(Startup, EnvironmentWinsOverTheFile) {
  ServerConfig config;
  config.env = {{"CERTS_PATH", "./from-env"}};
  Server server(config);
  Response r = Fetch(server.base() + "/api/certs/root");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "stat ./from-env/root/root.crt: no such file or directory\n");
}

// A value the server cannot read stops the start before anything listens or
// is announced, with one logger line naming the setting, whether the value
// came from vantro.conf or the environment. Before, each of these fell back
// to a default (plain HTTP for a mistyped ENABLE_TLS, 90 days, 10 seconds).
TEST(Startup, BadSettingValueRefusesTheStart) {
  struct Case {
    const char* name;
    std::string extraConf;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  const Case cases[] = {
      {"boolean not exactly true or false",
       "",
       {{"ENABLE_TLS", "yes"}},
       "ENABLE_TLS: \"yes\" is neither true nor false"},
      {"login switch in the file",
       "REQUIRE_LOGIN=False\n",
       {},
       "REQUIRE_LOGIN: \"False\" is neither true nor false"},
      {"loopback switch as a digit",
       "",
       {{"SETUP_FROM_LOOPBACK", "1"}},
       "SETUP_FROM_LOOPBACK: \"1\" is neither true nor false"},
      {"negative deadline",
       "",
       {{"HEAD_TIMEOUT", "-5"}},
       "HEAD_TIMEOUT: \"-5\" is not a positive number of seconds (at most a year)"},
      {"non-number",
       "PROGRESS_TIMEOUT=30s\n",
       {},
       "PROGRESS_TIMEOUT: \"30s\" is not a positive number of seconds (at most a year)"},
      {"ACME lifetime out of range",
       "",
       {{"ACME_CERT_DAYS", "1000"}},
       "ACME_CERT_DAYS: \"1000\" is not a whole number from 1 to 825"},
      {"no connections at all",
       "",
       {{"MAX_CONNECTIONS", "0"}},
       "MAX_CONNECTIONS: \"0\" is not a whole number from 1 to 9223372036854775807"},
      {"port by name",
       "",
       {{"PLAIN_HTTP_PORT", "http"}},
       "PLAIN_HTTP_PORT: \"http\" is not a whole number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    config.extraConf = c.extraConf;
    config.env = c.env;
    config.waitReady = false;
    Server server(config);
    EXPECT_EQ(server.WaitExit(30), 1);
    const std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d refusing to start: )" +
        std::regex_replace(c.message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n");
    EXPECT_TRUE(std::regex_match(server.Stderr(), line)) << server.Stderr();
    EXPECT_EQ(server.Stdout(), "");  // no setup code, no listener line
    std::string listing;
    Shell("ls -A '" + server.store() + "'", &listing);
    EXPECT_EQ(listing, "");
  }
}

}  // namespace
}  // namespace vantro::test
