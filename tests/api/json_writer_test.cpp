/*
 * Compares JSON output byte for byte, from the escaping of one string up to a whole certificate
 * summary. Strings come first, alone and inside longer text, because keys, values and error bodies
 * all go through the same escapes. A Writer builds its text call by call in document order and
 * str() gives what has been written so far, so each expected text gets a Writer of its own. Times
 * and summaries can be refused, and those tests look at the result as well as at the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/json.h"
#include "crt/crt.h"

namespace vantro::api::json {
namespace {

TEST(JsonString, EscapingTable) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // without the quotes
  };
  const Case cases[] = {
      {"plain ASCII", "abc XYZ 019", "abc XYZ 019"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other controls in lower-case hex", std::string("\x00\x01\x0b\x0e\x1b\x1f", 6),
       "\\u0000\\u0001\\u000b\\u000e\\u001b\\u001f"},
      {"HTML-significant characters", "<a href=x>&amp;</a>",
       "\\u003ca href=x\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"solidus, space, DEL and apostrophe raw", "/ \x7f'", "/ \x7f'"},
      {"non-ASCII raw", "Zürich Ωmega 😀 \xef\xbf\xbd", "Zürich Ωmega 😀 \xef\xbf\xbd"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"U+2027 and U+202A are not escaped", "\u2027\u202a", "\u2027\u202a"},
      {"a lone Latin-1 octet", "caf\xe9", "caf\\ufffd"},
      {"a lone continuation octet", "a\x80z", "a\\ufffdz"},
      {"each octet of a truncated sequence", "\xe2\x82", "\\ufffd\\ufffd"},
      {"truncated sequence then valid ASCII", "\xf0\x9f\x98!", "\\ufffd\\ufffd\\ufffd!"},
      {"overlong form", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"F5 and FF never occur", "\xf5\xff", "\\ufffd\\ufffd"},
      {"invalid octet before a valid sequence", "\xff\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"empty", "", ""},
      // One character at a time, so that inside longer text (below) each is
      // the only reason for its word to leave the fast path.
      {"quote alone", "\"", "\\\""},
      {"backslash alone", "\\", "\\\\"},
      {"less-than alone", "<", "\\u003c"},
      {"greater-than alone", ">", "\\u003e"},
      {"ampersand alone", "&", "\\u0026"},
      {"line feed alone", "\n", "\\n"},
      {"unit separator alone", "\x1f", "\\u001f"},
      {"space alone", " ", " "},
      {"DEL alone", "\x7f", "\x7f"},
      {"e acute alone", "\xc3\xa9", "\xc3\xa9"},
      {"Latin-1 octet alone", "\xe9", "\\ufffd"},
      {"every kind in one long text",
       "-----BEGIN X-----\nAB/+=\r\n\"q\" <&> \x7f \xc3\xa9\xe9 \u2028 \x01 end of a longer line",
       "-----BEGIN X-----\\nAB/+=\\r\\n\\\"q\\\" \\u003c\\u0026\\u003e \x7f \xc3\xa9\\ufffd "
       "\\u2028 "
       "\\u0001 end of a longer line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeString(c.in), c.out);
    std::string quoted;
    // AppendString adds the quotes itself and writes behind what the string already holds;
    // EscapeString returns the bare inside.
    AppendString(quoted, c.in);
    EXPECT_EQ(quoted, "\"" + c.out + "\"");
    // The same text at every offset inside longer plain text, where the
    // escaper skips whole words of plain octets.
    for (size_t k = 0; k <= 8; ++k) {
      std::string before(k, 'x'), after(9, 'y');
      EXPECT_EQ(EscapeString(before + c.in + after), before + c.out + after) << "offset " << k;
    }
  }
}

TEST(JsonWriter, SeparatorsAndNumbers) {
  Writer w;
  w.BeginObject();
  // The unsigned value is 2^64 - 1, which a signed 64-bit path would print as -1.
  w.Key("a").BeginArray().Int(-1).Uint(18446744073709551615u).Null().EndArray();
  w.Key("b").BeginObject().EndObject();
  w.Key("c").BeginArray().EndArray();
  // Digits takes decimal text and writes it without quotes, for numbers wider than 64 bits; this
  // one is 2^128 - 1.
  w.Key("d").Digits("340282366920938463463374607431768211455");
  w.Key("e<").String("x&y");
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\"a\":[-1,18446744073709551615,null],\"b\":{},\"c\":[],"
            "\"d\":340282366920938463463374607431768211455,\"e\\u003c\":\"x\\u0026y\"}");
}

TEST(JsonWriter, Rfc3339Times) {
  // The last second of year 9999 and the first of year 0 are both accepted; the seconds just
  // outside them are refused below.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "\"1970-01-01T00:00:00Z\""},
      {1700000000, "\"2023-11-14T22:13:20Z\""},
      {2524608000, "\"2050-01-01T00:00:00Z\""},    // past the UTCTime range
      {253402300799, "\"9999-12-31T23:59:59Z\""},  // the last GeneralizedTime second
      {-62135596800, "\"0001-01-01T00:00:00Z\""},  // four digits even for small years
      {-62167219200, "\"0000-01-01T00:00:00Z\""},
  };
  for (const auto& [t, text] : cases) {
    SCOPED_TRACE(text);
    Writer w;
    ASSERT_TRUE(w.Time(t));
    EXPECT_EQ(w.str(), text);
  }
  Writer w;
  EXPECT_FALSE(w.Time(253402300800));  // year 10000
  EXPECT_FALSE(w.Time(-62167219201));  // year -1
  // A refused time writes nothing, not even the opening quote, so the text is still empty after
  // two failures.
  EXPECT_EQ(w.str(), "");
}

// Holds values that show the differences in form: the certificate's serial comes out as a bare
// JSON number, a name's SerialNumber as a quoted string.
crt::CertSummary SampleSummary() {
  crt::CertSummary s;
  s.DNSNames = std::vector<std::string>{"b.example", "a.example"};
  s.Issuer.Country = std::vector<std::string>{"DE"};
  s.Issuer.Organization = std::vector<std::string>{"A & B"};
  s.Issuer.CommonName = "Root";
  s.Issuer.SerialNumber = "42";
  s.Issuer.Names = std::vector<crt::NameAttribute>{
      {{2, 5, 4, 6}, "DE"}, {{2, 5, 4, 10}, "A & B"}, {{2, 5, 4, 3}, "Root"}, {{2, 5, 4, 5}, "42"}};
  s.KeyUsage = 5;
  s.NotBefore = 1700000000;
  // Beyond 2147483647, so a time cut to 32 bits would show as a wrong NotAfter.
  s.NotAfter = 2600000000;
  s.SerialNumber = "1700000000";
  s.SignatureAlgorithm = 4;
  // Subject without any attribute: every list and "Names" null.
  return s;
}

// The text is compared as a whole because the order of keys is part of the format: NotAfter stands
// before NotBefore. List entries keep the order they were given, "b.example" before "a.example",
// and a list that was never set is null, not [].
TEST(JsonWriter, CertSummaryKeyOrderAndNulls) {
  Writer w;
  ASSERT_TRUE(WriteCertSummary(w, SampleSummary()));
  EXPECT_EQ(w.str(),
            R"({"DNSNames":["b.example","a.example"],)"
            R"("Issuer":{"Country":["DE"],"Organization":["A \u0026 B"],"OrganizationalUnit":null,)"
            R"("Locality":null,"Province":null,"StreetAddress":null,"PostalCode":null,)"
            R"("SerialNumber":"42","CommonName":"Root","Names":[{"Type":[2,5,4,6],"Value":"DE"},)"
            R"({"Type":[2,5,4,10],"Value":"A \u0026 B"},{"Type":[2,5,4,3],"Value":"Root"},)"
            R"({"Type":[2,5,4,5],"Value":"42"}],"ExtraNames":null},)"
            R"("KeyUsage":5,"NotAfter":"2052-05-22T14:13:20Z","NotBefore":"2023-11-14T22:13:20Z",)"
            R"("SerialNumber":1700000000,"SignatureAlgorithm":4,)"
            R"("Subject":{"Country":null,"Organization":null,"OrganizationalUnit":null,)"
            R"("Locality":null,"Province":null,"StreetAddress":null,"PostalCode":null,)"
            R"("SerialNumber":"","CommonName":"","Names":null,"ExtraNames":null}})");
}

TEST(JsonWriter, CertSummaryTimeWithoutRfc3339FormFails) {
  // Goes through the two fields by member pointer and spoils one at a time, so that a check on
  // only one of them would show.
  for (int64_t crt::CertSummary::*field :
       {&crt::CertSummary::NotAfter, &crt::CertSummary::NotBefore}) {
    crt::CertSummary s = SampleSummary();
    s.*field = 253402300800;  // year 10000
    Writer w;
    auto r = WriteCertSummary(w, s);
    ASSERT_FALSE(r.has_value());
    // The failure of the inner time comes out of WriteCertSummary as its own error, with this
    // exact text.
    EXPECT_EQ(r.error(), "json: time outside the years 0 to 9999 has no RFC 3339 form");
  }
}

TEST(JsonWriter, ErrorBody) {
  // The message becomes the one member of an object. The second case shows that the
  // HTML-significant characters and the line feed are escaped while Cyrillic letters stay raw.
  EXPECT_EQ(ErrorBody("open /s/a/a.key: no such file or directory"),
            R"({"error":"open /s/a/a.key: no such file or directory"})");
  EXPECT_EQ(ErrorBody("Ошибка чтения файла:\"x\" <&>\n"),
            "{\"error\":\"Ошибка чтения файла:\\\"x\\\" \\u003c\\u0026\\u003e\\n\"}");
}

}  // namespace
}  // namespace vantro::api::json
