// The file store's audit log: STORE/root/audit.log, rotated by size into
// audit.log.1 … .N (N = kAuditKeptFiles, .1 the newest), read back a page at a
// time. A page's cursor is "INODE-OFFSET": the file by its inode (a rotation
// renames files but keeps their inodes, so a cursor stays good while its file
// is kept) and the byte where the oldest line already shown starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ca/ca.h"
#include "ca/internal.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::ca::internal {
namespace {

// A logged line stays well under this (its writer cuts its fields); a page
// reads at most `count` such lines from each file it touches, never a whole
// file.
constexpr size_t kMaxLineBytes = 4096;

// Rotation renames files under appends of other threads.
std::mutex& RotationMutex() {
  static std::mutex mu;
  return mu;
}

std::string Generation(const std::string& path, int generation) {
  return generation == 0 ? path : path + "." + std::to_string(generation);
}

// Moves the full file to audit.log.1, .1 to .2 and so on; the oldest kept
// file is replaced. Before a line that would take the file over the limit.
void RotateIfFull(const std::string& path, size_t adding, int64_t rotateAt) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0 ||
      static_cast<int64_t>(st.st_size) + static_cast<int64_t>(adding) <= rotateAt) {
    return;
  }
  for (int i = kAuditKeptFiles; i >= 1; --i) {
    const std::string from = Generation(path, i - 1);
    const std::string to = Generation(path, i);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      log::Printf("error rotating audit log: " + utils::FileErrorText("rename", from, errno));
    }
  }
}

// Movable, unlike utils::Fd: the open files travel in a vector.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct LogFile {
  Fd fd;
  ino_t inode;
  off_t size;
};

struct Cursor {
  ino_t inode = 0;
  off_t offset = 0;
};

std::optional<Cursor> ParseCursor(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  Cursor c;
  unsigned long long inode = 0;
  long long offset = 0;
  auto [e1, ec1] = std::from_chars(text.data(), text.data() + dash, inode);
  auto [e2, ec2] = std::from_chars(text.data() + dash + 1, text.data() + text.size(), offset);
  if (ec1 != std::errc() || e1 != text.data() + dash || ec2 != std::errc() ||
      e2 != text.data() + text.size() || offset < 0) {
    return std::nullopt;
  }
  c.inode = static_cast<ino_t>(inode);
  c.offset = static_cast<off_t>(offset);
  return c;
}

std::string CursorText(const Cursor& c) {
  return std::to_string(static_cast<unsigned long long>(c.inode)) + "-" +
         std::to_string(static_cast<long long>(c.offset));
}

// The current log and the rotated ones that exist, newest first.
Result<std::vector<LogFile>> OpenLogFiles(const std::string& path) {
  std::vector<LogFile> files;
  for (int i = 0; i <= kAuditKeptFiles; ++i) {
    const std::string name = Generation(path, i);
    Fd f(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
      if (errno == ENOENT) continue;
      return Fail(utils::FileErrorText("open", name, errno));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return Fail(utils::FileErrorText("stat", name, errno));
    // A rotation between two opens shows one file under two names: once is
    // enough.
    if (std::ranges::any_of(files, [&](const LogFile& l) { return l.inode == st.st_ino; })) {
      continue;
    }
    files.push_back({std::move(f), st.st_ino, st.st_size});
  }
  return files;
}

// A complete line of a file and where it starts.
struct Line {
  off_t start;
  std::string text;
};

struct Lines {
  std::vector<Line> lines;  // newest first
  bool toStart = false;     // no complete line is left before the oldest one
};

// Up to `want` complete lines that end before `end`, newest first, reading
// at most want × kMaxLineBytes bytes back from there.
Result<Lines> LinesBefore(const LogFile& file, off_t end, size_t want) {
  Lines out;
  end = std::min(end, file.size);
  const off_t begin = std::max<off_t>(0, end - static_cast<off_t>(want * kMaxLineBytes));
  std::string data(static_cast<size_t>(end - begin), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n =
        ::pread(file.fd.fd, data.data() + got, data.size() - got, begin + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(utils::FileErrorText("read", "audit log", errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // A stretch after the last newline is a line still being written (or torn).
  size_t stop = data.rfind('\n');
  if (stop == std::string::npos) {
    out.toStart = begin == 0;
    return out;
  }
  while (out.lines.size() < want) {
    const size_t prev = stop == 0 ? std::string::npos : data.rfind('\n', stop - 1);
    if (prev == std::string::npos && begin > 0) return out;  // cut off by the window
    const size_t from = prev == std::string::npos ? 0 : prev + 1;
    if (stop > from) {
      out.lines.push_back({begin + static_cast<off_t>(from), data.substr(from, stop - from)});
    }
    if (prev == std::string::npos) {
      out.toStart = true;
      return out;
    }
    stop = prev;
  }
  out.toStart = out.lines.back().start == 0;
  return out;
}

Result<AuditPage> ReadPage(const std::vector<LogFile>& files, std::optional<Cursor> before,
                           size_t count) {
  AuditPage page;
  // Where the next page starts; a flag beside a plain record rather than an
  // optional, which the 32-bit compiler wrongly thinks may be read unset.
  Cursor older;
  bool hasOlder = false;
  size_t i = 0;
  off_t end = 0;
  if (before) {
    while (i < files.size() && files[i].inode != before->inode) ++i;
    if (i == files.size()) return page;  // rotated out of the kept files: nothing older
    end = before->offset;
  } else if (!files.empty()) {
    end = files[0].size;
  }
  while (i < files.size() && page.lines.size() < count) {
    auto got = LinesBefore(files[i], end, count - page.lines.size());
    if (!got) return Fail(got.error());
    for (Line& l : got->lines) page.lines.push_back(std::move(l.text));
    if (!got->toStart && !got->lines.empty()) {
      end = got->lines.back().start;
      older = Cursor{files[i].inode, end};
      hasOlder = true;
      continue;
    }
    // This file is done (or holds a stretch too long to be a line): the next.
    hasOlder = false;
    if (++i < files.size()) {
      end = files[i].size;
      older = Cursor{files[i].inode, end};
      hasOlder = true;
    }
  }
  if (hasOlder) page.older = CursorText(older);
  return page;
}

}  // namespace

bool AuditLogKept(const std::string& store) {
  struct stat st {};
  return ::stat((store + "/" + std::string(kRootDir)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> AppendAuditFile(const std::string& store, std::string_view line, int64_t rotateAt) {
  const std::string path = store + "/" + std::string(kAuditLog);
  std::lock_guard lock(RotationMutex());
  RotateIfFull(path, line.size() + 1, rotateAt);
  return utils::AppendLine(path, line);
}

Result<void> CheckAuditCursor(std::optional<std::string_view> before) {
  if (before && !ParseCursor(*before)) {
    return Fail("invalid cursor in \"before\"", ErrorKind::kInvalidInput);
  }
  return {};
}

Result<AuditPage> ReadAuditFiles(const std::string& store, std::optional<std::string_view> before,
                                 size_t count) {
  if (auto checked = CheckAuditCursor(before); !checked) return Fail(checked.error());
  const std::optional<Cursor> cursor = before ? ParseCursor(*before) : std::nullopt;
  auto files = OpenLogFiles(store + "/" + std::string(kAuditLog));
  if (!files) return Fail(files.error());
  return ReadPage(*files, cursor, count);
}

}  // namespace vantro::ca::internal
