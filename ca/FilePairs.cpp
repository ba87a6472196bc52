// A certificate and its key change together. Writers build the new pair in a
// directory of its own and exchange it with the certificate's directory in
// one rename; readers open the directory once and read both files through it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ca/internal.h"
#include "config/config.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::ca::internal {

using utils::Fd;
using utils::FileErrorText;
using utils::ReadWholeFileAt;
using utils::RemoveAll;
using utils::WriteFileAtomically;
namespace {

constexpr std::string_view kLeftoverPrefix = ".replace-";

// Test hook: VANTRO_TEST_HOOK_KILL_AT_REPLACE_STEP=N kills the process with
// SIGKILL when the replacement reaches step N, so tests can show that every
// interrupted state on disk is a whole pair. Never set in production.
void TestHookKillAt(int step) {
  if (config::Current().test.killAtReplaceStep == step) ::kill(::getpid(), SIGKILL);
}

void SyncDirectory(const std::string& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
}

// Whether the open directory is no longer the one at path.
bool Exchanged(int dirFd, const std::string& path) {
  struct stat opened {
  }, current{};
  if (::fstat(dirFd, &opened) != 0 || ::stat(path.c_str(), &current) != 0) return true;
  return opened.st_ino != current.st_ino || opened.st_dev != current.st_dev;
}

Result<StoredPair> ReadThrough(const std::string& dirPath, const std::string& name,
                               int* openErrno) {
  Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    *openErrno = errno;
    return Fail(FileErrorText("open", dirPath, errno),
                errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kInternal);
  }
  StoredPair files;
  auto cert = ReadWholeFileAt(dir.fd, name + ".crt", dirPath + "/" + name + ".crt");
  if (!cert) {
    *openErrno = errno;
    return Fail(cert.error());
  }
  files.cert = std::move(*cert);
  auto key = ReadWholeFileAt(dir.fd, name + ".key", dirPath + "/" + name + ".key");
  if (!key) {
    // A certificate signed for a request has no key file: its key is empty.
    // Unless the directory was exchanged by a replacement meanwhile and its
    // old files are being removed: then read again through the new one.
    if (key.error().errnum() == ENOENT && !Exchanged(dir.fd, dirPath)) return files;
    *openErrno = key.error().errnum();
    return Fail(key.error());
  }
  files.key = std::move(*key);
  return files;
}

}  // namespace

Result<StoredPair> ReadPairFiles(const std::string& store, std::string_view name) {
  const std::string n(name);
  const std::string dirPath = store + "/" + n;
  // A replacement removes the old pair right after the exchange: a reader
  // that opened the old directory just before may find its files gone, and
  // reads again through the new one.
  Result<StoredPair> files;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int err = 0;
    files = ReadThrough(dirPath, n, &err);
    if (files || err != ENOENT) break;
  }
  return files;
}

Result<void> ReplacePairFiles(const std::string& store, std::string_view name,
                              std::string_view certPem, std::string_view keyPem) {
  const std::string target = store + "/" + std::string(name);
  const std::string root = store + "/" + std::string(kRootDir);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return Fail(FileErrorText("stat", target, errno),
                errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kInternal);
  }
  // mkdir rather than mkdtemp: the directory becomes the certificate's own,
  // so it takes 0755 less the umask like every certificate directory.
  static std::atomic<unsigned> counter{0};
  std::string fresh;
  for (;;) {
    fresh = root + "/" + std::string(kLeftoverPrefix) + std::to_string(::getpid()) + "-" +
            std::to_string(counter++);
    if (::mkdir(fresh.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return Fail(FileErrorText("mkdir", fresh, errno));
  }
  auto discard = [&](std::string text, ErrorKind kind = ErrorKind::kInternal) {
    (void)RemoveAll(fresh);
    return Fail(std::move(text), kind);
  };
  TestHookKillAt(1);
  const std::string base = fresh + "/" + std::string(name);
  // No key: the holder keeps it, and the entry is the certificate alone.
  if (!keyPem.empty()) {
    if (auto w = WriteFileAtomically(base + ".key", keyPem, 0600, false); !w) {
      return discard(w.error());
    }
  }
  TestHookKillAt(2);
  if (auto w = WriteFileAtomically(base + ".crt", certPem, 0666, true); !w) {
    return discard(w.error());
  }
  TestHookKillAt(3);
  SyncDirectory(fresh);
  TestHookKillAt(4);
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    return discard(FileErrorText("rename", target, err),
                   err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kInternal);
  }
  TestHookKillAt(5);
  SyncDirectory(root);
  SyncDirectory(store);
  TestHookKillAt(6);
  // fresh now holds the old pair.
  if (auto removed = RemoveAll(fresh); !removed) {
    log::Printf("error removing the replaced certificate files: " + removed.error());
  }
  TestHookKillAt(7);
  return {};
}

void RemovePairLeftovers(const std::string& store) {
  const std::string root = store + "/" + std::string(kRootDir);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), &::closedir);
  if (!dir) return;
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n.starts_with(kLeftoverPrefix)) leftovers.emplace_back(n);
  }
  for (const std::string& n : leftovers) {
    if (auto removed = RemoveAll(root + "/" + n); !removed) {
      log::Printf("error removing an interrupted certificate replacement: " + removed.error());
    }
  }
}

}  // namespace vantro::ca::internal
