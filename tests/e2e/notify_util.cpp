#include "tests/e2e/notify_util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <stdexcept>

namespace vantro::test {

Receiver::Receiver(const std::string& script, const std::string& args, const std::string& out) {
  std::string pid;
  Shell("timeout 300 /usr/bin/python3 '" VANTRO_SOURCE_DIR "/tests/e2e/" + script + "' " + args +
            " > '" + out + "/.log' 2>&1 & echo $!",
        &pid);
  pid_ = std::stoi(pid);
  if (!WaitUntil([&] { return Exists(out + "/.ready"); }, 30)) {
    throw std::runtime_error(script + " did not start: " + ReadFile(out + "/.log"));
  }
}

Receiver::~Receiver() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

std::vector<std::string> Received(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(".") && name.ends_with(".json")) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    ::usleep(50000);
  }
  return done();
}

long ChecksDone(const Server& s) {
  Response r = Fetch(s.base() + "/api/notify");
  if (r.status != 200) return -1;
  return static_cast<long>(boost::json::parse(r.body).at("checks").to_number<int64_t>());
}

void WaitChecks(const Server& s, long n) {
  const long target = ChecksDone(s) + n;
  // A check whose channel fails takes its retries' backoff (7 s) each.
  EXPECT_TRUE(WaitUntil([&] { return ChecksDone(s) >= target; }, 120))
      << "the server did not complete " << n << " checks";
}

void MakeRoot(const Server& s) {
  Response root = Post(s, "/api/certs/root",
                       std::string(R"({"CommonName":"Notice Root","ValidityYears":5,)") +
                           R"("KeyPassword":")" + kNotifyPassword + R"("})");
  ASSERT_EQ(root.status, 200) << root.body;
}

void MakeCert(const Server& s, const std::vector<std::string>& names, int days) {
  std::string dns;
  for (const std::string& n : names) dns += (dns.empty() ? "\"" : ",\"") + n + "\"";
  std::string body = R"({"dns":[)" + dns + "]";
  if (days > 0) body += R"(,"validitydays":)" + std::to_string(days);
  body += R"(,"password":")" + std::string(kNotifyPassword) + R"("})";
  Response made = Post(s, "/api/certs/create", body);
  ASSERT_EQ(made.status, 200) << made.body;
}

int PythonOn(const std::string& file, const std::string& script, std::string* output) {
  const std::string py = file + ".check.py";
  WriteFile(py, script);
  return Shell("/usr/bin/python3 '" + py + "' '" + file + "'", output);
}

}  // namespace vantro::test
