#pragma once
// The two output channels of the process. Each line goes out in a single
// write(2) so that lines from concurrent requests never interleave and a line
// is not lost in a stdio buffer when the process dies.
#include <string_view>

namespace vantro::log {

// One line on standard output, no prefix: the operands joined by single
// spaces, then a newline.
void Println(std::initializer_list<std::string_view> operands);

// One logger line on standard error: "YYYY/MM/DD HH:MM:SS " in local time, then
// the message. Callers join operands themselves (a text followed by an error
// value is joined without a space).
void Printf(std::string_view message);

// A logger line, then exit status 1. Only start-up uses it.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace vantro::log
