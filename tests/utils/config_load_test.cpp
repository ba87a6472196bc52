// Loading the configuration file into the process environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "utils/utils.h"

namespace vantro::utils {
namespace {

// Loads small configuration files and looks at what reached the process environment. That
// environment is shared by the tests of one process, so the fixture clears its list of names
// before and after each test and gives each test a new directory. Tests set variables first where
// they matter, write the file, load it, and read the result through Env. Loading by path returns
// an error, while LoadEnv ends the process when it fails.
class LoadConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/vantro-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string Write(std::string_view content) {
    std::string path = dir_ + "/vantro.conf";
    // Binary mode keeps "\r\n" and NUL octets as given. The temporary stream closes at the end of
    // the statement, so the content is in the file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    // The marker keeps a variable that is not set apart from one that is set to nothing.
    return v ? v : "<unset>";
  }

  // A name that a test sets or loads in this process belongs here, or its value would still be
  // there for the next test.
  static constexpr const char* kNames[] = {"VT_PRESENT", "VT_EMPTY", "VT_NEW", "VT_REF",
                                           "VT_ENVONLY", "VT_NUL",   "VT_OK",  "VT_FIRST",
                                           "VT_SECOND",  "VT_LATER", "VT_DIR"};
  std::string dir_;
};

TEST_F(LoadConfigFileTest, EnvironmentWinsAndFileValuesStillServeReferences) {
  ::setenv("VT_PRESENT", "from-env", 1);
  ::setenv("VT_EMPTY", "", 1);
  ::setenv("VT_ENVONLY", "env-only", 1);
  std::string path = Write(
      "VT_PRESENT=file1\n"
      "VT_EMPTY=file2\n"
      "VT_NEW=$VT_PRESENT+$VT_EMPTY\n"
      "VT_REF=<$VT_ENVONLY>\n");
  ASSERT_TRUE(LoadConfigFile(path).has_value());
  EXPECT_EQ(Env("VT_PRESENT"), "from-env");
  EXPECT_EQ(Env("VT_EMPTY"), "");  // an empty environment value still wins
  // References take the value from the file even where the environment won: VT_PRESENT stays
  // "from-env", yet $VT_PRESENT gives "file1".
  EXPECT_EQ(Env("VT_NEW"), "file1+file2");
  EXPECT_EQ(Env("VT_REF"), "<>");  // references never read the environment
}

TEST_F(LoadConfigFileTest, DefinitionsTheEnvironmentCannotHoldAreSkipped) {
  using namespace std::string_literals;
  // A NUL inside a value, an empty name, and a last word that becomes a
  // definition with an empty name.
  std::string path = Write("VT_NUL=\"a\0b\"\n=empty-name\nVT_OK=1\nword"s);
  // A definition that is skipped is no error, and VT_OK between the skipped ones is still set.
  auto r = LoadConfigFile(path);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(Env("VT_NUL"), "<unset>");
  EXPECT_EQ(Env("VT_OK"), "1");
}

TEST_F(LoadConfigFileTest, FailureSetsNothing) {
  ::setenv("VT_PRESENT", "kept", 1);
  // Two good definitions stand before the bad name, so setting variables while still parsing would
  // leave them behind.
  std::string path = Write("VT_FIRST=1\nVT_SECOND=2\nBAD-NAME=3\nVT_LATER=4\n");
  auto r = LoadConfigFile(path);
  ASSERT_FALSE(r.has_value());
  // A raw string: the message quotes the rest of the file with its line breaks written as a
  // backslash and an n.
  EXPECT_EQ(r.error(),
            R"(unexpected character "-" in variable name near "BAD-NAME=3\nVT_LATER=4\n")");
  EXPECT_EQ(Env("VT_FIRST"), "<unset>");
  EXPECT_EQ(Env("VT_SECOND"), "<unset>");
  EXPECT_EQ(Env("VT_LATER"), "<unset>");
  EXPECT_EQ(Env("VT_PRESENT"), "kept");

  path = Write("VT_FIRST=1\nVT_SECOND=\"open\n");
  r = LoadConfigFile(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unterminated quoted value \"open");
  EXPECT_EQ(Env("VT_FIRST"), "<unset>");
}

TEST_F(LoadConfigFileTest, UnreadableFilesFailWithTheFileError) {
  std::string missing = dir_ + "/none.conf";
  auto r = LoadConfigFile(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "open " + missing + ": no such file or directory");

  std::string directory = dir_ + "/dir.conf";
  // Opening a directory for reading works and only the read fails, hence "read" in the message and
  // not "open".
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  r = LoadConfigFile(directory);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "read " + directory + ": is a directory");
}

TEST_F(LoadConfigFileTest, LoadEnvReadsTheWorkingDirectoryFile) {
  Write("export VT_DIR=here # comment\r\n");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  LoadEnv();
  // The working directory belongs to the whole process, so it is put back before the check and
  // before TearDown removes the directory.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(Env("VT_DIR"), "here");
}

TEST_F(LoadConfigFileTest, LoadEnvFailureIsFatal) {
  // Anchored at both ends, so the dated line has to be all that is written to stderr.
  const char* kFatal =
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error loading \\.env file\n$";
  // Missing file.
  EXPECT_EXIT(
      {
        if (::chdir(dir_.c_str()) == 0) LoadEnv();
      },
      ::testing::ExitedWithCode(1), kFatal);
  // Malformed file.
  Write("A=\"never closed\n");
  // The statement runs in a child process, so its chdir and exit do not touch this one. Should
  // chdir fail, LoadEnv is not called and the child does not exit as expected, which fails the
  // test.
  EXPECT_EXIT(
      {
        if (::chdir(dir_.c_str()) == 0) LoadEnv();
      },
      ::testing::ExitedWithCode(1), kFatal);
}

}  // namespace
}  // namespace vantro::utils
