// The two SSH CA keys' life: made by the administrator with the root
// password, kept unlocked in memory only, unlocked again after a restart by
// the first login (root password) or from SSH_KEY_PASSWORD_FILE. Files under
// STORE/root/ssh/: user_ca.key and host_ca.key (PKCS #8, encrypted under one
// generated password), ca.pass (that password wrapped under the root
// password), user_ca.pub and host_ca.pub (public-key lines). The directory is
// filled under a temporary name and renamed into place, so it either holds
// every file or does not exist, and two creations at once cannot both win.
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "acme/acme.h"
#include "config/config.h"
#include "crt/crt.h"
#include "log/log.h"
#include "ssh/internal.h"
#include "utils/utils.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::ssh {
namespace {

constexpr std::string_view kUserCaKey = "user_ca.key";
constexpr std::string_view kHostCaKey = "host_ca.key";
constexpr std::string_view kCaPass = "ca.pass";
constexpr int64_t kBackdate = 5 * 60;  // clocks of the hosts drift

struct Keys {
  utils::PKeyPtr user, host;
};

// mu guards both other members. keys is empty until a creation or an unlock succeeds, and is
// filled with both keys at once, never with one.
struct Unlocked {
  std::mutex mu;
  std::optional<Keys> keys;
  bool triedPasswordFile = false;
};

Unlocked& Current() {
  static Unlocked u;
  return u;
}

Result<std::string> SshPath(std::string_view file) {
  return utils::StorePath("root/ssh/" + std::string(file));
}

// One file stands for the whole set, because Publish renames the directory into place complete. A
// path that cannot be built or a failing stat counts as no CA.
bool Exists() {
  auto path = SshPath(kHostCaPub);
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0;
}

// Turns one PEM file into a key: read, take the first PEM block, decrypt it with the CA password.
// A key that does not decrypt is reported as kForbidden, apart from file errors.
Result<utils::PKeyPtr> OpenKey(std::string_view file, std::string_view password) {
  auto path = SshPath(file);
  if (!path) return Fail(path.error());
  auto text = utils::ReadWholeFile(*path);
  if (!text) return Fail(text.error());
  utils::Wiped textWipe{std::move(*text)};
  auto block = crt::DecodeFirstPEM(*textWipe);
  if (!block) return Fail(*path + " holds no key");
  utils::Wiped der{std::move(block->bytes)};
  auto key = crt::DecodeRootKey(*der, password);
  if (!key) return Fail("the SSH CA key does not open: " + key.error(), ErrorKind::kForbidden);
  // Signing and Ed25519Blob work with Ed25519 keys alone, so another type is refused at unlock and
  // not at the first signature.
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_ED25519) {
    return Fail(*path + " is not an Ed25519 key");
  }
  return std::move(*key);
}

// Both keys open or neither is returned, so whoever stores the result never holds half a CA.
Result<Keys> Open(std::string_view password) {
  auto user = OpenKey(kUserCaKey, password);
  if (!user) return Fail(user.error());
  auto host = OpenKey(kHostCaKey, password);
  if (!host) return Fail(host.error());
  return Keys{std::move(*user), std::move(*host)};
}

Result<std::string> PublicLine(EVP_PKEY* key, std::string_view comment) {
  auto blob = Ed25519Blob(key);
  if (!blob) return Fail(blob.error());
  return PublicKeyLine("ssh-ed25519", *blob, comment) + "\n";
}

// Writes every file into a fresh directory beside the target, then renames it
// into place; EEXIST/ENOTEMPTY there means another creation won.
Result<void> Publish(const std::vector<std::pair<std::string_view, std::string>>& files) {
  auto target = utils::StorePath("root/ssh");
  if (!target) return Fail(target.error());
  // The temporary directory has the same parent as the target, which keeps the later rename on one
  // file system. mkdtemp writes the chosen name over the X's in tmp itself.
  std::string tmp = *target + ".new-XXXXXX";
  if (::mkdtemp(tmp.data()) == nullptr) return Fail(utils::FileErrorText("mkdtemp", tmp, errno));
  for (const auto& [name, content] : files) {
    // The name's suffix decides the mode: "user_ca.pub" is written with 0666, while "user_ca.key"
    // and "ca.pass" get 0600. A new secret file must therefore not end in ".pub".
    const bool secret = !name.ends_with(".pub");
    auto w = utils::WriteFileAtomically(tmp + "/" + std::string(name), content,
                                        secret ? 0600 : 0666, !secret);
    if (!w) {
      (void)utils::RemoveAll(tmp);
      return Fail(w.error());
    }
  }
  ::chmod(
      tmp.c_str(), 0755 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    // Saved first, because the clean-up below may overwrite errno and the choice of answer depends
    // on it.
    const int err = errno;
    (void)utils::RemoveAll(tmp);
    if (err == EEXIST || err == ENOTEMPTY) {
      return Fail("the SSH CA keys exist already", ErrorKind::kAlreadyExists);
    }
    return Fail(utils::FileErrorText("rename", tmp, err));
  }
  return {};
}

// The CA keys' own password from SSH_KEY_PASSWORD_FILE, tried once per
// process: a wrong file must not turn every request into a key decryption.
void TryPasswordFile(Unlocked& u) {
  // The caller holds u.mu: this reads and sets triedPasswordFile and keys without locking.
  // Failures are logged and leave keys empty, which Sign then reports as locked.
  const std::string& file = config::Current().sshKeyPasswordFile;
  if (file.empty() || u.triedPasswordFile) return;
  // Set before the read, so a missing file uses up the attempt as well. After a failure the keys
  // open through UnlockWithRootPassword or a restart.
  u.triedPasswordFile = true;
  auto text = utils::ReadWholeFile(file);
  if (!text) return log::Printf("ssh: SSH_KEY_PASSWORD_FILE: " + text.error());
  utils::Wiped password{std::move(*text)};
  // A text file usually ends in a newline, which is not part of the password. The generated
  // password is base64 and holds no white space, so trimming cannot shorten it.
  while (!password->empty() && std::isspace(static_cast<unsigned char>(password->back()))) {
    password->pop_back();
  }
  auto keys = Open(*password);
  if (!keys) {
    return log::Printf("ssh: SSH_KEY_PASSWORD_FILE does not open the SSH CA keys: " + keys.error());
  }
  u.keys = std::move(*keys);
}

Result<CertKind> KindOf(std::string_view text) {
  if (text == "user") return CertKind::kUser;
  if (text == "host") return CertKind::kHost;
  return Fail(Error("kind must be \"user\" or \"host\"", ErrorKind::kInvalidInput));
}

// The limit counts octets, not characters. Octets from 0x80 up pass, so UTF-8 text is accepted; an
// empty keyId passes too, but Sign has replaced it by then.
Result<void> CheckKeyId(std::string_view keyId) {
  if (keyId.size() > 255) {
    return Fail(Error("keyId is longer than 255 octets", ErrorKind::kInvalidInput));
  }
  for (unsigned char c : keyId) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(Error("keyId holds a control character", ErrorKind::kInvalidInput));
    }
  }
  return {};
}

}  // namespace

// Generates both keys and one password, encrypts the keys under it, publishes the files and last
// puts the keys in memory. This first check merely saves work: when two creations pass it
// together, the rename in Publish decides.
Result<CreatedCa> CreateCa(std::string_view rootPassword) {
  if (Exists()) return Fail("the SSH CA keys exist already", ErrorKind::kAlreadyExists);
  utils::PKeyPtr user(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  utils::PKeyPtr host(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!user || !host) return Fail("cannot generate the SSH CA keys");
  Bytes raw(32);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  utils::Wiped rawWipe{raw};
  // 32 random octets become 44 characters, the last one '='. This text, not the raw octets, is the
  // password of both key files.
  utils::Wiped password{Base64Encode(raw)};
  auto userPem = acme::EncryptKeyPem(user.get(), *password);
  auto hostPem = acme::EncryptKeyPem(host.get(), *password);
  if (!userPem || !hostPem) return Fail(userPem ? hostPem.error() : userPem.error());
  // Stretching the root password costs as much as the root key's decryption:
  // it waits on the same pool.
  auto wrapped =
      utils::RunOnPool([&] { return acme::WrapUnderRootPassword(*password, rootPassword); });
  if (!wrapped) return Fail(wrapped.error());
  auto userLine = PublicLine(user.get(), "vantro-ssh-user-ca");
  auto hostLine = PublicLine(host.get(), "vantro-ssh-host-ca");
  if (!userLine || !hostLine) return Fail(userLine ? hostLine.error() : userLine.error());

  if (auto done = Publish({{kUserCaKey, *userPem},
                           {kHostCaKey, *hostPem},
                           {kCaPass, *wrapped + "\n"},
                           {kUserCaPub, *userLine},
                           {kHostCaPub, *hostLine}});
      !done) {
    return Fail(done.error());
  }
  {
    // Reached only after Publish succeeded, so the keys in memory are those on disk; a creation
    // that lost the rename has returned before this.
    Unlocked& u = Current();
    std::lock_guard lock(u.mu);
    u.keys = Keys{std::move(user), std::move(host)};
  }
  log::Printf("ssh: CA keys created");
  // The password goes back in plain: it is the text SSH_KEY_PASSWORD_FILE has to hold for the keys
  // to open without the root password.
  return CreatedCa{*userLine, *hostLine, *password};
}

// Success does not prove the password right: with the keys already open, or with no CA, it returns
// before looking at the password.
Result<void> UnlockWithRootPassword(std::string_view rootPassword) {
  {
    // The lock ends with this block, so the slow unwrapping and key decryption below do not hold
    // up Sign or State.
    Unlocked& u = Current();
    std::lock_guard lock(u.mu);
    if (u.keys) return {};
  }
  if (!Exists()) return {};
  auto path = SshPath(kCaPass);
  if (!path) return Fail(path.error());
  auto wrapped = utils::ReadWholeFile(*path);
  if (!wrapped) return Fail(wrapped.error());
  auto password =
      utils::RunOnPool([&] { return acme::UnwrapUnderRootPassword(*wrapped, rootPassword); });
  if (!password) return Fail(password.error());
  utils::Wiped wipe{std::move(*password)};
  auto keys = Open(*wipe);
  if (!keys) return Fail(keys.error());
  Unlocked& u = Current();
  std::lock_guard lock(u.mu);
  // Another login may have unlocked the keys while the lock was free; the first pair stays and
  // this one is dropped.
  if (!u.keys) u.keys = std::move(*keys);
  return {};
}

// Does not try the password file, so after a restart it can say "locked" although the next Sign
// would open the keys from that file.
std::string State() {
  {
    Unlocked& u = Current();
    std::lock_guard lock(u.mu);
    if (u.keys) return "ready";
  }
  return Exists() ? "locked" : "absent";
}

// Reads the public file, so it works while the keys are locked. The line ends in the newline
// PublicLine added.
Result<std::string> CaPublicKeyLine(CertKind kind) {
  auto path = SshPath(kind == CertKind::kUser ? kUserCaPub : kHostCaPub);
  if (!path) return Fail(path.error());
  if (!Exists()) {
    return Fail(Error("no SSH CA exists: the administrator creates it", ErrorKind::kNotFound));
  }
  return utils::ReadWholeFile(*path);
}

// Input is checked and the template filled before the lock is taken, so a bad request neither
// waits for the mutex nor uses up the one try of the password file.
Result<Signed> Sign(const SignRequest& request) {
  auto key = ParsePublicKeyLine(request.publicKey);
  if (!key) return Fail(key.error());
  auto kind = KindOf(request.kind);
  if (!kind) return Fail(kind.error());
  if (auto ok = CheckPrincipals(request.principals); !ok) return Fail(ok.error());
  // Tested before the multiplication below: 87600 hours are 3650 days, or 315360000 seconds, far
  // from overflowing.
  if (request.validityHours < 1 || request.validityHours > kMaxValidityHours) {
    return Fail(
        Error("validityhours must be a whole number from 1 to 87600", ErrorKind::kInvalidInput));
  }
  std::string keyId = request.keyId;
  if (keyId.empty()) {
    // Without a keyId the principals are joined: "alice" and "bob" give "alice,bob".
    // CheckPrincipals has refused empty names, so an empty keyId marks the first round. The joined
    // text must still pass CheckKeyId, so many long principals need an explicit keyId.
    for (const auto& p : request.principals) keyId += (keyId.empty() ? "" : ",") + p;
  }
  if (auto ok = CheckKeyId(keyId); !ok) return Fail(ok.error());

  auto serial = internal::RandomSerial();
  auto nonce = internal::RandomNonce();
  if (!serial || !nonce) return Fail(serial ? nonce.error() : serial.error());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  CertTemplate t;
  t.key = std::move(*key);
  t.kind = *kind;
  t.serial = *serial;
  t.nonce = std::move(*nonce);
  t.keyId = keyId;
  t.principals = request.principals;
  // The start is moved back but the end counts from now. With now = 1000000 and one hour, the
  // certificate runs from 999700 to 1003600, 3900 seconds in all.
  t.validAfter = static_cast<uint64_t>(now - kBackdate);
  t.validBefore = static_cast<uint64_t>(now + request.validityHours * 3600);

  Unlocked& u = Current();
  // Held until the return: ca below is a bare pointer into u.keys and must stay valid while
  // EncodeCertificate signs with it.
  std::lock_guard lock(u.mu);
  if (!u.keys) {
    // Separates a CA that was never made (kNotFound) from one that is merely locked
    // (kUnavailable), since the caller has to do something different in each case.
    if (!Exists()) {
      return Fail(Error("no SSH CA exists: create it with POST /api/ssh/ca", ErrorKind::kNotFound));
    }
    TryPasswordFile(u);
  }
  if (!u.keys) {
    return Fail(
        Error("the SSH CA keys are locked: log in with the root password or set "
              "SSH_KEY_PASSWORD_FILE",
              ErrorKind::kUnavailable));
  }
  EVP_PKEY* ca = *kind == CertKind::kUser ? u.keys->user.get() : u.keys->host.get();
  auto cert = EncodeCertificate(t, ca);
  if (!cert) return Fail(cert.error());
  return Signed{CertificateLine(t, *cert), t.serial, keyId};
}

}  // namespace vantro::ssh
