// Path cleaning and percent decoding, which stand between a request target and
// the file tree. Cleaning agrees with a plain element-stack model, is
// idempotent, and never leaves "." or ".." elements in a rooted path; the
// decoded form of a target, once cleaned, cannot climb out of the root.
#include <vector>

#include "fuzz/fuzz_util.h"
#include "http/path.h"

using namespace vantro;

namespace {

// Lexical cleaning written the long way: split on "/", keep a stack.
std::string ModelClean(std::string_view path) {
  const bool rooted = path.starts_with("/");
  std::vector<std::string_view> stack;
  size_t leadingUps = 0;  // ".." kept at the start of a relative path
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!stack.empty()) {
        stack.pop_back();
      } else if (!rooted) {
        ++leadingUps;
      }
      continue;
    }
    stack.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < leadingUps; ++k) out += k == 0 ? ".." : "/..";
  for (std::string_view e : stack) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += e;
  }
  return out.empty() ? "." : out;
}

void CheckRootedClean(std::string_view p) {
  FUZZ_CHECK(p.starts_with("/"));
  FUZZ_CHECK(p == "/" || !p.ends_with("/"));
  FUZZ_CHECK(p.find("//") == std::string_view::npos);
  FUZZ_CHECK(p.find("/../") == std::string_view::npos && !p.ends_with("/.."));
  FUZZ_CHECK(p.find("/./") == std::string_view::npos && !p.ends_with("/."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  std::string clean = http::CleanPath(raw);
  FUZZ_CHECK(clean == ModelClean(raw));
  FUZZ_CHECK(http::CleanPath(clean) == clean);
  if (raw.starts_with("/")) CheckRootedClean(clean);

  std::string keep = http::CleanPathKeepSlash(raw);
  FUZZ_CHECK(keep.starts_with("/"));
  FUZZ_CHECK(http::CleanPathKeepSlash(keep) == keep);
  std::string_view keepBody = keep;
  if (keepBody.size() > 1 && keepBody.ends_with("/")) keepBody.remove_suffix(1);
  CheckRootedClean(keepBody);
  FUZZ_CHECK(std::string(keepBody) == http::CleanPath("/" + std::string(raw)));
  FUZZ_CHECK(keep == "/" || keep.ends_with("/") == raw.ends_with("/"));

  for (bool plus : {false, true}) {
    std::string decoded = http::PercentDecode(raw, plus);
    FUZZ_CHECK(decoded.size() <= raw.size());
    if (raw.find('%') == std::string_view::npos &&
        (!plus || raw.find('+') == std::string_view::npos)) {
      FUZZ_CHECK(decoded == raw);
    }
    // What the file server does with a request path: decode, then clean
    // rooted. Whatever the escapes spelled, the result stays under "/".
    CheckRootedClean(http::CleanPath("/" + decoded));
  }
  return 0;
}
