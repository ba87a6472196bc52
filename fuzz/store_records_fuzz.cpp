// The decoders of the small record files beside the root, which someone with
// partial write access to the store could damage: accounts, API tokens, the
// expiry notices sent and the EST credentials. The first byte picks the
// record kind. A damaged file is refused or read as records that write back
// to text that reads the same (nothing is lost on the next rewrite).
#include "ca/internal.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;
using namespace vantro::ca::internal;

namespace {

template <class Record>
void RoundTrip(std::string_view text,
               std::optional<std::vector<Record>> (*decode)(std::string_view),
               std::string (*encode)(const std::vector<Record>&)) {
  auto records = decode(text);
  if (!records) return;
  for (const Record& r : *records) FUZZ_CHECK(!r.name.empty());
  const std::string once = encode(*records);
  auto again = decode(once);
  FUZZ_CHECK(again && again->size() == records->size() && encode(*again) == once);
}

void Notices(std::string_view text) {
  const auto sent = DecodeNotices(text);
  const std::string once = EncodeNotices(sent);
  // Every decoded notice is one the encoder keeps.
  FUZZ_CHECK(DecodeNotices(once) == sent);
}

void EstCredential(std::string_view text) {
  const std::string username = "est-0123456789abcdef";
  auto c = DecodeEstCredential(text, username, "fuzz.json");
  if (!c) {
    FUZZ_CHECK(c.error().kind() == ErrorKind::kInternal);
    return;
  }
  FUZZ_CHECK(c->username == username && c->uses >= 0 && c->uses <= kMaxEstUses);
  auto again = DecodeEstCredential(EncodeEstCredential(*c), username, "fuzz.json");
  FUZZ_CHECK(again && EncodeEstCredential(*again) == EncodeEstCredential(*c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t kind = in.TakeByte() % 4;
  const std::string_view text = in.RestText();
  switch (kind) {
    case 0:
      RoundTrip<ca::AccountRecord>(text, DecodeAccounts, EncodeAccounts);
      break;
    case 1:
      RoundTrip<ca::TokenRecord>(text, DecodeTokens, EncodeTokens);
      break;
    case 2:
      Notices(text);
      break;
    default:
      EstCredential(text);
      break;
  }
  return 0;
}
