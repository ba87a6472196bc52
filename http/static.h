#pragma once
// Static file answers from a read-only FileSystem: index and directory
// redirects, preconditions, content types, byte ranges (RFC 9110 sections 13
// and 14).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http/fs.h"
#include "http/http.h"

namespace vantro::http {

// ---- Byte ranges -------------------------------------------------------------

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  kInvalid,    // malformed header, unknown unit, last before first
  kNoOverlap,  // every range starts at or past the end
};

// At most this many parts in one multipart answer. Clients that fetch pieces
// of a file (media players, PDF readers, resumed downloads) ask for one or a
// few; a header with more gains nothing over the whole file, while each part
// costs the server its own head and write. With 16 parts of ~130 head bytes,
// a range answer is never more than ~2 KiB larger than the file itself.
inline constexpr size_t kMaxRanges = 16;

// The ranges that a "Range" header asks of a body of `size` bytes. Separate
// ranges come in the header's order; when any of them overlap or touch, all
// are joined where they do and come in ascending order (RFC 9110 14.6 allows
// coalescing), so "0-0,0-0" and "0-4,5-9" each become one range. An empty
// list means "ignore the header, send everything": an empty header or body,
// ranges that together ask for more than the body (a client that does so
// gains nothing from ranges and may be trying to make the server repeat the
// body many times), or more than kMaxRanges separate ranges at any point of
// the header. However long the header, the parser keeps at most
// kMaxRanges + 1 ranges.
[[nodiscard]] std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                                           uint64_t size);

// The text of RangeError as sent in the 416 answer.
[[nodiscard]] std::string_view RangeErrorText(RangeError error);

// ---- Content types -----------------------------------------------------------

// The type for a file by the extension of its name, or sniffed from its first
// 512 bytes when the extension is not a known one.
[[nodiscard]] std::string StaticContentType(std::string_view name, std::string_view content);

// ---- Answers -----------------------------------------------------------------

// Answers with one file's bytes: preconditions, ranges, HEAD. Every method is
// answered as GET, so callers refuse methods themselves.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view content);

// The static file server over one file tree. Serve answers for the tree path
// `path` (slash-separated, rooted): "…/index.html" redirects to "./",
// a directory named without its trailing slash redirects to "<last>/", a
// directory named with it is answered with its index.html.
class StaticFileServer {
 public:
  explicit StaticFileServer(const FileSystem& fs) : fs_(fs) {}
  void Serve(ResponseWriter& w, const Request& r, std::string_view path) const;

 private:
  const FileSystem& fs_;
};

}  // namespace vantro::http
