#include <fmt/format.h>
#include <openssl/rand.h>

#include "http/static.h"

namespace vantro::http {
namespace {

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE (RFC 9110 8.8.3); returns the
// tag's length at the start of `s`, or 0 when there is none.
size_t EntityTagLength(std::string_view s) {
  size_t i = s.starts_with("W/") ? 2 : 0;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return 0;
  }
  return 0;
}

// Reads an If-Match / If-None-Match list from the left and tells whether "*"
// occurs in it. Reading stops at the first entry that is neither "*" nor an
// entity tag. The files carry no entity tag, so a listed tag never matches.
bool ListHasStar(const Request& r, std::string_view field) {
  std::string list;
  for (const std::string& value : r.headers.Values(field)) {
    if (!list.empty()) list += ',';
    list += value;
  }
  std::string_view rest = list;
  while (true) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ',')) {
      rest.remove_prefix(1);
    }
    if (rest.empty()) return false;
    if (rest.front() == '*') return true;
    size_t tag = EntityTagLength(rest);
    if (tag == 0) return false;
    rest.remove_prefix(tag);
  }
}

// Answers the request when a precondition decides it; true if it did.
bool AnsweredByPreconditions(ResponseWriter& w, const Request& r) {
  if (r.headers.Has("If-Match") && !ListHasStar(r, "If-Match")) {
    w.WriteHeader(412);
    return true;
  }
  if (r.headers.Has("If-None-Match") && ListHasStar(r, "If-None-Match")) {
    if (!IsGetOrHead(r)) {
      w.WriteHeader(412);
      return true;
    }
    Headers& h = w.Header();
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(304);
    return true;
  }
  return false;
}

std::string ContentRange(const ByteRange& range, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size);
}

std::string RandomBoundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The boundary only has to be absent from the parts; a fixed fallback is
    // still valid for these text files.
    return "3d6b6a416f9b4b1f8c0e5a7d2c4e6f80";
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// multipart/byteranges (RFC 9110 14.6): one part per range, in the header's
// order, each with its own Content-Range and the file's type.
std::string MultipartBody(std::string_view content, std::string_view type,
                          const std::vector<ByteRange>& ranges, std::string_view boundary) {
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& range = ranges[i];
    body += i == 0 ? "--" : "\r\n--";
    body += boundary;
    body += "\r\nContent-Range: " + ContentRange(range, content.size());
    body += "\r\nContent-Type: ";
    body += type;
    body += "\r\n\r\n";
    body += content.substr(range.first, range.length);
  }
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

void Send(ResponseWriter& w, const Request& r, int status, std::string_view body) {
  Headers& h = w.Header();
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD" && !body.empty()) w.Write(body);
}

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view content) {
  if (AnsweredByPreconditions(w, r)) return;
  std::string type = StaticContentType(name, content);

  // Without entity tags or dates an If-Range validator can never be shown to
  // match, so the whole file is sent.
  std::string rangeHeader = r.headers.Get("Range").value_or("");
  if (IsGetOrHead(r) && r.headers.Has("If-Range")) rangeHeader.clear();

  auto ranges = ParseRange(rangeHeader, content.size());
  Headers& h = w.Header();
  if (!ranges) {
    if (ranges.error() == RangeError::kNoOverlap) {
      h.Set("Content-Range", fmt::format("bytes */{}", content.size()));
    }
    Error(w, RangeErrorText(ranges.error()), 416);
    return;
  }
  if (ranges->empty()) {
    h.Set("Content-Type", type);
    Send(w, r, 200, content);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& range = ranges->front();
    h.Set("Content-Type", type);
    h.Set("Content-Range", ContentRange(range, content.size()));
    Send(w, r, 206, content.substr(range.first, range.length));
    return;
  }
  std::string boundary = RandomBoundary();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  Send(w, r, 206, MultipartBody(content, type, *ranges, boundary));
}

}  // namespace vantro::http
