// DER reader and writer. Valid encodings are checked both ways (read, then
// write and compare bytes); every invalid one names why it must be refused.
#include "der/der.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/der/hex_support.h"

namespace vantro::der {
namespace {

using hex_test::Hex;
using hex_test::ToHex;

// ---- Integers ----------------------------------------------------------------

struct IntCase {
  int64_t value;
  const char* der;
};
// The values sit where the octet count changes. 128 needs a leading 00 because 80 alone reads as
// -128, while -129 no longer fits one octet and becomes ff 7f.
const IntCase kInts[] = {
    {0, "02 01 00"},
    {1, "02 01 01"},
    {127, "02 01 7f"},
    {128, "02 02 00 80"},
    {255, "02 02 00 ff"},
    {256, "02 02 01 00"},
    {-1, "02 01 ff"},
    {-128, "02 01 80"},
    {-129, "02 02 ff 7f"},
    {10000, "02 02 27 10"},
    {INT64_MAX, "02 08 7f ff ff ff ff ff ff ff"},
    {INT64_MIN, "02 08 80 00 00 00 00 00 00 00"},
};

TEST(DerInteger, ValidBothWays) {
  for (const auto& c : kInts) {
    SCOPED_TRACE(c.der);
    Bytes der = Hex(c.der);
    Reader r(der);
    int64_t v = 0;
    ASSERT_TRUE(r.ReadInt64(&v));
    EXPECT_EQ(v, c.value);
    // Reaching the end shows that the read consumed the whole element and not just enough of it to
    // get the value.
    EXPECT_TRUE(r.ExpectEnd());
    Writer w;
    w.AddInteger(c.value);
    EXPECT_EQ(ToHex(w.bytes()), ToHex(der));
  }
}

TEST(DerInteger, UnsignedMagnitude) {
  struct Case {
    const char* magnitude;
    const char* der;
  } cases[] = {
      {"", "02 01 00"},       // zero from an empty magnitude
      {"00 00", "02 01 00"},  // zero from leading zeros only
      {"00 7f", "02 01 7f"},  // leading zeros dropped
      {"80", "02 02 00 80"},  // top bit set: a 00 octet first
      {"80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "02 11 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},  // 2^127: 17 octets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.der);
    Writer w;
    w.AddUnsignedInteger(Hex(c.magnitude));
    EXPECT_EQ(ToHex(w.bytes()), c.der);
    Reader r(w.bytes());
    Span content;
    // The content is read as raw octets because 2^127 would not fit the int64_t of ReadInt64. The
    // read also confirms that the writer's leading 00 counts as minimal.
    EXPECT_TRUE(r.ReadIntegerBytes(&content));
  }
}

// ---- OIDs ----------------------------------------------------------------------

TEST(DerOid, ValidBothWays) {
  // The first two arcs share one subidentifier, 40 * first + second: 2.5 becomes 85 (55), and
  // 2.999 becomes 1079 = 8 * 128 + 55, written 88 37. UINT64_MAX takes ten base-128 digits: one
  // bit in the first (81), then nine groups of seven.
  struct Case {
    Oid oid;
    const char* text;
    const char* der;
  } cases[] = {
      {{2, 5, 4, 3}, "2.5.4.3", "06 03 55 04 03"},
      {{1, 2, 840, 113549, 1, 1, 11}, "1.2.840.113549.1.1.11", "06 09 2a 86 48 86 f7 0d 01 01 0b"},
      {{0, 39}, "0.39", "06 01 27"},
      {{2, 999, 3}, "2.999.3", "06 03 88 37 03"},  // first subidentifier above 127
      {{1, 3, 6, 1, 5, 5, 7, 3, 1}, "1.3.6.1.5.5.7.3.1", "06 08 2b 06 01 05 05 07 03 01"},
      {{1, 2, UINT64_MAX}, "1.2.18446744073709551615", "06 0b 2a 81 ff ff ff ff ff ff ff ff 7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes der = Hex(c.der);
    Reader r(der);
    Oid oid;
    ASSERT_TRUE(r.ReadOid(&oid));
    EXPECT_EQ(oid, c.oid);
    EXPECT_EQ(OidToString(oid), c.text);
    Writer w;
    w.AddOid(c.oid);
    EXPECT_EQ(ToHex(w.bytes()), ToHex(der));
  }
}

// ---- Lengths and elements ------------------------------------------------------

TEST(DerLength, ShortestFormBothWays) {
  // These lengths lie on both sides of each point where the header grows: 127/128, 255/256 and
  // 65535/65536.
  for (size_t len : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
    SCOPED_TRACE(len);
    Bytes content(len, 0xab);
    Writer w;
    w.AddOctetString(content);
    const Bytes& out = w.bytes();
    size_t header = len < 128 ? 2 : len < 256 ? 3 : len < 65536 ? 4 : 5;
    ASSERT_EQ(out.size(), header + len);
    if (len >= 128) {
      // In the long form the first length octet is 80 plus the number of length octets after it.
      // For 256 the header is 4 octets, so this is 82, followed by 01 00.
      EXPECT_EQ(out[1], 0x80 | (header - 2));
    }
    Reader r(out);
    Span got, whole;
    ASSERT_TRUE(r.ReadElement(kOctetString, &got, &whole));
    EXPECT_EQ(got.size(), len);
    // The third argument receives the element with its header, while the second covers the content
    // alone.
    EXPECT_EQ(whole.size(), out.size());
    EXPECT_TRUE(r.ExpectEnd());
  }
}

TEST(DerElement, NestedSequenceBothWays) {
  Bytes der = Hex("30 0a 02 01 05 a0 03 01 01 ff 05 00");
  Reader r(der), seq;
  // seq becomes a reader over the sequence's content and r moves past the whole element, so each
  // has its own end to check.
  ASSERT_TRUE(r.ReadElement(kSequence, &seq));
  EXPECT_TRUE(r.ExpectEnd());
  int64_t n = 0;
  ASSERT_TRUE(seq.ReadInt64(&n));
  EXPECT_EQ(n, 5);
  Reader tagged, absent;
  bool present = false;
  // The next tag is [0], so asking for [1] succeeds with present set to false and consumes
  // nothing; the read of [0] below depends on that.
  ASSERT_TRUE(seq.ReadOptional(ContextConstructed(1), &absent, &present));
  EXPECT_FALSE(present);
  ASSERT_TRUE(seq.ReadOptional(ContextConstructed(0), &tagged, &present));
  EXPECT_TRUE(present);
  bool b = false;
  ASSERT_TRUE(tagged.ReadBoolean(&b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(seq.ReadNull());
  EXPECT_TRUE(seq.ExpectEnd());

  Writer w;
  w.AddSequence([](Writer& s) {
    s.AddInteger(5);
    s.AddConstructed(ContextConstructed(0), [](Writer& t) { t.AddBoolean(true); });
    s.AddNull();
  });
  EXPECT_EQ(ToHex(w.bytes()), ToHex(der));
}

TEST(DerBitString, ValidBothWays) {
  Bytes der = Hex("03 02 01 86");  // key usage bits 0, 5, 6
  Reader r(der);
  Span bits;
  // 9 lies outside the valid range 0 to 7, so the later check for 1 cannot pass on a leftover
  // initial value.
  uint8_t unused = 9;
  ASSERT_TRUE(r.ReadBitString(&bits, &unused));
  EXPECT_EQ(unused, 1);
  EXPECT_EQ(ToHex(bits), "86");
  Writer w;
  w.AddBitString(bits, unused);
  EXPECT_EQ(ToHex(w.bytes()), ToHex(der));
}

TEST(DerSetOf, SortsByCompleteEncoding) {
  // Shorter first (a proper prefix sorts first), then the tag octet, then bytes.
  Writer a, b, c, d;
  // The strings are handed over out of order, so the expected bytes can come about only by
  // sorting.
  a.AddString(kPrintableString, "Abcd");
  b.AddString(kPrintableString, "Zz");
  c.AddString(kUtf8String, "Zz");
  d.AddString(kPrintableString, "");
  Writer w;
  w.AddSetOf({a.bytes(), b.bytes(), c.bytes(), d.bytes()});
  // Octets are compared from the tag on: 0c goes before 13, and among the three 13 elements the
  // length octets 00, 02 and 04 decide. The text itself does not matter here, as "Zz" goes before
  // "Abcd".
  EXPECT_EQ(ToHex(w.bytes()), "31 10 0c 02 5a 7a 13 00 13 02 5a 7a 13 04 41 62 63 64");
  Writer prefix;
  // 04 01 01 goes first because its length octet 01 is below 02, although its content is also a
  // prefix of the other's.
  prefix.AddSetOf({Hex("04 02 01 02"), Hex("04 01 01")});
  EXPECT_EQ(ToHex(prefix.bytes()), "31 07 04 01 01 04 02 01 02");
}

// ---- Times ---------------------------------------------------------------------

TEST(DerTime, ValidBothWays) {
  // The year picks the type: 1950 to 2049 is written as UTCTime with two year digits, other years
  // as GeneralizedTime with four. The pairs one second apart pin both switches, and on reading, 50
  // has to mean 1950 and 49 has to mean 2049.
  struct Case {
    int64_t unix;
    const char* der;
  } cases[] = {
      {0, "17 0d 37 30 30 31 30 31 30 30 30 30 30 30 5a"},                   // 700101000000Z
      {-631152000, "17 0d 35 30 30 31 30 31 30 30 30 30 30 30 5a"},          // 1950: UTCTime
      {-631152001, "18 0f 31 39 34 39 31 32 33 31 32 33 35 39 35 39 5a"},    // 1949: Generalized
      {2524607999, "17 0d 34 39 31 32 33 31 32 33 35 39 35 39 5a"},          // end of 2049
      {2524608000, "18 0f 32 30 35 30 30 31 30 31 30 30 30 30 30 30 5a"},    // 2050
      {951782400, "17 0d 30 30 30 32 32 39 30 30 30 30 30 30 5a"},           // 2000-02-29
      {253402300799, "18 0f 39 39 39 39 31 32 33 31 32 33 35 39 35 39 5a"},  // last of 9999
      {-62167219200, "18 0f 30 30 30 30 30 31 30 31 30 30 30 30 30 30 5a"},  // year 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.der);
    Bytes der = Hex(c.der);
    Reader r(der);
    int64_t t = 0;
    ASSERT_TRUE(r.ReadTime(&t));
    EXPECT_EQ(t, c.unix);
    Writer w;
    ASSERT_TRUE(w.AddTime(c.unix));
    EXPECT_EQ(ToHex(w.bytes()), ToHex(der));
  }
}

TEST(DerTime, YearsOutsideZeroTo9999AreRefused) {
  // These are the first second of year 10000 and the last second before year 0, one step outside
  // the limits accepted above.
  for (int64_t t : {int64_t{253402300800}, int64_t{-62167219201}}) {
    Writer w;
    EXPECT_FALSE(w.AddTime(t));
    // A refused time leaves no partial element behind in the buffer.
    EXPECT_TRUE(w.bytes().empty());
  }
}

TEST(DerCivil, RoundTripsFarBeyond2038) {
  // The civil functions cover more than the DER range. Year 0 exists, so 31 December of year -1 is
  // exactly one day (86400 s) before -62167219200. Year 2147483648 does not fit a 32-bit int, and
  // 2400 is a century year that is a leap year.
  struct Case {
    CivilTime civil;
    int64_t unix;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0}, 0},
      {{1969, 12, 31, 23, 59, 59}, -1},
      {{2038, 1, 19, 3, 14, 8}, 2147483648},
      {{2106, 2, 7, 6, 28, 16}, 4294967296},
      {{2400, 2, 29, 0, 0, 0}, 13574563200},
      {{-1, 12, 31, 0, 0, 0}, -62167305600},
      {{2147483648, 1, 1, 0, 0, 0}, 67767976233532800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix);
    EXPECT_EQ(UnixFromCivil(c.civil), c.unix);
    // Converting back field by field catches errors that cancel out in the sum of seconds, such as
    // a wrong month with a compensating day.
    CivilTime back = CivilFromUnix(c.unix);
    EXPECT_EQ(back.year, c.civil.year);
    EXPECT_EQ(back.month, c.civil.month);
    EXPECT_EQ(back.day, c.civil.day);
    EXPECT_EQ(back.hour, c.civil.hour);
    EXPECT_EQ(back.minute, c.civil.minute);
    EXPECT_EQ(back.second, c.civil.second);
  }
}

// ---- Invalid input -------------------------------------------------------------

enum class Op { kAny, kInteger, kInt64, kBoolean, kNull, kOid, kBitString, kTime };

struct BadCase {
  // Picks the read call to try, since many of these inputs are well-formed elements that break a
  // rule of one type alone.
  Op op;
  const char* der;
  const char* reason;
};

// Several rows sit next to a valid form: 02 02 ff 80 is -128, which fits in 80 alone, and BIT
// STRING 87 with one unused bit differs from the valid 86 in just that bit. Nine octets starting
// with 01 hold 2^64, a proper INTEGER that ReadInt64 still has to refuse.
const BadCase kBad[] = {
    {Op::kAny, "", "empty input"},
    {Op::kAny, "04", "tag without a length"},
    {Op::kAny, "1f 01 00", "high tag number form"},
    {Op::kAny, "30 80 00 00", "indefinite length"},
    {Op::kAny, "04 81 05 01 02 03 04 05", "long form for a length below 128"},
    {Op::kAny, "04 82 00 80", "long form with a leading zero octet"},
    {Op::kAny, "04 85 01 00 00 00 00", "five length octets"},
    {Op::kAny, "04 03 01 02", "content runs past the end"},
    {Op::kAny, "04 82 01", "length octets run past the end"},
    {Op::kInteger, "02 00", "empty INTEGER"},
    {Op::kInteger, "02 02 00 7f", "INTEGER with a superfluous 00"},
    {Op::kInteger, "02 02 ff 80", "INTEGER with a superfluous ff"},
    {Op::kInteger, "04 01 00", "not an INTEGER"},
    {Op::kInt64, "02 09 01 00 00 00 00 00 00 00 00", "INTEGER beyond 64 bits"},
    {Op::kBoolean, "01 01 01", "BOOLEAN true other than ff"},
    {Op::kBoolean, "01 02 00 00", "BOOLEAN of two octets"},
    {Op::kNull, "05 01 00", "NULL with content"},
    {Op::kOid, "06 00", "empty OID"},
    {Op::kOid, "06 02 2a 86", "OID ends inside a subidentifier"},
    {Op::kOid, "06 03 2a 80 01", "OID subidentifier padded with 80"},
    {Op::kOid, "06 0c 2a 82 80 80 80 80 80 80 80 80 80 00", "OID arc beyond 64 bits"},
    {Op::kBitString, "03 00", "BIT STRING without its unused-bits octet"},
    {Op::kBitString, "03 02 08 00", "more than 7 unused bits"},
    {Op::kBitString, "03 01 01", "unused bits in an empty BIT STRING"},
    {Op::kBitString, "03 02 01 87", "an unused bit is set"},
    {Op::kTime, "17 0b 37 30 30 31 30 31 30 30 30 30 5a", "UTCTime without seconds"},
    {Op::kTime, "17 11 37 30 30 31 30 31 30 30 30 30 30 30 2b 30 31 30 30",
     "UTCTime with an offset"},
    {Op::kTime, "17 0d 37 30 31 33 30 31 30 30 30 30 30 30 5a", "month 13"},
    {Op::kTime, "17 0d 32 33 30 32 32 39 30 30 30 30 30 30 5a", "29 February 2023"},
    {Op::kTime, "17 0d 37 30 30 31 30 31 32 34 30 30 30 30 5a", "hour 24"},
    {Op::kTime, "17 0d 37 30 30 31 30 31 30 30 30 30 36 30 5a", "second 60"},
    {Op::kTime, "17 0d 37 30 30 31 30 31 30 30 30 30 30 30 7a", "lower-case z"},
    {Op::kTime, "18 13 32 30 35 30 30 31 30 31 30 30 30 30 30 30 2e 35 5a", "fractional seconds"},
    {Op::kTime, "17 0d 37 30 30 31 30 31 30 30 30 2d 30 30 5a", "a non-digit"},
    {Op::kTime, "04 0d 37 30 30 31 30 31 30 30 30 30 30 30 5a", "not a time type"},
};

bool RunOp(Op op, Reader& r) {
  // The outputs are left unset because callers look at the success flag alone.
  Span s;
  int64_t i;
  bool b;
  Oid oid;
  uint8_t u;
  switch (op) {
    case Op::kAny:
      return r.ReadAny(&u, &s);
    case Op::kInteger:
      return r.ReadIntegerBytes(&s);
    case Op::kInt64:
      return r.ReadInt64(&i);
    case Op::kBoolean:
      return r.ReadBoolean(&b);
    case Op::kNull:
      return r.ReadNull();
    case Op::kOid:
      return r.ReadOid(&oid);
    case Op::kBitString:
      return r.ReadBitString(&s, &u);
    case Op::kTime:
      return r.ReadTime(&i);
  }
  // Reached only with a value outside the enumerators. As the switch has no default label,
  // compilers can warn when a new Op is not handled.
  return false;
}

TEST(DerReader, RefusesMalformedAndDoesNotAdvance) {
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.reason);
    Bytes der = Hex(c.der);
    Reader r(der);
    EXPECT_FALSE(RunOp(c.op, r));
    // After a failed read the reader still holds the complete input, so a caller can try another
    // type at the same position or report it.
    EXPECT_EQ(r.Rest().size(), der.size());
  }
}

TEST(DerReader, ReadElementChecksTheTag) {
  Bytes der = Hex("31 00");
  Reader r(der);
  Span s;
  // The wrong tag fails without consuming the element, which is why the next line can still read
  // it as a SET.
  EXPECT_FALSE(r.ReadElement(kSequence, &s));
  EXPECT_TRUE(r.ReadElement(kSet, &s));
  EXPECT_FALSE(r.ReadElement(kSet, &s));  // nothing left
}

// ---- Independent judge: openssl's own encoder ----------------------------------

// `openssl asn1parse -genstr` encodes one value from its text form; our writer
// must produce the same octets.
Bytes OpensslGenstr(const std::string& genstr) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("der_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / "out.der";
  // genstr is placed between single quotes for the shell, so it must not contain one itself.
  std::string cmd =
      "openssl asn1parse -genstr '" + genstr + "' -out " + out.string() + " -noout >/dev/null 2>&1";
  // An empty result stands for failure; it cannot be mistaken for a value, as a DER element has at
  // least a tag and a length octet.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return bytes;
}

TEST(DerWriter, AgreesWithOpenssl) {
  struct Case {
    const char* genstr;
    std::function<void(Writer&)> write;
  } cases[] = {
      {"INTEGER:0", [](Writer& w) { w.AddInteger(0); }},
      {"INTEGER:-129", [](Writer& w) { w.AddInteger(-129); }},
      {"INTEGER:0x80000000000000000000000000000000",
       [](Writer& w) {
         // 2^127 is beyond int64_t, so it goes in as 16 magnitude octets and the writer has to add
         // the leading 00.
         w.AddUnsignedInteger(Hex("80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
       }},
      {"OID:1.2.840.113549.1.5.13",
       [](Writer& w) {
         w.AddOid({1, 2, 840, 113549, 1, 5, 13});
       }},
      {"UTCTIME:491231235959Z", [](Writer& w) { (void)w.AddTime(2524607999); }},
      {"GENTIME:20500101000000Z", [](Writer& w) { (void)w.AddTime(2524608000); }},
      {"BOOLEAN:TRUE", [](Writer& w) { w.AddBoolean(true); }},
      {"UTF8:cafe", [](Writer& w) { w.AddString(kUtf8String, "cafe"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.genstr);
    Writer w;
    c.write(w);
    Bytes expected = OpensslGenstr(c.genstr);
    // Checked first so that a missing or failing openssl is reported as such and not as an
    // encoding difference.
    ASSERT_FALSE(expected.empty()) << "openssl failed";
    EXPECT_EQ(ToHex(w.bytes()), ToHex(expected));
  }
}

// ---- Writing in place ------------------------------------------------------------

// Children are written behind their parent's tag in the one buffer; a length
// that needs more octets moves the content up, at every nesting depth.
TEST(DerWriter, NestedLengthsGrowInPlace) {
  // One size can push several levels over a limit. With 126 octets the OCTET STRING takes 128, so
  // the inner sequence needs a two-octet length and takes 131; with the NULL the outer content is
  // 133, which needs two length octets as well.
  for (size_t len : {126u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
    SCOPED_TRACE(len);
    const Bytes content(len, 0x5a);
    Writer nested;
    nested.AddSequence([&](Writer& outer) {
      outer.AddSequence([&](Writer& inner) { inner.AddOctetString(content); });
      outer.AddNull();
    });
    // The same structure from flat, separately built pieces.
    Writer octets, inner, outerContent, flat;
    // Here the content of each level is complete before its header is written, so no length has to
    // grow afterwards; that makes it a reference for the nested form.
    octets.AddOctetString(content);
    inner.AddElement(kSequence, octets.bytes());
    outerContent.AddRaw(inner.bytes());
    outerContent.AddNull();
    flat.AddElement(kSequence, outerContent.bytes());
    EXPECT_EQ(nested.bytes(), flat.bytes());
    Reader r(nested.bytes()), outer, in;
    Span got;
    // The reads run left to right and stop at the first failure, so a later reader is used only
    // after the read that fills it has succeeded.
    ASSERT_TRUE(r.ReadElement(kSequence, &outer) && outer.ReadElement(kSequence, &in) &&
                in.ReadOctetString(&got) && outer.ReadNull() && outer.ExpectEnd() && r.ExpectEnd());
    EXPECT_EQ(got.size(), len);
  }
}

// With the capacity reserved up front the buffer is never reallocated: a key
// written this way exists in exactly one place.
TEST(DerWriter, ReservedBufferIsNeverMoved) {
  Writer w;
  w.Reserve(4096);
  // Taken after Reserve, since reserving may itself allocate the buffer; from here on the address
  // has to stay the same.
  const uint8_t* start = w.bytes().data();
  w.AddSequence([&](Writer& seq) {
    seq.AddInteger(0);
    for (int i = 0; i < 8; ++i) {
      // Writing the INTEGER through a callback lets its content be filled in place, without a
      // temporary copy of the digits.
      seq.AddConstructed(kInteger, [&](Writer& n) {
        // Makes room for the octet ahead of the digits, where a positive INTEGER whose first digit
        // is c3 (top bit set) needs a 00.
        n.AddSpace(1);
        auto digits = n.AddSpace(300);
        std::fill(digits.begin(), digits.end(), 0xc3);
      });
    }
  });
  EXPECT_EQ(w.bytes().data(), start);
  // The outer header is 4 octets, INTEGER 0 takes 3, and each of the eight numbers has 301 content
  // octets behind a 4-octet header. That makes 2447, well under the 4096 reserved.
  EXPECT_EQ(w.bytes().size(), 4u + 3u + 8u * (4u + 301u));
  EXPECT_TRUE(w.ok());
}

// The writer's methods do not report these errors where they happen. The failure is remembered,
// ok() turns false and Finish yields no value, so a caller can write a whole structure and check
// once at the end.
TEST(DerWriter, InputWithoutADerFormFails) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
  } cases[] = {
      {"OID without arcs", [](Writer& w) { w.AddOid({}); }},
      {"OID of one arc", [](Writer& w) { w.AddOid({2}); }},
      {"first arc above 2",
       [](Writer& w) {
         w.AddOid({3, 1});
       }},
      {"second arc 40 under arc 1",
       [](Writer& w) {
         // Under arcs 0 and 1 the second arc ends at 39; 1.40 would give 1 * 40 + 40 = 80, the
         // same octet as 2.0.
         w.AddOid({1, 40});
       }},
      {"first subidentifier overflows",
       [](Writer& w) {
         // Arc 2 adds 80 to the second arc, which takes UINT64_MAX beyond 64 bits.
         w.AddOid({2, UINT64_MAX});
       }},
      {"eight unused bits", [](Writer& w) { w.AddBitString(Hex("80"), 8); }},
      {"unused bits of nothing", [](Writer& w) { w.AddBitString(Span(), 1); }},
      {"unused bits not zero", [](Writer& w) { w.AddBitString(Hex("81"), 1); }},
      {"deep inside a sequence",
       [](Writer& w) {
         // The error arises two levels down and a valid NULL is written after it; neither the
         // closing of the sequences nor the later success may clear it.
         w.AddSequence([](Writer& a) {
           a.AddSequence([](Writer& b) { b.AddOid({1}); });
           a.AddNull();
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.write(w);
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.Finish().has_value());
  }
  // Still valid at the edges.
  Writer fine;
  fine.AddOid({2, 999, 3});
  fine.AddOid({1, 39});
  // With 7 unused bits only the top bit carries data, and in 80 the other seven are zero as DER
  // demands.
  fine.AddBitString(Hex("80"), 7);
  fine.AddBitString(Span(), 0);
  EXPECT_TRUE(fine.ok());
  auto bytes = fine.Finish();
  ASSERT_TRUE(bytes.has_value());
  // 1.39 encodes as 40 + 39 = 79 (4f), the highest first subidentifier under arc 1, and the empty
  // BIT STRING keeps its unused-bits octet 00.
  EXPECT_EQ(ToHex(*bytes), "06 03 88 37 03 06 01 4f 03 02 07 80 03 01 00");
}

TEST(DerWriter, MovedAndCopiedWritersOwnTheirBuffers) {
  Writer a;
  a.AddInteger(5);
  Writer b(std::move(a));
  // Writing goes on after the move, so the nested sequence has to land behind the INTEGER that b
  // took over from a.
  b.AddSequence([](Writer& s) { s.AddNull(); });
  EXPECT_EQ(ToHex(b.bytes()), "02 01 05 30 02 05 00");
  Writer c = b;
  c.AddNull();
  // b is checked again after the write to c; a buffer shared between the copies would show the
  // extra NULL here.
  EXPECT_EQ(ToHex(b.bytes()), "02 01 05 30 02 05 00");
  EXPECT_EQ(ToHex(c.bytes()), "02 01 05 30 02 05 00 05 00");
}

}  // namespace
}  // namespace vantro::der
