/*
 * Tests parseInt64, quote and FlagSet against tables of cases, each run under SCOPED_TRACE so that
 * a failure names its case. FlagSet cases each build a fresh Fixture, because parse writes into
 * the fixture's variables and into rest(). The expected error texts are compared whole, so they
 * also fix the message formats. The usage test checks the sort order and the per-kind type words
 * and defaults on the same fixture.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

TEST(Flags, ParseInt64ReadsIntegerLiterals) {
  // A case either names the exact error text expected from error().message() or gives the value
  // expected on success.
  struct Case {
    const char* in;
    std::int64_t want;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+5", 5, nullptr},
      {"-17", -17, nullptr},
      {"010", 8, nullptr},
      {"0_7", 7, nullptr},
      {"0x3c", 60, nullptr},
      {"0X3C", 60, nullptr},
      {"-0x10", -16, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B11", 3, nullptr},
      {"1_000_000", 1000000, nullptr},
      {"0x_1f", 31, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"-0x8000000000000000", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x1_0000_0000_0000_0000", 0, "value out of range"},
      // Overflow is found before the malformed tail.
      {"99999999999999999999x", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.0", 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The C string converts to a string_view, so the empty case "" is a zero-length view.
    const Result<std::int64_t> got = parseInt64(c.in);
    if (c.error == nullptr) {
      // ASSERT_ leaves the whole test at the first failing case; the streamed text shows the
      // unexpected error, or below the unexpected value.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    } else {
      ASSERT_FALSE(got.ok()) << got.value();
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Flags, QuoteEscapesWhatDoesNotPrint) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so inputs with an embedded NUL keep their full length;
    // the "other controls" case passes the length 3 explicitly for that reason.
    std::string in;
    std::string want;
  };
  // The raw-string expectations hold the backslash escapes literally. Named controls get their
  // one-letter escapes, other controls and invalid or surrogate bytes get lowercase \x escapes,
  // and printable non-ASCII text passes through byte for byte.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\)", R"("a\"b\\")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"invalid bytes", "\xFF\xC3", R"("\xff\xc3")"},
      {"surrogate bytes", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"printable non-ascii", "\xC3\xA9\xE7\x9B\xAE\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xE7\x9B\xAE\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"non-printing below U+10000", "\xC2\x85\xC2\xA0\xE3\x80\x80\xEF\xBB\xBF",
       R"("\u0085\u00a0\u3000\ufeff")"},
      {"non-printing above U+FFFF", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// A set with one option of each kind, as a program would define it.
struct Fixture {
  std::string s;
  std::int64_t n = 0;
  bool b = false;
  bool v = false;
  // "prog" is the name that heads the usage listing checked below.
  FlagSet fs{"prog"};
  // Defining an option writes its default into the variable, so s, n and b start as "def", 7 and
  // false before any parse.
  Fixture() {
    fs.stringVar(&s, "str", "def", "a string");
    fs.int64Var(&n, "num", 7, "a number");
    fs.boolVar(&b, "bool", false, "a switch");
    // A one-letter name and a usage text containing a line feed, both of which change the layout
    // of the usage listing.
    fs.boolVar(&v, "v", false, "one letter\nover two lines");
  }
};

TEST(Flags, ParseFollowsTheOptionSyntax) {
  using S = FlagSet::Status;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The expected s, n and b after parsing; v is never checked.
    S status;
    std::string message;
    std::string s;
    std::int64_t n;
    bool b;
    std::vector<std::string> rest;
  };
  // Error cases show that options read before the error keep their values ("missing value" leaves
  // b true). They also show that parsing stops at the first bad word, so a later out-of-range
  // number or undefined flag is never reported.
  const Case cases[] = {
      {"nothing", {}, S::ok, "", "def", 7, false, {}},
      {"one dash and next argument", {"-str", "x", "-num", "-3"}, S::ok, "", "x", -3, false, {}},
      {"two dashes and equals", {"--str=a=b", "--num=0x10"}, S::ok, "", "a=b", 16, false, {}},
      {"empty value", {"-str="}, S::ok, "", "", 7, false, {}},
      {"value may look like an option", {"--str", "--num"}, S::ok, "", "--num", 7, false, {}},
      {"last one wins", {"-num", "1", "-num=2"}, S::ok, "", "def", 2, false, {}},
      {"bool alone", {"-bool"}, S::ok, "", "def", 7, true, {}},
      {"bool with value", {"-bool=true", "-bool=F"}, S::ok, "", "def", 7, false, {}},
      {"bool never takes the next word",
       {"-bool", "false", "-num=1"},
       S::ok,
       "",
       "def",
       7,
       true,
       {"false", "-num=1"}},
      {"word ends parsing", {"word", "-num=1"}, S::ok, "", "def", 7, false, {"word", "-num=1"}},
      {"lone dash ends parsing", {"-", "-num=1"}, S::ok, "", "def", 7, false, {"-", "-num=1"}},
      {"double dash ends parsing and goes", {"--", "-num=1"}, S::ok, "", "def", 7, false, {"-num=1"}},
      {"help", {"-h"}, S::help, "", "def", 7, false, {}},
      {"help with value", {"--help=x"}, S::help, "", "def", 7, false, {}},
      {"three dashes", {"---num=1"}, S::error, "bad flag syntax: ---num=1", "def", 7, false, {}},
      {"equals first", {"-=x"}, S::error, "bad flag syntax: -=x", "def", 7, false, {}},
      {"two dashes and equals first", {"--=x"}, S::error, "bad flag syntax: --=x", "def", 7, false, {}},
      {"not defined", {"--bogus=1"}, S::error, "flag provided but not defined: -bogus", "def", 7, false, {}},
      {"missing value", {"-bool", "-num"}, S::error, "flag needs an argument: -num", "def", 7, true, {}},
      {"bad bool",
       {"--bool=yes"},
       S::error,
       R"(invalid boolean value "yes" for -bool: parse error)",
       "def",
       7,
       false,
       {}},
      {"empty bool",
       {"--bool="},
       S::error,
       R"(invalid boolean value "" for -bool: parse error)",
       "def",
       7,
       false,
       {}},
      {"bad number",
       {"-num", "a\tb"},
       S::error,
       R"(invalid value "a\tb" for flag -num: parse error)",
       "def",
       7,
       false,
       {}},
      {"huge number",
       {"-num=1e99", "-num=99999999999999999999"},
       S::error,
       R"(invalid value "1e99" for flag -num: parse error)",
       "def",
       7,
       false,
       {}},
      {"stops at the first error",
       {"-num=99999999999999999999", "-bogus"},
       S::error,
       R"(invalid value "99999999999999999999" for flag -num: value out of range)",
       "def",
       7,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture per case, so each case starts from the defaults and an empty rest().
    Fixture f;
    const FlagSet::Outcome got = f.fs.parse(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.b, c.b);
    // rest() is only checked when parsing succeeded.
    if (c.status == S::ok) {
      EXPECT_EQ(f.fs.rest(), c.rest);
    }
  }
}

// The options were defined as str, num, bool, v but are listed sorted by name. A bool gets no type
// word and shows no false default, while an int shows "int" and its default. A string shows its
// default quoted. The one-letter -v puts its usage on the same line after a tab, and each further
// usage line is indented by four spaces and a tab.
TEST(Flags, UsageListsOptionsSortedWithTypesAndDefaults) {
  Fixture f;
  EXPECT_EQ(f.fs.usage(),
            "Usage of prog:\n"
            "  -bool\n"
            "    \ta switch\n"
            "  -num int\n"
            "    \ta number (default 7)\n"
            "  -str string\n"
            "    \ta string (default \"def\")\n"
            "  -v\tone letter\n"
            "    \tover two lines\n");
}

}  // namespace
}  // namespace util
