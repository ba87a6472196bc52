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

// The first value of a field, without copying it (a Range header may take
// most of the 1 MiB a head may have).
std::string_view FirstValue(const Request& r, std::string_view name) {
  for (const auto& [field, value] : r.headers.All()) {
    if (EqualsNoCase(field, name)) return value;
  }
  return {};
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

// The head of one part of a multipart/byteranges answer (RFC 9110 14.6): the
// boundary line, its own Content-Range and the file's type; every part after
// the first starts with the line end that closes the previous one.
std::string PartHead(size_t index, const ByteRange& range, uint64_t size, std::string_view type,
                     std::string_view boundary) {
  std::string head = index == 0 ? "--" : "\r\n--";
  head += boundary;
  head += "\r\nContent-Range: " + ContentRange(range, size);
  head += "\r\nContent-Type: ";
  head += type;
  head += "\r\n\r\n";
  return head;
}

std::string Closing(std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "--\r\n";
}

// A multipart answer goes out part by part: the small heads are gathered in
// one buffer with the parts' bytes while those are small, and a large part is
// handed on from the embedded file itself, so no answer is ever built whole.
// The Content-Length is known beforehand from the heads and the ranges.
void SendMultipart(ResponseWriter& w, const Request& r, std::string_view content,
                   std::string_view type, const std::vector<ByteRange>& ranges) {
  constexpr size_t kGather = 8 * 1024;
  const std::string boundary = RandomBoundary();
  uint64_t length = Closing(boundary).size();
  for (size_t i = 0; i < ranges.size(); ++i) {
    length += PartHead(i, ranges[i], content.size(), type, boundary).size() + ranges[i].length;
  }
  Headers& h = w.Header();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (r.method == "HEAD") return;

  std::string gathered;
  auto flush = [&] {
    if (!gathered.empty()) w.Write(gathered);
    gathered.clear();
  };
  for (size_t i = 0; i < ranges.size(); ++i) {
    gathered += PartHead(i, ranges[i], content.size(), type, boundary);
    std::string_view bytes = content.substr(ranges[i].first, ranges[i].length);
    if (gathered.size() + bytes.size() <= kGather) {
      gathered += bytes;
      continue;
    }
    flush();
    w.Write(bytes);
  }
  gathered += Closing(boundary);
  flush();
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
  std::string_view rangeHeader = FirstValue(r, "Range");
  if (IsGetOrHead(r) && r.headers.Has("If-Range")) rangeHeader = {};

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
  SendMultipart(w, r, content, type, *ranges);
}

}  // namespace vantro::http
