// SSH certificates judged by OpenSSH itself: ssh-keygen -L reads what we
// sign, and a real sshd on a loopback port accepts a user certificate (and
// refuses a wrong principal or another CA's certificate), while ssh accepts
// the sshd's host certificate through the /ssh/known_hosts line alone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/e2e/acme_util.h"

namespace vantro::test {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

std::string RootBody() {
  return std::string(R"({"CommonName":"SSH Root","ValidityYears":5,"KeyPassword":")") +
         kRootPassword + "\"}";
}
std::string PasswordBody(const std::string& password) {
  return R"({"password":")" + password + "\"}";
}

Response PostAs(const Server& s, const std::string& cookie, const std::string& path,
                const std::string& body) {
  return Fetch(s.base() + path, {.method = "POST",
                                 .body = body,
                                 .sendBody = true,
                                 .headers = {"Cookie: vantro_session=" + cookie}});
}

std::string SignBody(const std::string& keyLine, const std::string& kind,
                     const std::string& principals, const std::string& extra = "") {
  std::string key = keyLine;
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return R"({"publicKey":")" + key + R"(","kind":")" + kind + R"(","principals":)" + principals +
         extra + "}";
}

// A key pair made by ssh-keygen in dir; returns the public line.
std::string NewKey(const std::string& dir, const std::string& name, const std::string& type) {
  std::string out;
  EXPECT_EQ(
      Shell("ssh-keygen -q -N '' -C " + name + " -t " + type + " -f '" + dir + "/" + name + "'",
            &out),
      0)
      << out;
  return ReadFile(dir + "/" + name + ".pub");
}

std::string Keygen(const std::string& args) {
  std::string out;
  EXPECT_EQ(Shell("ssh-keygen " + args, &out), 0) << out;
  return out;
}

struct Signed {
  std::string certificate, serial;
};
Signed Sign(const Server& s, const std::string& body) {
  Response r = Post(s, "/api/ssh/sign", body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  return {JsonField(r.body, "['certificate']"), JsonField(r.body, "['serial']")};
}

// An open server (no login) with a root and the SSH CA keys.
std::unique_ptr<Server> StartWithCa(std::string* keyPassword = nullptr) {
  auto s = std::make_unique<Server>();
  Response root = Post(*s, "/api/certs/root", RootBody());
  EXPECT_EQ(root.status, 200) << root.body;
  Response ca = Post(*s, "/api/ssh/ca", PasswordBody(kRootPassword));
  EXPECT_EQ(ca.status, 200) << ca.body;
  if (keyPassword != nullptr) *keyPassword = JsonField(ca.body, "['keyPassword']");
  return s;
}

TEST(SshCertificates, CaKeysMadeOncePublishedAndUnlockedAfterRestart) {
  ServerConfig config;
  config.requireLogin = true;
  auto s = std::make_unique<Server>(config);
  Response root = Post(*s, "/api/certs/root", RootBody());
  ASSERT_EQ(root.status, 200) << root.body;
  const std::string cookie = CookieOf(root);
  const std::string dir = MakeTempDir();
  const std::string key = NewKey(dir, "user", "ed25519");
  const std::string sign = SignBody(key, "user", R"(["alice"])");

  // Nothing is published, nothing signed before the keys exist.
  for (const char* path : {"/ssh/user_ca.pub", "/ssh/host_ca.pub", "/ssh/known_hosts"}) {
    EXPECT_EQ(Fetch(s->base() + path).status, 404) << path;
  }
  EXPECT_EQ(PostAs(*s, cookie, "/api/ssh/sign", sign).status, 404);
  // Making them takes a session and the root password; a wrong one changes nothing.
  EXPECT_EQ(Post(*s, "/api/ssh/ca", PasswordBody(kRootPassword)).status, 401);
  Response wrong = PostAs(*s, cookie, "/api/ssh/ca", PasswordBody("guess"));
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  EXPECT_EQ(wrong.body, "incorrect password\n");
  EXPECT_FALSE(Exists(s->store() + "/root/ssh"));

  Response made = PostAs(*s, cookie, "/api/ssh/ca", PasswordBody(kRootPassword));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Header("Cache-Control"), "no-store");
  const std::string userKey = JsonField(made.body, "['userKey']");
  const std::string hostKey = JsonField(made.body, "['hostKey']");
  const std::string keyPassword = JsonField(made.body, "['keyPassword']");
  EXPECT_TRUE(userKey.starts_with("ssh-ed25519 ")) << userKey;
  EXPECT_NE(userKey, hostKey);
  Response again = PostAs(*s, cookie, "/api/ssh/ca", PasswordBody(kRootPassword));
  EXPECT_EQ(again.status, 409) << again.body;

  // The public halves for anyone, as OpenSSH reads them.
  Response user = Fetch(s->base() + "/ssh/user_ca.pub");
  ASSERT_EQ(user.status, 200);
  EXPECT_EQ(user.body, userKey + "\n");
  EXPECT_TRUE(user.Header("Content-Type").starts_with("text/plain"));
  EXPECT_EQ(Fetch(s->base() + "/ssh/host_ca.pub").body, hostKey + "\n");
  EXPECT_EQ(Fetch(s->base() + "/ssh/known_hosts").body, "@cert-authority * " + hostKey + "\n");
  WriteFile(dir + "/user_ca.pub", user.body);
  EXPECT_NE(Keygen("-l -f '" + dir + "/user_ca.pub'").find("(ED25519)"), std::string::npos);
  // The key files open with the password shown once, judged by openssl, and
  // are readable by their owner alone.
  for (const char* file : {"user_ca.key", "host_ca.key"}) {
    const std::string path = s->store() + "/root/ssh/" + file;
    std::string out;
    EXPECT_EQ(
        Shell("openssl pkey -in '" + path + "' -passin 'pass:" + keyPassword + "' -noout", &out), 0)
        << out;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(PostAs(*s, cookie, "/api/ssh/sign", sign).status, 200);

  // After a restart the keys are locked until a login with the root password...
  auto first = std::move(s);  // keeps the store until the test ends
  first->Kill();
  config.createStore = false;
  config.storeSetting = first->store();
  s = std::make_unique<Server>(config);
  Response login = Post(*s, "/api/login", PasswordBody(kRootPassword));
  ASSERT_EQ(login.status, 200);
  Response signedAfterLogin = PostAs(*s, CookieOf(login), "/api/ssh/sign", sign);
  EXPECT_EQ(signedAfterLogin.status, 200) << signedAfterLogin.body;

  // ...or, for an unattended start, SSH_KEY_PASSWORD_FILE opens them.
  s->Kill();
  WriteFile(dir + "/ssh.pass", keyPassword + "\n");
  config.env = {{"SSH_KEY_PASSWORD_FILE", dir + "/ssh.pass"}};
  s = std::make_unique<Server>(config);
  EXPECT_EQ(
      Fetch(s->base() + "/api/ssh/sign", {.method = "POST",
                                          .body = sign,
                                          .sendBody = true,
                                          .headers = {"Authorization: Basic OnJvb3Qtc2VjcmV0"}})
          .status,
      200);
  Shell("rm -rf '" + dir + "'");
}

TEST(SshCertificates, LockedKeysAnswer503UntilLogin) {
  std::string keyPassword;
  auto first = StartWithCa(&keyPassword);
  first->Kill();
  ServerConfig config;
  config.createStore = false;
  config.storeSetting = first->store();
  auto s = std::make_unique<Server>(config);
  const std::string dir = MakeTempDir();
  const std::string sign = SignBody(NewKey(dir, "k", "ed25519"), "host", R"(["web"])");
  Response locked = Post(*s, "/api/ssh/sign", sign);
  EXPECT_EQ(locked.status, 503) << locked.body;
  EXPECT_FALSE(locked.HasHeader("Retry-After"));
  EXPECT_EQ(locked.body,
            "the SSH CA keys are locked: log in with the root password or set "
            "SSH_KEY_PASSWORD_FILE\n");
  EXPECT_EQ(Post(*s, "/api/login", PasswordBody(kRootPassword)).status, 200);
  EXPECT_EQ(Post(*s, "/api/ssh/sign", sign).status, 200);
  Shell("rm -rf '" + dir + "'");
}

TEST(SshCertificates, SshKeygenReadsPrincipalsValidityAndExtensions) {
  auto s = StartWithCa();
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/user_ca.pub", Fetch(s->base() + "/ssh/user_ca.pub").body);
  WriteFile(dir + "/host_ca.pub", Fetch(s->base() + "/ssh/host_ca.pub").body);
  const std::string userCaPrint = Keygen("-l -f '" + dir + "/user_ca.pub'");
  const std::string hostCaPrint = Keygen("-l -f '" + dir + "/host_ca.pub'");
  const std::string userCaHash = userCaPrint.substr(userCaPrint.find("SHA256:"), 50);
  const std::string hostCaHash = hostCaPrint.substr(hostCaPrint.find("SHA256:"), 50);

  struct Case {
    const char* type;
    const char* kind;
    const char* certType;
  };
  const Case cases[] = {
      {"ed25519", "user", "ssh-ed25519-cert-v01@openssh.com user certificate"},
      {"ecdsa -b 384", "user", "ecdsa-sha2-nistp384-cert-v01@openssh.com user certificate"},
      {"rsa -b 2048", "host", "ssh-rsa-cert-v01@openssh.com host certificate"},
      {"ecdsa -b 521", "host", "ecdsa-sha2-nistp521-cert-v01@openssh.com host certificate"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string name = "k" + std::to_string(n++);
    const std::string key = NewKey(dir, name, c.type);
    const time_t before = time(nullptr);
    Signed made = Sign(*s, SignBody(key, c.kind, R"(["root","web-1.example.com"])",
                                    R"(,"validityhours":48,"keyId":"deploy key 7")"));
    WriteFile(dir + "/" + name + "-cert.pub", made.certificate + "\n");
    const std::string shown = Keygen("-L -f '" + dir + "/" + name + "-cert.pub'");
    EXPECT_NE(shown.find("Type: " + std::string(c.certType)), std::string::npos) << shown;
    EXPECT_NE(shown.find("Signing CA: ED25519 " +
                         (std::string(c.kind) == "user" ? userCaHash : hostCaHash)),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Key ID: \"deploy key 7\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("Serial: " + made.serial + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Principals: \n                root\n                web-1.example.com\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Critical Options: (none)"), std::string::npos) << shown;
    if (std::string(c.kind) == "user") {
      EXPECT_NE(shown.find("Extensions: \n                permit-X11-forwarding\n"
                           "                permit-agent-forwarding\n"
                           "                permit-port-forwarding\n"
                           "                permit-pty\n"
                           "                permit-user-rc\n"),
                std::string::npos)
          << shown;
    } else {
      EXPECT_NE(shown.find("Extensions: (none)"), std::string::npos) << shown;
    }
    // Valid from five minutes back to 48 hours on, in local time as
    // ssh-keygen prints it.
    char from[32], to[32];
    const time_t after = time(nullptr);
    bool found = false;
    for (time_t t = before; t <= after && !found; ++t) {
      const time_t a = t - 300, b = t + 48 * 3600;
      strftime(from, sizeof from, "%Y-%m-%dT%H:%M:%S", localtime(&a));
      strftime(to, sizeof to, "%Y-%m-%dT%H:%M:%S", localtime(&b));
      found = shown.find("Valid: from " + std::string(from) + " to " + to) != std::string::npos;
    }
    EXPECT_TRUE(found) << shown;
  }

  // Without a key id the principals name the certificate.
  WriteFile(dir + "/anon-cert.pub",
            Sign(*s, SignBody(NewKey(dir, "anon", "ed25519"), "user", R"(["a","b"])")).certificate);
  EXPECT_NE(Keygen("-L -f '" + dir + "/anon-cert.pub'").find("Key ID: \"a,b\""), std::string::npos);

  // Refusals say what is wrong and sign nothing.
  const std::string ed = NewKey(dir, "plain", "ed25519");
  std::string one = ed;
  one.pop_back();
  const std::pair<std::string, std::string> refused[] = {
      {SignBody(NewKey(dir, "old", "rsa -b 1024"), "user", R"(["a"])"),
       "the ssh-rsa key has 1024 bits: RSA keys need 2048 bits or more"},
      {SignBody("ssh-dss AAAAB3NzaC1kc3M=", "user", R"(["a"])"),
       "unsupported SSH key type \"ssh-dss\""},
      {SignBody(ed, "admin", R"(["a"])"), "kind must be \"user\" or \"host\""},
      {SignBody(ed, "user", "[]"), "name at least one principal"},
      {SignBody(ed, "user", R"(["a,b"])"), "the principal \"a,b\" holds a comma"},
      {SignBody(ed, "user", R"(["a\u0007"])"), "a principal holds a control character"},
      {SignBody(ed, "user", R"([""])"), "a principal is empty"},
      {SignBody(ed, "user", R"(["a"])", R"(,"validityhours":0)"),
       "validityhours must be a whole number from 1 to 87600"},
      {SignBody(ed, "user", R"(["a"])", R"(,"validityhours":87601)"),
       "validityhours must be a whole number from 1 to 87600"},
      {SignBody(ed, "user", R"(["a"])", R"(,"validityhours":1.5)"),
       "validityhours must be a whole number from 1 to 87600"},
      {R"({"kind":"user","principals":["a"]})", "publicKey must be an OpenSSH public key line"},
      {"[1]", "the body is not a JSON object"},
  };
  for (const auto& [body, text] : refused) {
    SCOPED_TRACE(body);
    Response r = Post(*s, "/api/ssh/sign", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with(text)) << r.body;
  }
  // Every signing is in the audit log under its key id with its serial.
  const std::string audit = ReadFile(s->store() + "/root/audit.log");
  EXPECT_NE(audit.find(R"("action":"ssh.sign","name":"deploy key 7","serial":")"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("action":"ssh.ca")"), std::string::npos);
  EXPECT_NE(audit.find(R"("result":"failure","status":400,"error":"name at least one principal")"),
            std::string::npos);
  Shell("rm -rf '" + dir + "'");
}

// Guessing the root password through the CA route costs what guessing it
// anywhere costs: counted with the other attempts and throttled, the store
// unchanged; bodies are bounded before they are parsed.
TEST(SshCertificates, GuessesThrottledAndBodiesBounded) {
  ServerConfig config;
  config.requireLogin = true;  // the open API has no throttle
  auto s = std::make_unique<Server>(config);
  Response root = Post(*s, "/api/certs/root", RootBody());
  ASSERT_EQ(root.status, 200);
  const std::string cookie = CookieOf(root);
  const auto before = Snapshot(s->store());
  for (int i = 0; i < 5; ++i) {
    Response wrong = PostAs(*s, cookie, "/api/ssh/ca", PasswordBody("guess" + std::to_string(i)));
    EXPECT_EQ(wrong.status, 403) << wrong.body;
  }
  Response throttled = PostAs(*s, cookie, "/api/ssh/ca", PasswordBody(kRootPassword));
  EXPECT_EQ(throttled.status, 429) << throttled.body;
  EXPECT_FALSE(throttled.Header("Retry-After").empty());
  EXPECT_EQ(Changes(before, Snapshot(s->store())), "");
  EXPECT_FALSE(Exists(s->store() + "/root/ssh"));

  // A signing body over 64 KiB is refused unread; the legitimate one after it
  // is served (by a fresh server: the throttle above is per client).
  auto t = StartWithCa();
  Response big =
      Post(*t, "/api/ssh/sign", R"({"publicKey":")" + std::string(70 * 1024, 'A') + R"("})");
  EXPECT_EQ(big.status, 413) << big.body;
  const std::string dir = MakeTempDir();
  Sign(*t, SignBody(NewKey(dir, "k", "ed25519"), "user", R"(["alice"])"));
  Shell("rm -rf '" + dir + "'");
}

// Two creations at once: one makes the keys, the other is told they exist,
// and the keys in the store are the ones the winner answered.
TEST(SshCertificates, TwoCreationsAtOnceMakeOneCa) {
  auto s = std::make_unique<Server>();
  ASSERT_EQ(Post(*s, "/api/certs/root", RootBody()).status, 200);
  Response answers[2];
  std::thread other([&] { answers[1] = Post(*s, "/api/ssh/ca", PasswordBody(kRootPassword)); });
  answers[0] = Post(*s, "/api/ssh/ca", PasswordBody(kRootPassword));
  other.join();
  const int won = answers[0].status == 200 ? 0 : 1;
  ASSERT_EQ(answers[won].status, 200) << answers[won].body;
  EXPECT_EQ(answers[1 - won].status, 409) << answers[1 - won].body;
  EXPECT_EQ(ReadFile(s->store() + "/root/ssh/user_ca.pub"),
            JsonField(answers[won].body, "['userKey']") + "\n");
  std::string out;
  EXPECT_EQ(Shell("ls -a '" + s->store() + "/root'", &out), 0);
  EXPECT_EQ(out.find("ssh.new"), std::string::npos) << out;  // nothing left half-made
}

// A child process, ended and reaped however the test leaves.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(SshCertificates, RealSshdAcceptsOurUserAndHostCertificates) {
  ASSERT_EQ(::access(kSshd, X_OK), 0) << "sshd is missing: scripts/install-deps test installs it";
  // sshd started by root insists on its privilege-separation directory.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const std::string user = me->pw_name;
  auto s = StartWithCa();
  const std::string dir = MakeTempDir();
  ::chmod(dir.c_str(), 0700);

  // The host: its own key with a certificate from our host CA.
  NewKey(dir, "host", "ed25519");
  Signed host = Sign(*s, SignBody(ReadFile(dir + "/host.pub"), "host", R"(["127.0.0.1"])"));
  WriteFile(dir + "/host-cert.pub", host.certificate + "\n");
  WriteFile(dir + "/user_ca.pub", Fetch(s->base() + "/ssh/user_ca.pub").body);
  WriteFile(dir + "/known_hosts", Fetch(s->base() + "/ssh/known_hosts").body);
  // The user's keys: Ed25519, and RSA (which ssh offers as rsa-sha2-512).
  const std::string ed = NewKey(dir, "ed", "ed25519");
  const std::string rsa = NewKey(dir, "rsa", "rsa -b 2048");
  WriteFile(dir + "/ed.cert", Sign(*s, SignBody(ed, "user", "[\"" + user + "\"]")).certificate);
  WriteFile(dir + "/rsa.cert", Sign(*s, SignBody(rsa, "user", "[\"" + user + "\"]")).certificate);
  WriteFile(dir + "/wrong.cert",
            Sign(*s, SignBody(ed, "user", R"(["somebody-else"])")).certificate);
  // The same key and principal under a CA sshd does not trust.
  NewKey(dir, "otherca", "ed25519");
  Keygen("-q -s '" + dir + "/otherca' -I other -n " + user + " '" + dir + "/ed.pub'");
  ASSERT_EQ(::rename((dir + "/ed-cert.pub").c_str(), (dir + "/other.cert").c_str()), 0);

  const int port = FreePort();
  WriteFile(dir + "/sshd_config",
            "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\n" + "HostKey " + dir +
                "/host\nHostCertificate " + dir + "/host-cert.pub\n" + "TrustedUserCAKeys " + dir +
                "/user_ca.pub\n" +
                "AuthorizedKeysFile none\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                "PermitRootLogin yes\nPidFile none\nLogLevel VERBOSE\n");
  Child sshd;
  sshd.pid = ::fork();
  ASSERT_GE(sshd.pid, 0);
  if (sshd.pid == 0) {
    const std::string log = dir + "/sshd.log";
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    const std::string config = dir + "/sshd_config";
    ::execl(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool listening = false;
  for (int i = 0; i < 600 && !listening; ++i) {  // up to a minute (emulated runs are slow)
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      listening = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(listening) << ReadFile(dir + "/sshd.log");

  auto ssh = [&](const std::string& identity, const std::string& cert,
                 const std::string& knownHosts) {
    std::string out;
    const int status =
        Shell("timeout 60 ssh -F none -i '" + dir + "/" + identity + "' -o CertificateFile='" +
                  dir + "/" + cert +
                  "' -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes "
                  "-o UserKnownHostsFile='" +
                  knownHosts +
                  "' -o GlobalKnownHostsFile=/dev/null "
                  "-o ConnectTimeout=30 -p " +
                  std::to_string(port) + " " + user + "@127.0.0.1 echo signed-in",
              &out);
    return std::pair{status, out};
  };
  const std::string knownHosts = dir + "/known_hosts";
  for (const char* key : {"ed", "rsa"}) {
    SCOPED_TRACE(key);
    auto [status, out] = ssh(key, std::string(key) + ".cert", knownHosts);
    EXPECT_EQ(status, 0) << out << ReadFile(dir + "/sshd.log");
    EXPECT_NE(out.find("signed-in"), std::string::npos) << out;
  }
  // sshd names the certificate it accepted and the CA that signed it.
  EXPECT_NE(ReadFile(dir + "/sshd.log").find("RSA-CERT SHA256:"), std::string::npos);
  EXPECT_NE(ReadFile(dir + "/sshd.log").find("CA ED25519 SHA256:"), std::string::npos);
  // A certificate for another principal and one from another CA are refused.
  for (const char* cert : {"wrong.cert", "other.cert"}) {
    SCOPED_TRACE(cert);
    auto [status, out] = ssh("ed", cert, knownHosts);
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(out.find("signed-in"), std::string::npos) << out;
  }
  // Trusting the user CA for hosts instead proves the host certificate was
  // what ssh checked: it then refuses the host without asking.
  WriteFile(dir + "/wrong_known_hosts", "@cert-authority * " + ReadFile(dir + "/user_ca.pub"));
  auto [status, out] = ssh("ed", "ed.cert", dir + "/wrong_known_hosts");
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("Host key verification failed"), std::string::npos) << out;
  Shell("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace vantro::test
