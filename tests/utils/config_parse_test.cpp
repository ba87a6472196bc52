// The configuration syntax, case by case: each text maps to its definition
// table or to its exact failure text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "utils/utils.h"

namespace vantro::utils {
namespace {

using namespace std::string_literals;

// Two tables feed two tests: the rows of kValid must parse to the given definitions, and the rows
// of kInvalid must fail with the given text. Each row goes through ParseConfig on its own, so it
// cannot see names defined by another row. The whole table or the whole message is compared, so an
// extra definition or a reworded error fails a row just as a missing one does.
struct Case {
  const char* name;
  // Built from a literal without a length, so it would end at the first zero byte; a row with one
  // inside needs the s suffix.
  std::string text;
  // Holds one entry per name: "A=1\nB=$A\nA=2" expects A to be 2 and B to keep 1, the value A had
  // when B was read.
  Definitions want;
};

const Case kValid[] = {
    {"empty file", "", {}},
    {"blank lines and comments only", "\n  \n# one\n\t# two\n#", {}},
    {"plain lines", "A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
    {"export word", "export KEY=1", {{"KEY", "1"}}},
    {"export then tab and more blanks", "export\t  KEY=1", {{"KEY", "1"}}},
    {"colon separator", "KEY: 1", {{"KEY", "1"}}},
    {"blanks around the separator", "KEY = 1", {{"KEY", "1"}}},
    {"trailing blanks", "KEY=1 \t\v", {{"KEY", "1"}}},
    {"blanks inside a name stay", "MY KEY=1", {{"MY KEY", "1"}}},
    {"name may be export itself", "export=1", {{"export", "1"}}},
    {"upper-case EXPORT is part of the name", "EXPORT KEY=1", {{"EXPORT KEY", "1"}}},
    {"export glued to the name", "exportKEY=1", {{"exportKEY", "1"}}},
    {"name starting with a digit or full stop", "1.a=x", {{"1.a", "x"}}},
    {"no-break space trimmed after a name", "KEY\xc2\xa0=1", {{"KEY", "1"}}},
    {"lone byte A0 is kept in a name", "KEY\xa0=1", {{"KEY\xa0", "1"}}},
    {"u umlaut (C3 BC) is two name bytes", "\xc3\xbc=1", {{"\xc3\xbc", "1"}}},
    {"ideographic space before a statement", "\xe3\x80\x80KEY=1", {{"KEY", "1"}}},
    // Inline comments: the last "#" after a blank, never the first character.
    {"comment after a blank", "KEY=a #b", {{"KEY", "a"}}},
    {"# without blank is data", "KEY=a#b", {{"KEY", "a#b"}}},
    {"last # wins", "KEY=a # b # c", {{"KEY", "a # b"}}},
    {"# beginning the value is data", "KEY= #b", {{"KEY", "#b"}}},
    {"no-break space before #", "KEY=a\xc2\xa0#b", {{"KEY", "a"}}},
    {"inner blanks kept, outer trimmed", "KEY=  x  y \xc2\xa0", {{"KEY", "x  y"}}},
    {"empty value", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
    // Double quotes.
    {"quoted value spans lines", "KEY=\"a\\nb\nc\"\nB=2", {{"KEY", "a\nb\nc"}, {"B", "2"}}},
    {"escape pass", R"(KEY="a\tb\\c\"d\re")", {{"KEY", "atb\\c\"d\re"}}},
    {"escaped quote before the closing quote is trimmed", R"(KEY="a\"")", {{"KEY", "a\\"}}},
    {"quote run at the end trimmed, escapes after", R"(KEY="x\"\"")", {{"KEY", "x\"\\"}}},
    {"escaped quote at the start survives", R"(KEY="\"x")", {{"KEY", "\"x"}}},
    {"empty double quotes", R"(KEY="")", {{"KEY", ""}}},
    {"hash inside quotes is data", R"(KEY="a #b")", {{"KEY", "a #b"}}},
    {"blanks inside quotes kept", R"(KEY=" a ")", {{"KEY", " a "}}},
    {"invalid UTF-8 kept in quotes", "KEY=\"a\xff\"", {{"KEY", "a\xff"}}},
    {"CR LF inside quotes becomes LF", "KEY=\"a\r\nb\"\r\nB=2\r\n", {{"KEY", "a\nb"}, {"B", "2"}}},
    // Single quotes: raw.
    {"single quotes keep backslashes and dollars",
     R"(O=x
KEY='a\n$O\\b')",
     {{"O", "x"}, {"KEY", "a\\n$O\\\\b"}}},
    {"escaped single quote does not close", R"(KEY='it\'s')", {{"KEY", "it\\'s"}}},
    // Statements after a closing quote.
    {"two quoted values, blank between", R"(A="1" B='2')", {{"A", "1"}, {"B", "2"}}},
    {"two quoted values, nothing between", R"(A="1"B="2")", {{"A", "1"}, {"B", "2"}}},
    {"comment glued to a closing quote", "A='1'#c\nB=2", {{"A", "1"}, {"B", "2"}}},
    {"word after a quoted value at the end", R"(A="1" word)", {{"A", "1"}, {"", "word"}}},
    // References.
    {"reference forms",
     "OTHER=x\nA=$OTHER\nB=${OTHER}y\nC=$OTHER}y\nD=${OTHER\nE=$(OTHER)\nF=$other\n"
     "G=${other}\nH=\\$OTHER\nI=$\nJ=a$-b\nK=${}",
     {{"OTHER", "x"},
      {"A", "x"},
      {"B", "xy"},
      {"C", "xy"},
      {"D", "x"},
      {"E", "(OTHER)"},
      {"F", "$other"},
      {"G", "${other}"},
      {"H", "$OTHER"},
      {"I", "$"},
      {"J", "a$-b"},
      {"K", "${}"}}},
    {"reference between two definitions takes the first",
     "A=1\nB=$A\nA=2\nC=$A",
     {{"A", "2"}, {"B", "1"}, {"C", "2"}}},
    {"undefined reference is empty (the environment is not read)", "P=<$PATH>", {{"P", "<>"}}},
    {"inserted text is not scanned again",
     "A=\\$B\nB=oops\nC=$A",
     {{"A", "$B"}, {"B", "oops"}, {"C", "$B"}}},
    {"references in double quotes, escaped dollar kept",
     R"(A=x
B="$A\$A-${A}")",
     {{"A", "x"}, {"B", "x$A-x"}}},
    {"double backslash then dollar",
     R"(A=x
B="\\$A")",
     {{"A", "x"}, {"B", "$A"}}},
    // Line ends.
    {"CR alone ends unquoted values", "A=1\rB=2\r", {{"A", "1"}, {"B", "2"}}},
    {"comment runs to LF across CRs", "# c\rA=1\rB=2", {}},
    {"empty value before CR takes the next line", "A=\rB=2\nC=3", {{"A", "B=2"}, {"C", "3"}}},
    {"CR LF files", "# c\r\nA=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
    // Invalid UTF-8 in unquoted values becomes U+FFFD, one per byte.
    {"invalid byte replaced",
     "KEY=a\xff"
     "b",
     {{"KEY",
       "a\xef\xbf\xbd"
       "b"}}},
    {"truncated sequence replaced byte by byte",
     "KEY=\xe2\x82",
     {{"KEY", "\xef\xbf\xbd\xef\xbf\xbd"}}},
    {"valid multi-byte kept", "KEY=\xe2\x82\xac", {{"KEY", "\xe2\x82\xac"}}},
    // A word without separator at the very end.
    {"last word without line break is ignored", "A=1\nword", {{"A", "1"}, {"", "word"}}},
    {"export and a last word", "export word", {{"", "word"}}},
    {"empty name", "=1", {{"", "1"}}},
};

TEST(ParseConfig, Valid) {
  for (const Case& c : kValid) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.text);
    // Must stop here on failure, because dereferencing got without a value is undefined. This ends
    // the whole test, so later rows do not run; got.error() is evaluated only on that failing
    // path.
    ASSERT_TRUE(got.has_value()) << got.error();
    // Does not stop the loop, so one run can report several rows with wrong tables.
    EXPECT_EQ(*got, c.want);
  }
}

struct FailCase {
  const char* name;
  std::string text;
  std::string want;
};

const FailCase kInvalid[] = {
    {"hyphen in a name", "KEY-NAME=1",
     R"(unexpected character "-" in variable name near "KEY-NAME=1")"},
    {"e acute (C3 A9): A9 is not a letter", "\xc3\xa9=1",
     "unexpected character \"\xc2\xa9\" in variable name near \"\xc3\xa9=1\""},
    {"byte-order mark", "\xef\xbb\xbfKEY=1",
     R"(unexpected character "»" in variable name near "\ufeffKEY=1")"},
    {"word followed by a line break", "word\nA=1",
     R"(unexpected character "\n" in variable name near "word\nA=1")"},
    {"word after a quoted value, then a line break", "A=\"1\" word\n",
     R"(unexpected character "\n" in variable name near "word\n")"},
    {"quote inside a name", "A\"B=1",
     R"(unexpected character "\"" in variable name near "A\"B=1")"},
    {"invalid byte in the near text", "A\x80=1",
     R"(unexpected character "\u0080" in variable name near "A\x80=1")"},
    {"export, blank, line break", "export \nA=1",
     R"(unexpected character "\n" in variable name near "\nA=1")"},
    {"export and blanks only", "A=1\nexport \t ", "zero length string"},
    {"unterminated double quote", "A=\"abc\nB=2", "unterminated quoted value \"abc"},
    {"unterminated single quote at the end", "A='abc", "unterminated quoted value 'abc"},
    {"escaped closing quote", "A=\"abc\\\"", "unterminated quoted value \"abc\\\""},
    {"closing quote preceded by a backslash only", "A='x\\'\n", "unterminated quoted value 'x\\'"},
};

TEST(ParseConfig, Invalid) {
  for (const FailCase& c : kInvalid) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.text);
    // error() may be called only when the result holds no value, so a row that parses by mistake
    // ends the test here.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
}  // namespace vantro::utils
