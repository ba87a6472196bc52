// GET /api/audit: the most recent entries of the audit log, newest first, as
// one JSON array of the logged objects. GET /api/audit?before=CURSOR pages
// back, across the rotated files; an answer with older entries names the next
// page in `Link: </api/audit?before=CURSOR>; rel="next"`.
//
// A cursor is "INODE-OFFSET": the file by its inode (a rotation renames files
// but keeps their inodes, so a cursor stays good while its file is kept) and
// the byte where the oldest entry already shown starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/json.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

constexpr size_t kEntries = 100;
// A logged line stays well under this (its fields are cut when written); a
// page reads at most kEntries such lines from each file it touches, never a
// whole file.
constexpr size_t kMaxLineBytes = 4096;

// One logged object again through the system's writer. Lines that are not an
// object of strings and integers (a torn or hand-edited line) are skipped.
bool WriteEntry(json::Writer& out, std::string_view line) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::object& o = v.get_object();
  for (const auto& member : o) {
    if (!member.value().is_string() && !member.value().is_int64() && !member.value().is_null()) {
      return false;
    }
  }
  out.BeginObject();
  for (const auto& member : o) {
    out.Key(member.key());
    const boost::json::value& value = member.value();
    if (value.is_string()) {
      out.String(value.get_string());
    } else if (value.is_int64()) {
      out.Int(value.get_int64());
    } else {
      out.Null();
    }
  }
  out.EndObject();
  return true;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One file of the log, open, newest generation first.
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
    const std::string name = AuditFilePath(path, i);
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

struct Page {
  std::vector<std::string> lines;  // newest first
  std::optional<Cursor> older;     // where the next page starts
};

Result<Page> ReadPage(const std::vector<LogFile>& files, std::optional<Cursor> before) {
  Page page;
  size_t i = 0;
  off_t end = 0;
  if (before) {
    while (i < files.size() && files[i].inode != before->inode) ++i;
    if (i == files.size()) return page;  // rotated out of the kept files: nothing older
    end = before->offset;
  } else if (!files.empty()) {
    end = files[0].size;
  }
  while (i < files.size() && page.lines.size() < kEntries) {
    auto got = LinesBefore(files[i], end, kEntries - page.lines.size());
    if (!got) return Fail(got.error());
    for (Line& l : got->lines) page.lines.push_back(std::move(l.text));
    if (!got->toStart && !got->lines.empty()) {
      end = got->lines.back().start;
      page.older = Cursor{files[i].inode, end};
      continue;
    }
    // This file is done (or holds a stretch too long to be a line): the next.
    page.older.reset();
    if (++i < files.size()) {
      end = files[i].size;
      page.older = Cursor{files[i].inode, end};
    }
  }
  return page;
}

}  // namespace

void AuditEntries(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  std::optional<Cursor> before;
  if (auto text = r.QueryValue("before")) {
    before = ParseCursor(*text);
    if (!before) return http::Error(w, "invalid cursor in \"before\"", 400);
  }
  auto path = utils::StorePath(kAuditFile);
  if (!path) return ErrorAnswer(w, path.error());
  FlushAuditSummaries();
  auto files = OpenLogFiles(*path);
  if (!files) return ErrorAnswer(w, files.error());
  auto page = ReadPage(*files, before);
  if (!page) return ErrorAnswer(w, page.error());
  json::Writer out;
  out.BeginArray();
  for (const std::string& line : page->lines) WriteEntry(out, line);
  out.EndArray();
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  if (page->older) {
    w.Header().Set("Link", "</api/audit?before=" + CursorText(*page->older) + ">; rel=\"next\"");
  }
  w.Write(out.str());
}

}  // namespace vantro::api
