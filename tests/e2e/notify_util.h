#pragma once
// Helpers of the expiry-notice tests: the receivers (a webhook receiver and a
// real SMTP server, each a small python3 script writing what it receives to
// a directory) and bounded waits on the server's checks.
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vantro::test {

// A python3 script run in the background for the life of the object (and at
// most five minutes), stopped with SIGTERM. Waits until it has written
// OUT/.ready.
class Receiver {
 public:
  Receiver(const std::string& script, const std::string& args, const std::string& out);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

 private:
  int pid_ = -1;
};

// The JSON files a receiver wrote, in the order received.
std::vector<std::string> Received(const std::string& dir);

// Polls until done() holds, up to seconds; false when it never did.
bool WaitUntil(const std::function<bool()>& done, int seconds = 60);

// The number of checks the server has completed (GET /api/notify).
long ChecksDone(const Server& s);
// Waits until n more checks than now have completed (bounded).
void WaitChecks(const Server& s, long n);

// The root and a certificate NAME valid for days (0: the default), with the
// names given; the root password is kNotifyPassword.
inline constexpr const char* kNotifyPassword = "notice-root-pw";
void MakeRoot(const Server& s);
void MakeCert(const Server& s, const std::vector<std::string>& names, int days);

// python3 (Debian's, with its modules) run on a file with a short script;
// the script's exit status (0: all its assertions held) and output.
int PythonOn(const std::string& file, const std::string& script, std::string* output);

}  // namespace vantro::test
