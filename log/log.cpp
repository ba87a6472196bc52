/*
 * Builds each log line whole in memory, then passes it to standard output or standard error
 * through WriteAll. Caller text runs through AppendEscaped on the way, except the detail of
 * PrintfWithDetail. No state or buffer is shared between calls, so nothing needs a flush before
 * Fatal ends the process.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vantro::log {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves the rest of the line for the next turn of the loop.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and UTF-8 text would be
    // escaped.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
}

// The stamp and the escaped message, with its one line end.
std::string LoggerLine(std::string_view message) {
  std::string line = TimeStamp();
  // This must come before escaping; only one newline goes, so "a\n\n" is logged as "a\x0a".
  if (message.ends_with('\n')) message.remove_suffix(1);
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

void Println(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) line += ' ';
    AppendEscaped(line, op);
    first = false;
  }
  line += '\n';
  WriteAll(STDOUT_FILENO, line);
}

void Printf(std::string_view message) { WriteAll(STDERR_FILENO, LoggerLine(message)); }

void PrintfWithDetail(std::string_view message, std::string_view detail) {
  std::string text = LoggerLine(message);
  text += detail;
  if (!detail.empty() && !detail.ends_with('\n')) text += '\n';
  WriteAll(STDERR_FILENO, text);
}

void Fatal(std::string_view message) {
  Printf(message);
  std::_Exit(1);
}

}  // namespace vantro::log
