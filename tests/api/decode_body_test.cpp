/*
 * Feeds JSON request bodies to the API's decoders and checks either the resulting record or the
 * exact failure text. A TextBody plays the connection and hands the text out in pieces, and most
 * tables run every case at several piece sizes, because the result must not depend on where a read
 * happens to split the input. A body is used up by reading, so each decode gets a new one. The
 * last tests leave the tables for a connection that breaks, values of several megabytes and deep
 * nesting on a thread with a small stack.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/body.h"


namespace vantro::api {
namespace {

// Serves a fixed text in pieces of at most `chunk` bytes, so parser state that
// spans reads (strings, numbers, UTF-8 sequences, deep nesting) is exercised.
// With failAfter set, reads past that many bytes report a broken connection.
class TextBody : public http::Body {
 public:
  // The limit counts bytes of the text already handed out; without one, the text simply ends.
  TextBody(std::string text, size_t chunk, std::optional<size_t> failAfter = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), failAfter_(failAfter) {}
  // Returns the number of bytes copied, 0 once the text is used up, or nullopt for a broken
  // connection. The decoder has to tell the last two apart, since they lead to different failure
  // texts.
  std::optional<size_t> Read(std::span<char> out) override {
    // The limit is tested before a read and does not shorten it. With pieces of 4 and a limit of
    // 8, two reads succeed and the third fails.
    if (failAfter_ && pos_ >= *failAfter_) return std::nullopt;
    // Because n is capped by what is left, pos_ never passes the end and the subtraction cannot
    // wrap.
    size_t n = std::min({out.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
  std::optional<size_t> failAfter_;
};

// Size 1 splits every token, and 3 cuts inside escapes and four-byte UTF-8 sequences. The largest
// size exceeds every body in the tables, so there only the reader's own buffer sets the limit.
constexpr size_t kChunks[] = {1, 3, 4096, 1 << 20};

// The parser resumes a suspended nesting level by level, so feeding a deep
// value byte by byte costs time quadratic in its depth; large bodies are fed in
// larger pieces only.
bool TooSlow(const std::string& body, size_t chunk) { return body.size() > 10000 && chunk < 4096; }

Result<model::CreateRootCertRequest> Root(const std::string& text, size_t chunk) {
  TextBody body(text, chunk);
  return DecodeCreateRootCertRequest(body);
}
Result<model::CreateCertRequest> Cert(const std::string& text, size_t chunk) {
  TextBody body(text, chunk);
  return DecodeCreateCertRequest(body);
}

// Nest(2) is "[[]]", so the text is twice as long as the depth. Nest(10000) gives 20,000 bytes,
// which makes TooSlow drop the piece sizes 1 and 3 for it.
std::string Nest(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

using Strings = std::vector<std::string>;

TEST(DecodeBody, AcceptedBodies) {
  struct Case {
    const char* name;
    std::string body;
    // Fields a case does not name stay empty here and are compared as well, so each row also
    // asserts that nothing else was set.
    model::CreateCertRequest want;
  };
  const Case cases[] = {
      {"only the first value counts",
       R"({"commonname":"a"} trailing garbage {)",
       {.CommonName = "a"}},
      {"null leaves everything empty", "null", {}},
      {"empty object", " {}\n", {}},
      {"all fields",
       R"({"commonname":"c","organizationname":["o1","o2"],"organizationunit":[],)"
       R"("dns":["a.example","b.example"],"password":"pw"})",
       {.CommonName = "c",
        .OrganizationName = {"o1", "o2"},
        .DNSNames = {"a.example", "b.example"},
        .CAKeyPassword = "pw"}},
      {"letter case ignored",
       R"({"DNS":["x"],"PassWord":"p"})",
       {.DNSNames = {"x"}, .CAKeyPassword = "p"}},
      {"Unicode case folding: long s", R"({"dn\u017f":["x"]})", {.DNSNames = {"x"}}},
      {"later duplicate wins", R"({"dns":["a"],"dns":["b","c"]})", {.DNSNames = {"b", "c"}}},
      {"later duplicate wins across letter case",
       R"({"commonname":"a","CommonName":"b"})",
       {.CommonName = "b"}},
      {"later null empties", R"({"password":"x","password":null,"dns":["a"],"dns":null})", {}},
      {"null element is an empty text", R"({"dns":["a",null]})", {.DNSNames = {"a", ""}}},
      {"unknown keys of any type skipped",
       R"({"x":{"dns":"no"},"y":[1,{"a":[true]}],"z":1.5e9,"w":"s","dns":["k"]})",
       {.DNSNames = {"k"}}},
      {"escapes decoded",
       R"({"commonname":"a\"\\\/\n\u00e9\ud83d\ude00"})",
       {.CommonName = "a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80"}},
      {"deep value under an unknown key",
       R"({"deep":)" + Nest(10000) + R"(,"dns":["d"]})",
       {.DNSNames = {"d"}}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : kChunks) {
      if (TooSlow(c.body, chunk)) continue;
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      auto got = Cert(c.body, chunk);
      // The error text is evaluated only when the assertion fails, which is exactly when there is
      // one. Stopping here also protects the reads of got below.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->CommonName, c.want.CommonName);
      EXPECT_EQ(got->OrganizationName, c.want.OrganizationName);
      EXPECT_EQ(got->OrganizationUnit, c.want.OrganizationUnit);
      EXPECT_EQ(got->DNSNames, c.want.DNSNames);
      EXPECT_EQ(got->CAKeyPassword, c.want.CAKeyPassword);
    }
  }
}

TEST(DecodeBody, RootRecordKeysAndIntegers) {
  // Each list gets a value of its own, so two fields swapped in the decoder would show up.
  auto all = Root(R"({"CommonName":"Root","Organization":["O"],"OrganizationalUnit":["U"],)"
                  R"("Country":["DE"],"Locality":["L"],"Province":["P"],"StreetAddress":["S"],)"
                  R"("PostalCode":["1"],"ValidityYears":10,"KeyPassword":"k"})",
                  7);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->CommonName, "Root");
  EXPECT_EQ(all->Organization, Strings{"O"});
  EXPECT_EQ(all->OrganizationalUnit, Strings{"U"});
  EXPECT_EQ(all->Country, Strings{"DE"});
  EXPECT_EQ(all->Locality, Strings{"L"});
  EXPECT_EQ(all->Province, Strings{"P"});
  EXPECT_EQ(all->StreetAddress, Strings{"S"});
  EXPECT_EQ(all->PostalCode, Strings{"1"});
  EXPECT_EQ(all->ValidityYears, 10);
  EXPECT_EQ(all->KeyPassword, "k");

  // KELVIN SIGN folds to k.
  auto kelvin = Root(R"({"commonname":"c","\u212AEYPASSWORD":"p"})", 1);
  ASSERT_TRUE(kelvin.has_value()) << kelvin.error();
  EXPECT_EQ(kelvin->CommonName, "c");
  // The escape takes exactly four hex digits, 212A, so the E after it already belongs to the rest
  // of the name. Pieces of one byte also split the escape itself.
  EXPECT_EQ(kelvin->KeyPassword, "p");

  struct Case {
    const char* text;
    int32_t want;
  };
  // Both ends of the 32-bit range are accepted; RefusedBodies holds the values one step beyond
  // them. A null leaves the field at 0.
  const Case ints[] = {{"-2147483648", INT32_MIN},
                       {"2147483647", INT32_MAX},
                       {"0", 0},
                       {"-0", 0},
                       {"-5", -5},
                       {"null", 0}};
  for (const Case& c : ints) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(std::string(c.text) + ", chunk " + std::to_string(chunk));
      // A number has no closing mark of its own: its last digit is known only when the brace
      // arrives, which may be several reads later.
      auto got = Root(std::string(R"({"ValidityYears":)") + c.text + "}", chunk);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->ValidityYears, c.want);
    }
  }
}

TEST(DecodeBody, InvalidUTF8BecomesReplacementCharacter) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  // A sequence that starts well and breaks off becomes one replacement: E2 82 before z gives one.
  // Bytes that cannot begin or continue a sequence are replaced one by one: A0 may not follow ED,
  // so ED A0 80 gives three, and 90 may not follow F4, so that case gives four. In the case
  // truncated at the end, the closing quote must still end the string and not be swallowed.
  const Case cases[] = {
      {"stray continuation byte", "a\x80z", "a" + kFFFD + "z"},
      {"byte never valid", "\xFF", kFFFD},
      {"truncated sequence is one replacement", "a\xE2\x82z", "a" + kFFFD + "z"},
      {"truncated at the end", "a\xF0\x9F\x98", "a" + kFFFD},
      {"overlong encoding", "\xC0\xAF", kFFFD + kFFFD},
      {"encoded surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"valid four-byte sequence kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      // The raw bytes go in both as a plain string and as a list element, so both ways of storing
      // text are checked.
      auto got = Cert(R"({"commonname":")" + c.raw + R"(","dns":[")" + c.raw + R"("]})", chunk);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->CommonName, c.want);
      EXPECT_EQ(got->DNSNames, Strings{c.want});
    }
  }
}

TEST(DecodeBody, RefusedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the whole failure text, or its start when it ends in "*"
  };
  // Integers are judged by how they are written: 1.0 is refused although its value is whole. Of
  // two mismatches the first is reported, but a mismatch must be held back until the whole value
  // has been parsed, because broken JSON later in the body takes precedence. A body of white space
  // counts as empty, while one cut off inside a value is an unexpected end.
  const Case cases[] = {
      {"empty body", "", "request body is empty"},
      {"only white space", " \r\n\t", "request body is empty"},
      {"top-level array", "[]", "request body must be a JSON object or null, got an array"},
      {"top-level number", "12", "request body must be a JSON object or null, got a number"},
      {"top-level string", R"("x")", "request body must be a JSON object or null, got a string"},
      {"top-level boolean", "true", "request body must be a JSON object or null, got a boolean"},
      {"integer as text", R"({"ValidityYears":"10"})",
       R"(invalid value for "ValidityYears": expected a 32-bit integer, got a string)"},
      {"fraction", R"({"ValidityYears":1.5})",
       R"(invalid value for "ValidityYears": expected a 32-bit integer, got a number with a fraction or exponent)"},
      {"whole number with fraction part", R"({"ValidityYears":1.0})",
       R"(invalid value for "ValidityYears": expected a 32-bit integer, got a number with a fraction or exponent)"},
      {"exponent", R"({"ValidityYears":1e2})",
       R"(invalid value for "ValidityYears": expected a 32-bit integer, got a number with a fraction or exponent)"},
      {"one above the range", R"({"ValidityYears":2147483648})",
       R"(invalid value for "ValidityYears": expected a 32-bit integer, got a number outside its range)"},
      {"one below the range", R"({"ValidityYears":-2147483649})",
       R"(invalid value for "ValidityYears": expected a 32-bit integer, got a number outside its range)"},
      {"beyond 64 bits", R"({"ValidityYears":18446744073709551616})",
       R"(invalid value for "ValidityYears": expected a 32-bit integer, got a number outside its range)"},
      {"boolean for integer", R"({"ValidityYears":true})",
       R"(invalid value for "ValidityYears": expected a 32-bit integer, got a boolean)"},
      {"number for text", R"({"CommonName":5})",
       R"(invalid value for "CommonName": expected a string, got a number)"},
      {"text for list", R"({"Country":"DE"})",
       R"(invalid value for "Country": expected an array of strings, got a string)"},
      {"object for list", R"({"Country":{"a":"DE"}})",
       R"(invalid value for "Country": expected an array of strings, got an object)"},
      {"number in list", R"({"Country":["DE",1]})",
       R"(invalid element in "Country": expected a string, got a number)"},
      {"nested list", R"({"Country":[["DE"]]})",
       R"(invalid element in "Country": expected a string, got an array)"},
      {"first mismatch reported", R"({"CommonName":[],"Country":1})",
       R"(invalid value for "CommonName": expected a string, got an array)"},
      {"broken JSON outranks a mismatch", R"({"ValidityYears":"10",)",
       "invalid JSON: unexpected end of body"},
      {"unterminated object", R"({"CommonName":"a")", "invalid JSON: unexpected end of body"},
      {"not JSON", "hello", "invalid JSON at byte 0*"},
      {"single quotes", "{'a':1}", "invalid JSON*"},
      {"comment", "{/*x*/}", "invalid JSON*"},
      {"trailing comma", R"({"CommonName":"a",})", "invalid JSON*"},
      {"raw control character in string", "{\"CommonName\":\"a\x01\"}", "invalid JSON*"},
      {"deeper than the parser allows", R"({"deep":)" + Nest(20000) + "}", "invalid JSON*"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : kChunks) {
      if (TooSlow(c.body, chunk)) continue;
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      auto got = Root(c.body, chunk);
      ASSERT_FALSE(got.has_value());
      if (c.want.ends_with('*')) {
        // The star itself is cut off before the comparison. These rows leave the parser's own
        // wording open and fix only how the text starts.
        EXPECT_TRUE(got.error().starts_with(c.want.substr(0, c.want.size() - 1))) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.want);
      }
    }
  }
}

// The PKCS #12 request carries the one flag field: true and false set it,
// null and absence leave it false, anything else is a mismatch; flags in
// unknown keys or in lists are not taken for it.
TEST(DecodeBody, Pkcs12FlagField) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<bool> legacy;  // nullopt: refused with `want`
    std::string want;
  };
  // A null resets the flag and is not merely skipped: true followed by null ends as false. The row
  // with an unknown key holds a nested "legacy" that must not count, because only keys of the
  // outermost object name fields.
  const Case cases[] = {
      {"true", R"({"domain":"a","password":"p","legacy":true})", true, ""},
      {"false", R"({"legacy":false})", false, ""},
      {"absent", R"({"domain":"a"})", false, ""},
      {"null after true", R"({"legacy":true,"legacy":null})", false, ""},
      {"last occurrence wins", R"({"legacy":false,"LEGACY":true,"legacy":true})", true, ""},
      {"other letter case", R"({"Legacy":true})", true, ""},
      {"flag under an unknown key", R"({"other":true,"x":[false,{"legacy":true}]})", false, ""},
      {"string", R"({"legacy":"true"})", std::nullopt,
       R"(invalid value for "legacy": expected a boolean, got a string)"},
      {"number", R"({"legacy":1})", std::nullopt,
       R"(invalid value for "legacy": expected a boolean, got a number)"},
      {"flag for text", R"({"password":true})", std::nullopt,
       R"(invalid value for "password": expected a string, got a boolean)"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      TextBody body(c.body, chunk);
      auto got = DecodePkcs12Request(body);
      if (!c.legacy) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
        // A refused case has no record to look at, and c.legacy is empty too, so the checks below
        // must not run.
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->Legacy, *c.legacy);
    }
  }
  // The loop compares only the flag, so the two text fields of this request are checked here, with
  // pieces of 5 bytes that split the key names.
  TextBody full(R"({"domain":"nas.home.arpa","password":"s3cret","legacy":true})", 5);
  auto got = DecodePkcs12Request(full);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Domain, "nas.home.arpa");
  EXPECT_EQ(got->Password, "s3cret");
}

TEST(DecodeBody, StopsReadingAfterTheFirstValue) {
  // The connection breaks right after the value: the decoder must not need
  // (or wait for) anything after it.
  TextBody done(R"({"domain":"a.example"} )", 1 << 20, 23);
  // The text is 23 bytes long: the object closes at the 22nd and a space follows. Once it is all
  // handed out, the next read reports a broken connection instead of the end, so success shows
  // that no such read decided the result.
  auto got = DecodeDeleteCertRequest(done);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->Domain, "a.example");

  // Two reads deliver the first 8 bytes, which end inside the key "domain", and the third fails.
  // This must be reported as a read error, not as JSON that ends too early.
  TextBody broken(R"({"domain":"a.exa)", 4, 8);
  auto failed = DecodeDeleteCertRequest(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "error reading request body");
}

TEST(DecodeBody, LargeIgnoredAndStoredValues) {
  // A 4 MiB text under an unknown key streams past; a 1 MiB text in a field
  // is kept whole.
  std::string big(4 << 20, 'x');
  std::string name(1 << 20, 'n');
  // The ignored text comes first, so skipping it must leave the decoder at the right place for the
  // next key. In pieces of 64 KiB the stored name spans at least 16 reads.
  auto got = Cert(R"({"ignored":")" + big + R"(","commonname":")" + name + R"("})", 65536);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->CommonName, name);
}

// Request threads have 256 KiB stacks; a body nested 10,000 deep must decode
// there too (and one nested deeper than the parser allows must fail cleanly).
TEST(DecodeBody, DeepValueOnASmallStackThread) {
  // The thread function receives a single pointer, so the input and the place for its result
  // travel together.
  struct Run {
    std::string body;
    Result<model::DeleteCertRequest> got;
  };
  // With the outer object this is 11,991 levels, only a little below the depth at which the second
  // run is refused.
  Run deep{R"({"x":)" + Nest(11990) + R"(,"domain":"d"})", {}};
  Run tooDeep{R"({"x":)" + Nest(50000) + R"(,"domain":"d"})", {}};
  for (Run* run : {&deep, &tooDeep}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The default stack is usually far larger and could hide a decoder that recurses once per
    // level.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    auto* r = static_cast<Run*>(arg);
                    TextBody body(r->body, 65536);
                    // The result is only stored here and checked after the join: the ASSERT macros
                    // return without a value, which a function returning void* does not allow.
                    r->got = DecodeDeleteCertRequest(body);
                    return nullptr;
                  },
                  run),
              0);
    // The attributes are needed only while the thread is created, so they can go before it ends.
    pthread_attr_destroy(&attr);
    // The join makes the stored result visible to this thread, and it keeps the Run, which lives
    // on this stack, alive as long as the thread uses it.
    pthread_join(thread, nullptr);
  }
  ASSERT_TRUE(deep.got.has_value()) << deep.got.error();
  EXPECT_EQ(deep.got->Domain, "d");
  ASSERT_FALSE(tooDeep.got.has_value());
  // Five bytes come before the first bracket, so offset 12004 is the 12,000th one (5 + 11,999).
  // The remaining brackets are never reached.
  EXPECT_EQ(tooDeep.got.error(), "invalid JSON at byte 12004: too deep");
}

}  // namespace
}  // namespace vantro::api
