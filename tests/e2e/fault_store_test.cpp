// The store under failing writes: a file-size limit on the server process
// (RLIMIT_FSIZE), a read-only store, and a store path that is not a directory.
// Every failed write answers 500 with the write's text and leaves no
// half-made directory and no temporary file behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

constexpr const char* kPassword = "fault-pw-5c31";

std::string RootBody() {
  return std::string(R"({"CommonName":"Fault Root","ValidityYears":5,"KeyPassword":")") +
         kPassword + R"("})";
}

std::string CreateBody(const std::string& name) {
  return R"({"commonname":"Server","dns":[")" + name + R"("],"password":")" + kPassword + R"("})";
}

// Starts a server whose binary runs behind prefix (a command that ends by
// running its last argument).
std::unique_ptr<Server> StartWrapped(const std::string& prefix, ServerConfig config = {}) {
  config.wrapper = prefix;
  return std::make_unique<Server>(std::move(config));
}

// Every entry below dir, relative to it.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

// A store made by an unlimited server: the root and one certificate.
std::string MakeFilledStore(const std::string& store) {
  std::filesystem::create_directory(store);
  ServerConfig config;
  config.storeSetting = store;
  config.createStore = false;
  Server maker(config);
  EXPECT_EQ(Post(maker, "/api/certs/root", RootBody()).status, 200);
  Response made = Post(maker, "/api/certs/create", CreateBody("kept.example"));
  EXPECT_EQ(made.status, 200) << made.body;
  return store;
}

// Sizes measured on issued files: root.crt about 1,930 bytes, root.key about
// 3,430; a server certificate for a 15-letter name about 1,530, its key about
// 1,680. Each limit lets the writes before the failing one through, so both
// undo paths (first file and second file) are taken.
TEST(FaultStore, FileSizeLimitDuringRootCreationAndIssuance) {
  struct Case {
    const char* name;
    int limit;
    std::string path, body;
    std::string answerPrefix, answerPath, stdoutWords;
    std::string madeDir;  // must not exist afterwards
  };
  const Case cases[] = {
      {"root certificate", 1024, "/api/certs/root", RootBody(), "write ", "./certs/root/root.crt",
       "", "root"},
      {"root key", 2600, "/api/certs/root", RootBody(), "write ", "./certs/root/root.key", "",
       "root"},
      {"server key", 1600, "/api/certs/create", CreateBody("limited.example"), "write ",
       "./certs/limited.example/limited.example.key",
       "error saving private key: ", "limited.example"},
  };
  // The root for the issuance case is made without a limit.
  const std::string rootSource = MakeTempDir();
  MakeFilledStore(rootSource + "/certs");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SIGXFSZ ignored, so the write fails with EFBIG instead of killing.
    auto s =
        StartWrapped("prlimit --fsize=" + std::to_string(c.limit) + " env --ignore-signal=XFSZ");
    if (c.madeDir != "root") {
      ASSERT_EQ(Shell("cp -a '" + rootSource + "/certs/root' '" + s->store() + "/'"), 0);
    }
    const std::set<std::string> before = Entries(s->store());
    Response r = Post(*s, c.path, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.answerPrefix + c.answerPath + ": file too large\n");
    // Nothing half-made, no temporary file left: the store is as before.
    EXPECT_FALSE(Exists(s->store() + "/" + c.madeDir));
    EXPECT_EQ(Entries(s->store()), before);
    if (!c.stdoutWords.empty()) {
      EXPECT_NE(s->Stdout().find(c.stdoutWords + r.body), std::string::npos) << s->Stdout();
    }
  }
  Shell("rm -rf '" + rootSource + "'");
}

// Reads go on, every write answers 500 and changes nothing. As root, mode
// 0555 does not stop writes, so the store is mounted read-only in a mount
// namespace of the server's own; without that permission the test is skipped.
TEST(FaultStore, ReadOnlyStoreServesReadsAndRefusesWrites) {
  const std::string work = MakeTempDir();
  const std::string store = MakeFilledStore(work + "/certs");
  std::unique_ptr<Server> s;
  ServerConfig config;
  config.storeSetting = store;
  config.createStore = false;
  bool remount = ::geteuid() == 0;
  if (remount) {
    std::string out;
    const std::string probe = MakeTempDir();
    int rc = Shell("unshare -m --propagation private sh -c \"mount --bind -o ro '" + probe + "' '" +
                       probe + "' && ! touch '" + probe + "/x'\"",
                   &out);
    Shell("rm -rf '" + probe + "'");
    if (rc != 0) {
      Shell("rm -rf '" + work + "'");
      GTEST_SKIP() << "running as root without permission for a read-only bind mount: " << out;
    }
    s = StartWrapped("unshare -m --propagation private sh -c 'mount --bind -o ro \"" + store +
                         "\" \"" + store + "\" && exec \"$0\" \"$@\"'",
                     config);
  } else {
    ASSERT_EQ(Shell("chmod -R a-w '" + store + "'"), 0);
    s = std::make_unique<Server>(config);
  }
  const std::set<std::string> before = Entries(store);

  Response list = Fetch(s->base() + "/api/certs");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.starts_with(R"([{"cert":"-----BEGIN CERTIFICATE-----)")) << list.body;
  Response zip = Fetch(s->base() + "/api/certs/download/?domain=kept.example");
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(Fetch(s->base() + "/api/certs/root").status, 200);

  ASSERT_EQ(Shell("mv '" + store + "/root' '" + work + "/root.away'"), 0);
  Response root = Post(*s, "/api/certs/root", RootBody());
  EXPECT_EQ(root.status, 500);
  EXPECT_EQ(root.body, "error creating directory\n");
  ASSERT_EQ(Shell("mv '" + work + "/root.away' '" + store + "/root'"), 0);

  Response made = Post(*s, "/api/certs/create", CreateBody("new.example"));
  EXPECT_EQ(made.status, 500);
  EXPECT_EQ(made.body, "error creating directory\n");
  EXPECT_NE(s->Stdout().find("error creating directory: mkdir " + store + "/new.example: "),
            std::string::npos)
      << s->Stdout();

  Response gone = Post(*s, "/api/certs/delete", R"({"domain":"kept.example"})");
  EXPECT_EQ(gone.status, 500);
  EXPECT_TRUE(gone.body.starts_with("remove " + store + "/kept.example")) << gone.body;

  EXPECT_EQ(Entries(store), before);
  s.reset();
  Shell("chmod -R u+w '" + work + "'; rm -rf '" + work + "'");
}

// A store path that names a plain file: every operation fails with a file
// error, nothing is created, and the server goes on serving.
TEST(FaultStore, StorePathThatIsAFile) {
  Server s({.createStore = false});
  WriteFile(s.store(), "not a directory");
  struct Case {
    const char* name;
    std::string method, path, body;
    long status;
    std::string answer;
  };
  const Case cases[] = {
      {"presence", "GET", "/api/certs/root", "", 500,
       "stat ./certs/root/root.crt: not a directory\n"},
      {"root creation", "POST", "/api/certs/root", RootBody(), 500,
       "error checking certificate directory\n"},
      {"issuance", "POST", "/api/certs/create", CreateBody("a.example"), 500,
       "open ./certs/root/root.crt: not a directory\n"},
      {"listing", "GET", "/api/certs", "", 500, "open ./certs: not a directory\n"},
      {"deletion", "POST", "/api/certs/delete", R"({"domain":"a.example"})", 500,
       "stat ./certs/a.example: not a directory\n"},
      // Only a missing file is "not found"; other failures reach the reading.
      {"download", "GET", "/api/certs/download/?domain=a.example", "", 500,
       "Error creating zip: open certs/a.example/a.example.crt: not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r =
        Fetch(s.base() + c.path, {.method = c.method, .body = c.body, .sendBody = !c.body.empty()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(ReadFile(s.store()), "not a directory");
}

}  // namespace
}  // namespace vantro::test
