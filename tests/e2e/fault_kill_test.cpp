// The server killed with SIGKILL at random moments while issuances run, then
// restarted on the same store: no file of the store is truncated, every
// finished certificate directory holds a matching pair, and leftover
// temporary files of interrupted writes break neither listing, download nor
// issuance.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "kill-pw-77d0";

std::string CreateBody(const std::string& name) {
  return R"({"commonname":"Server","dns":[")" + name + R"("],"password":")" + kPassword + R"("})";
}

// Issues names concurrently, one client thread each; returns when every
// client has its answer or lost its connection.
void IssueAll(const Server& s, const std::vector<std::string>& names) {
  std::vector<std::thread> clients;
  for (const std::string& name : names) {
    clients.emplace_back([&s, name] { Post(s, "/api/certs/create", CreateBody(name)); });
  }
  for (auto& t : clients) t.join();
}

std::string OpenSSLOutput(const std::string& args) {
  std::string out;
  EXPECT_EQ(Shell("openssl " + args, &out), 0) << args << ": " << out;
  return out;
}

TEST(FaultKill, KilledDuringIssuancesLeavesNoTruncatedFile) {
  constexpr int kRounds = 10, kPerRound = 5;  // 50 issuances
  const std::string work = MakeTempDir();
  const std::string store = work + "/certs";
  fs::create_directory(store);
  ServerConfig config;
  config.storeSetting = store;
  config.createStore = false;

  std::random_device seedSource;
  const unsigned seed = seedSource();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  // Round 0 runs to the end and gives the span within which kills fall.
  std::chrono::milliseconds span{0};
  {
    Server s(config);
    Response root =
        Post(s, "/api/certs/root",
             std::string(R"({"CommonName":"Kill Root","KeyPassword":")") + kPassword + R"("})");
    ASSERT_EQ(root.status, 200) << root.body;
    std::vector<std::string> names;
    for (int i = 0; i < kPerRound; ++i) names.push_back("r0-" + std::to_string(i) + ".example");
    auto start = std::chrono::steady_clock::now();
    IssueAll(s, names);
    span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  for (int round = 1; round < kRounds; ++round) {
    Server s(config);
    std::vector<std::string> names;
    for (int i = 0; i < kPerRound; ++i) {
      names.push_back("r" + std::to_string(round) + "-" + std::to_string(i) + ".example");
    }
    std::thread clients([&] { IssueAll(s, names); });
    std::uniform_int_distribution<long> delay(0, span.count() * 3 / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    s.Kill();
    clients.join();
  }

  // Every file that exists parses; every directory with both files holds a
  // matching pair; the rest are directories cut short before their files.
  std::vector<std::string> complete, incomplete;
  int leftovers = 0;
  for (const auto& dir : fs::directory_iterator(store)) {
    const std::string name = dir.path().filename().string();
    for (const auto& f : fs::directory_iterator(dir.path())) {
      const std::string file = f.path().string();
      const std::string base = f.path().filename().string();
      if (base.starts_with(".vantro-tmp-")) {
        ++leftovers;
      } else if (base.ends_with(".crt")) {
        OpenSSLOutput("x509 -in '" + file + "' -noout");
      } else if (name == "root" && base == "root.key") {
        OpenSSLOutput("pkcs8 -in '" + file + "' -passin pass:" + kPassword + " -out /dev/null");
      } else if (name == "root" && base == "crl.der") {
        OpenSSLOutput("crl -inform DER -in '" + file + "' -noout");
      } else if (base.ends_with(".key")) {
        OpenSSLOutput("rsa -in '" + file + "' -check -noout");
      } else if (name == "root" && base == "audit.log") {
        // A kill never leaves a torn line: each is one JSON object.
        std::string out;
        EXPECT_EQ(Shell("python3 -c 'import json,sys\nfor l in open(sys.argv[1]): "
                        "assert isinstance(json.loads(l), dict), l' '" +
                            file + "'",
                        &out),
                  0)
            << out;
      } else {
        ADD_FAILURE() << "unexpected file " << file;
      }
    }
    if (name == "root") continue;
    const std::string crt = store + "/" + name + "/" + name + ".crt";
    const std::string key = store + "/" + name + "/" + name + ".key";
    if (!Exists(crt) || !Exists(key)) {
      incomplete.push_back(name);
      continue;
    }
    complete.push_back(name);
    EXPECT_EQ(OpenSSLOutput("x509 -in '" + crt + "' -noout -modulus"),
              OpenSSLOutput("rsa -in '" + key + "' -noout -modulus"))
        << name;
  }
  std::cout << "[ figures  ] " << kRounds * kPerRound << " issuances, " << kRounds - 1
            << " kills: " << complete.size() << " complete, " << incomplete.size() << " cut short, "
            << leftovers << " temporary files left\n";
  ASSERT_GE(complete.size(), static_cast<size_t>(kPerRound));  // round 0 at least

  // Restarted: the directories cut short are deleted through the API, and
  // planted leftovers of interrupted writes, next to finished files, in the
  // root's directory and directly in the store, change nothing.
  Server s(config);
  for (const std::string& name : incomplete) {
    Response gone = Post(s, "/api/certs/delete", R"({"domain":")" + name + R"("})");
    EXPECT_EQ(gone.status, 200) << name << ": " << gone.body;
  }
  const std::string half = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow";
  WriteFile(store + "/" + complete.front() + "/.vantro-tmp-Ab12Cd", half);
  WriteFile(store + "/root/.vantro-tmp-Ef34Gh", half);
  WriteFile(store + "/.vantro-tmp-Ij56Kl", half);

  Response list = Fetch(s.base() + "/api/certs");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("Content-Type"), "application/json");
  for (const std::string& name : complete) {
    EXPECT_NE(list.body.find(R"("domain":")" + name + '"'), std::string::npos) << name;
  }
  EXPECT_EQ(list.body.find("\"error\""), std::string::npos) << list.body.substr(0, 200);

  for (const std::string& name : {complete.front(), std::string("root")}) {
    Response zip = Fetch(s.base() + "/api/certs/download/?domain=" + name);
    ASSERT_EQ(zip.status, 200) << zip.body;
    WriteFile(work + "/bundle.zip", zip.body);
    std::string entries;
    ASSERT_EQ(Shell("cd '" + work + "' && unzip -Z1 bundle.zip", &entries), 0) << entries;
    EXPECT_EQ(entries, name + ".crt\n" + name + ".key\n");
  }
  Response again = Post(s, "/api/certs/create", CreateBody("after.example"));
  EXPECT_EQ(again.status, 200) << again.body;
  Shell("rm -rf '" + work + "'");
}

}  // namespace
}  // namespace vantro::test
