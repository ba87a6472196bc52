// The Range parser and the static answer built from it, with the If-Match,
// If-None-Match and If-Range preconditions in front. Every range lies inside
// the body and together they never ask for more than it; the answer's status
// and bytes agree with the ranges: 200 sends the whole file, 206 exactly the
// ranges, 304/412 nothing.
#include <charconv>

#include "fuzz/fuzz_util.h"
#include "http/static.h"

using namespace vantro;

namespace {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return status ? frozen : headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    if (status == 0) WriteHeader(200);
    body.append(data);
  }
  http::Headers headers, frozen;
  int status = 0;
  std::string body;
};

// Splits the text at the first '\n'.
std::string_view NextLine(std::string_view* text) {
  size_t lf = text->find('\n');
  std::string_view line = text->substr(0, lf);
  text->remove_prefix(lf == std::string_view::npos ? text->size() : lf + 1);
  return line;
}

uint64_t ParseNumber(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

void CheckRanges(std::string_view header, uint64_t size) {
  auto ranges = http::ParseRange(header, size);
  if (!ranges) {
    FUZZ_CHECK(!http::RangeErrorText(ranges.error()).empty());
    return;
  }
  uint64_t total = 0;
  for (const http::ByteRange& r : *ranges) {
    FUZZ_CHECK(r.length > 0 && r.first < size && r.length <= size - r.first);
    total += r.length;
    FUZZ_CHECK(total <= size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t control = in.TakeByte();
  const uint8_t contentSize = in.TakeByte();
  std::string_view text = in.RestText();
  std::string_view range = NextLine(&text);
  std::string_view ifMatch = NextLine(&text);
  std::string_view ifNoneMatch = NextLine(&text);

  // The parser alone, against sizes from empty to the largest there is.
  for (uint64_t s :
       {uint64_t{0}, uint64_t{1}, uint64_t{contentSize}, uint64_t{1} << 40, ~uint64_t{0}}) {
    CheckRanges(range, s);
  }

  std::string content;
  for (size_t i = 0; i < contentSize; ++i) content += static_cast<char>('a' + i % 26);

  http::Request req;
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  req.method = kMethods[control & 3];
  req.target = req.path = "/file.txt";
  if (control & 4) req.headers.Add("Range", range);
  if (control & 8) req.headers.Add("If-Match", ifMatch);
  if (control & 16) req.headers.Add("If-None-Match", ifNoneMatch);
  if (control & 32) req.headers.Add("If-Range", "\"x\"");
  if (control & 64) req.headers.Add("If-Match", text);  // a second field line

  RecordingWriter w;
  http::ServeContent(w, req, "file.txt", content);
  const bool head = req.method == "HEAD";
  switch (w.status) {
    case 200:
      FUZZ_CHECK(w.body == (head ? "" : content));
      FUZZ_CHECK(w.headers.Get("Content-Length") == std::to_string(content.size()));
      break;
    case 206: {
      auto ranges = http::ParseRange(range, content.size());
      // If-Range can never be shown to match, so it turns a GET into 200.
      const bool ifRangeVoids = (control & 32) && (req.method == "GET" || head);
      FUZZ_CHECK(ranges && !ranges->empty() && (control & 4) && !ifRangeVoids);
      std::string length = w.headers.Get("Content-Length").value_or("");
      if (!head) FUZZ_CHECK(ParseNumber(length) == w.body.size());
      if (ranges->size() == 1 && !head) {
        const http::ByteRange& r = ranges->front();
        FUZZ_CHECK(w.body == content.substr(r.first, r.length));
        FUZZ_CHECK(w.headers.Get("Content-Range") == "bytes " + std::to_string(r.first) + "-" +
                                                         std::to_string(r.first + r.length - 1) +
                                                         "/" + std::to_string(content.size()));
      }
      if (ranges->size() > 1 && !head) {
        size_t pos = 0;
        for (const http::ByteRange& r : *ranges) {
          std::string part = "\r\n\r\n" + content.substr(r.first, r.length);
          pos = w.body.find(part, pos);
          FUZZ_CHECK(pos != std::string::npos);
          pos += part.size();
        }
      }
      break;
    }
    case 304:
    case 412:
      FUZZ_CHECK(w.body.empty());
      FUZZ_CHECK(req.headers.Has("If-Match") || req.headers.Has("If-None-Match"));
      break;
    case 416:
      FUZZ_CHECK(req.headers.Has("Range"));
      break;
    default:
      FUZZ_CHECK(false && "unexpected status");
  }
  return 0;
}
