#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "utils/utils.h"

namespace vantro::utils {
namespace {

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

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reason;
}

std::string FileErrorText(std::string_view op, std::string_view path, int err) {
  const std::string reason = ErrnoText(err);
  std::string text;
  text.reserve(op.size() + path.size() + reason.size() + 3);
  text += op;
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

Error FileError(std::string_view op, std::string_view path, int err) {
  return Error(FileErrorText(op, path, err), ErrorKind::kInternal, err);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadWholeFileAt(AT_FDCWD, path, path);
}

Result<std::string> ReadWholeFileAt(int dirFd, const std::string& name, const std::string& path) {
  Fd f(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Fail(FileError("open", path, errno));
  // No fstat to size the string first: the store's files fit in one read,
  // and a listing reads three of them per certificate.
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", path, errno));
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
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return discard(FileErrorText("rename", path, errno));
  // Make the rename itself durable.
  Fd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

Result<void> AppendLine(const std::string& path, std::string_view line) {
  std::string text(line);
  text += '\n';
  bool created = false;
  Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (f.fd < 0 && errno == ENOENT) {
    // Two writers may race to create it: the loser appends to the winner's.
    f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = f.fd >= 0;
    if (f.fd < 0 && errno == EEXIST) f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (f.fd < 0) return Fail(FileErrorText("open", path, errno));
  // One write(2) per line: with O_APPEND the kernel places each write whole
  // at the end, so concurrent writers never interleave within a line. A
  // short write (a full disk) would leave a partial line; it is reported.
  ssize_t n;
  do {
    n = ::write(f.fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(FileErrorText("write", path, errno));
  if (static_cast<size_t>(n) != text.size()) return Fail(FileErrorText("write", path, ENOSPC));
  if (::fsync(f.fd) != 0) return Fail(FileErrorText("sync", path, errno));
  if (created) {
    Fd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
  }
  return {};
}

Result<std::vector<std::string>> ReadLastLines(const std::string& path, size_t maxLines,
                                               size_t maxBytes) {
  std::vector<std::string> lines;
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return lines;
    return Fail(FileErrorText("open", path, errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(FileErrorText("stat", path, errno));
  // Only the end of the file is read, backwards in blocks, until enough
  // complete lines are in hand or maxBytes were read.
  const off_t size = st.st_size;
  off_t start = size;
  std::string tail;  // the bytes from start to size
  auto newlines = [&] { return static_cast<size_t>(std::count(tail.begin(), tail.end(), '\n')); };
  constexpr off_t kBlock = 65536;
  while (start > 0 && newlines() <= maxLines && tail.size() < maxBytes) {
    const off_t budget = static_cast<off_t>(maxBytes - tail.size());
    off_t from = std::max<off_t>(0, start - std::min(kBlock, budget));
    std::string block(static_cast<size_t>(start - from), '\0');
    size_t got = 0;
    while (got < block.size()) {
      ssize_t n =
          ::pread(f.fd, block.data() + got, block.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(FileErrorText("read", path, errno));
      if (n == 0) break;  // the file shrank meanwhile
      got += static_cast<size_t>(n);
    }
    block.resize(got);
    tail.insert(0, block);
    start = from;
  }
  // A last line without its newline is still being written (or was cut by a
  // crash): it is not a line yet. The first piece is a whole line only when
  // the read reached the start of the file.
  size_t end = tail.rfind('\n');
  if (end == std::string::npos) return lines;
  size_t pos = end;
  while (lines.size() < maxLines) {
    size_t prev = pos == 0 ? std::string::npos : tail.rfind('\n', pos - 1);
    if (prev == std::string::npos) {
      if (start == 0) lines.push_back(tail.substr(0, pos));
      break;
    }
    lines.push_back(tail.substr(prev + 1, pos - prev - 1));
    pos = prev;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace vantro::utils
