#pragma once
// The two output channels of the process. Each line goes out in a single
// write(2) so that lines from concurrent requests never interleave and a line
// is not lost in a stdio buffer when the process dies.
//
// Logged values often come from clients (paths, addresses, names), so both
// channels write every control character (0x00-0x1f and 0x7f) of what they
// are given as "\xHH" (two lower-case hex digits) and a backslash as "\\":
// a value cannot end a line early, forge a following one, or move a
// terminal's cursor, and the escaped form reads back unambiguously. Lines
// without those characters are written exactly as given.
#include <string>
#include <string_view>

namespace vantro::log {

// The text as the channels write it (see above).
[[nodiscard]] std::string Escape(std::string_view text);

// One line on standard output, no prefix: the operands joined by single
// spaces, then a newline.
void Println(std::initializer_list<std::string_view> operands);

// One logger line on standard error: "YYYY/MM/DD HH:MM:SS " in local time, then
// the message. Callers join operands themselves (a text followed by an error
// value is joined without a space). A single newline at the end of the
// message is the line's own end, not escaped.
void Printf(std::string_view message);

// A logger line as Printf writes it, followed in the same write by `detail`
// as it is: lines the program made itself (a stack trace), never a value
// from outside.
void PrintfWithDetail(std::string_view message, std::string_view detail);

// A logger line, then exit status 1. Only start-up uses it.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace vantro::log
