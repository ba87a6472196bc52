#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "utils/utils.h"

namespace vantro::utils {
namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t CurrentUmask() {
  // umask can only be read by setting it, which would race between threads;
  // nothing in the process changes it, so read it once (thread-safe static).
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

Result<void> WriteAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileErrorText("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string FileErrorText(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string text;
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text += op;
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadWholeFileAt(AT_FDCWD, path, path);
}

Result<std::string> ReadWholeFileAt(int dirFd, const std::string& name, const std::string& path) {
  Fd f(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Fail(FileErrorText("open", path, errno));
  // No fstat to size the string first: the store's files fit in one read,
  // and a listing reads three of them per certificate.
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileErrorText("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<void> WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                                 bool applyUmask) {
  std::string tmp = DirName(path) + "/.vantro-tmp-XXXXXX";
  Fd f(::mkstemp(tmp.data()));
  if (f.fd < 0) return Fail(FileErrorText("open", path, errno));
  auto discard = [&](std::string text) {
    ::unlink(tmp.c_str());
    return Fail(std::move(text));
  };
  if (auto w = WriteAllTo(f.fd, data, path); !w) return discard(w.error());
  if (::fsync(f.fd) != 0) return discard(FileErrorText("sync", path, errno));
  mode_t finalMode = applyUmask ? (mode & ~CurrentUmask()) : mode;
  if (::fchmod(f.fd, finalMode) != 0) return discard(FileErrorText("chmod", path, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(FileErrorText("rename", path, errno));
  // Make the rename itself durable.
  Fd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace vantro::utils
