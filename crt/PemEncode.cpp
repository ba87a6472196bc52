// PEM text form (RFC 7468): BEGIN line, base64 in lines of 64 characters,
// END line; every line ends with one LF and there are no headers.
#include "crt/crt.h"

namespace vantro::crt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 64;
constexpr size_t kLineBytes = kLineChars / 4 * 3;

void AppendBase64(std::string& out, Span in) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = in.size() - i;
  if (left == 0) return;
  uint32_t v = uint32_t{in[i]} << 16 | (left == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

}  // namespace

std::string EncodePEM(std::string_view label, Span data) {
  std::string out;
  out.reserve(data.size() / 3 * 4 + data.size() / kLineBytes + 2 * label.size() + 40);
  out += "-----BEGIN ";
  out += label;
  out += "-----\n";
  for (size_t pos = 0; pos < data.size(); pos += kLineBytes) {
    AppendBase64(out, data.subspan(pos, std::min(kLineBytes, data.size() - pos)));
    out += '\n';
  }
  out += "-----END ";
  out += label;
  out += "-----\n";
  return out;
}

}  // namespace vantro::crt
