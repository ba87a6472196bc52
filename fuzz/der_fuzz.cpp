// The DER reader. Beyond "no crash": every span it hands out lies inside its
// input, a failed read leaves the reader where it was, and because DER has one
// encoding per value, whatever the reader accepts the writer re-encodes to the
// very same bytes.
#include <algorithm>

#include "der/der.h"
#include "fuzz/fuzz_util.h"

using namespace vantro;

namespace {

der::Span g_input;

bool Inside(der::Span s) {
  if (s.empty()) return true;
  return s.data() >= g_input.data() && s.data() + s.size() <= g_input.data() + g_input.size();
}

bool Same(const der::Bytes& a, der::Span b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Tries the typed read that fits the element at the front of r (whose whole
// encoding is `whole`) and checks that the writer gives the same bytes back.
void CheckTyped(uint8_t tag, der::Span whole) {
  der::Reader r(whole);
  der::Writer w;
  const der::Span before = r.Rest();
  switch (tag) {
    case der::kInteger: {
      der::Span content;
      if (!r.ReadIntegerBytes(&content)) break;
      FUZZ_CHECK(Inside(content) && r.Empty() && !content.empty());
      if ((content[0] & 0x80) == 0) {
        w.AddUnsignedInteger(content);
        FUZZ_CHECK(Same(w.bytes(), whole));
      }
      der::Reader again(whole);
      int64_t v = 0;
      if (again.ReadInt64(&v)) {
        der::Writer w2;
        w2.AddInteger(v);
        FUZZ_CHECK(Same(w2.bytes(), whole));
      } else {
        FUZZ_CHECK(content.size() > 8);  // every minimal INTEGER of 8 octets fits
      }
      return;
    }
    case der::kBoolean: {
      bool v = false;
      if (!r.ReadBoolean(&v)) break;
      w.AddBoolean(v);
      FUZZ_CHECK(Same(w.bytes(), whole));
      return;
    }
    case der::kNull:
      if (!r.ReadNull()) break;
      w.AddNull();
      FUZZ_CHECK(Same(w.bytes(), whole));
      return;
    case der::kOid: {
      der::Oid oid;
      if (!r.ReadOid(&oid)) break;
      FUZZ_CHECK(oid.size() >= 2);
      FUZZ_CHECK(!der::OidToString(oid).empty());
      w.AddOid(oid);
      FUZZ_CHECK(Same(w.bytes(), whole));
      return;
    }
    case der::kBitString: {
      der::Span bits;
      uint8_t unused = 0;
      if (!r.ReadBitString(&bits, &unused)) break;
      FUZZ_CHECK(Inside(bits) && unused < 8);
      w.AddBitString(bits, unused);
      FUZZ_CHECK(Same(w.bytes(), whole));
      return;
    }
    case der::kOctetString: {
      der::Span content;
      FUZZ_CHECK(r.ReadOctetString(&content));
      FUZZ_CHECK(Inside(content));
      w.AddOctetString(content);
      FUZZ_CHECK(Same(w.bytes(), whole));
      return;
    }
    case der::kUtcTime:
    case der::kGeneralizedTime: {
      int64_t t = 0;
      if (!r.ReadTime(&t)) break;
      der::CivilTime c = der::CivilFromUnix(t);
      FUZZ_CHECK(der::UnixFromCivil(c) == t);
      FUZZ_CHECK(c.year >= 0 && c.year <= 9999);
      // The writer picks UTCTime exactly for 1950-2049; where the input made
      // the same choice the bytes must agree.
      const bool utcRange = c.year >= 1950 && c.year <= 2049;
      FUZZ_CHECK(tag == der::kGeneralizedTime || utcRange);
      if (utcRange == (tag == der::kUtcTime)) {
        FUZZ_CHECK(w.AddTime(t));
        FUZZ_CHECK(Same(w.bytes(), whole));
      }
      return;
    }
    default:
      return;
  }
  // A refused typed read must not have moved the reader.
  FUZZ_CHECK(r.Rest().data() == before.data() && r.Rest().size() == before.size());
}

void Walk(der::Reader r, int depth) {
  while (!r.Empty()) {
    const der::Span before = r.Rest();
    std::optional<uint8_t> peek = r.PeekTag();
    FUZZ_CHECK(peek && *peek == before[0]);
    uint8_t tag = 0;
    der::Span content, whole;
    if (!r.ReadAny(&tag, &content, &whole)) {
      FUZZ_CHECK(r.Rest().data() == before.data() && r.Rest().size() == before.size());
      // A read of the same element by its tag must fail as well.
      der::Span c2;
      FUZZ_CHECK(!r.ReadElement(before[0], &c2));
      return;
    }
    FUZZ_CHECK(tag == before[0]);
    FUZZ_CHECK(Inside(content) && Inside(whole));
    FUZZ_CHECK(whole.data() == before.data());
    FUZZ_CHECK(whole.size() <= before.size() && content.size() < whole.size());
    FUZZ_CHECK(content.data() + content.size() == whole.data() + whole.size());
    FUZZ_CHECK(r.Rest().data() == before.data() + whole.size());
    // Header and content re-encoded give the element back: lengths are minimal.
    der::Writer w;
    w.AddElement(tag, content);
    FUZZ_CHECK(Same(w.bytes(), whole));

    CheckTyped(tag, whole);
    if ((tag & 0x20) != 0 && depth < 64) Walk(der::Reader(content), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_input = der::Span(data, size);
  Walk(der::Reader(g_input), 0);
  // The set writer sorts complete encodings; the result must not depend on
  // the order they came in.
  std::vector<der::Bytes> elements;
  der::Reader r(g_input);
  uint8_t tag = 0;
  der::Span content, whole;
  while (elements.size() < 16 && r.ReadAny(&tag, &content, &whole)) {
    elements.emplace_back(whole.begin(), whole.end());
  }
  der::Writer forward, backward;
  forward.AddSetOf(elements);
  std::reverse(elements.begin(), elements.end());
  backward.AddSetOf(elements);
  FUZZ_CHECK(forward.bytes() == backward.bytes());
  return 0;
}
