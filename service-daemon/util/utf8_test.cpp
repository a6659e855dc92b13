/*
 * Tests decodeUtf8, isUnicodeSpace and trimSpace. The decoding cases use literal byte strings,
 * since many of them are invalid sequences that encode cannot produce. The white-space tests list
 * code points and build the bytes with encode. The trim cases check that invalid or stray bytes
 * stop trimming, and that they are kept.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

// Plain UTF-8 encoder with no validation, used only for the code points in the tables. For
// example, 0x3000 gives 0xE0|0x3 = 0xE3, then 0x80|0 = 0x80 twice, which matches the "three bytes"
// decoding case.
std::string encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(Utf8, DecodesOnlyValidShortestForms) {
  struct Case {
    const char* name;
    std::string in;
    char32_t cp;
    std::size_t len;  // 0: not valid
  };
  // Each input is decoded at position 0; the invalid forms cover overlong, surrogate,
  // out-of-range, truncated, bad-continuation and five-byte-lead sequences.
  const Case cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE3\x80\x80", 0x3000, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"overlong two", "\xC0\x80", 0, 0},
      {"overlong three", "\xE0\x80\xA0", 0, 0},
      {"overlong four", "\xF0\x80\x80\xA0", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"truncated", "\xE3\x80", 0, 0},
      {"bad continuation", "\xE3\x41\x80", 0, 0},
      {"lone continuation", "\x85", 0, 0},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char got = decodeUtf8(c.in, 0);
    EXPECT_EQ(got.len, c.len);
    if (c.len != 0) {
      // The code point is only compared for valid input, cast to std::uint32_t so that both sides
      // compare and print as plain numbers.
      EXPECT_EQ(static_cast<std::uint32_t>(got.cp), static_cast<std::uint32_t>(c.cp));
    }
  }
  // A position at the end of the string yields length 0.
  EXPECT_EQ(decodeUtf8("ab", 2).len, 0u);
}

TEST(Utf8, TrimsExactlyTheWhiteSpaceCharacters) {
  // Every character isUnicodeSpace accepts; each is put on both sides of "x", and trimSpace must
  // strip both copies.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Neighbours of the list, and characters that look blank but are not white space.
  const char32_t others[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                             0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027,
                             0x202A, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (const char32_t cp : spaces) {
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    EXPECT_TRUE(isUnicodeSpace(cp));
    EXPECT_EQ(trimSpace(encode(cp) + "x" + encode(cp)), "x");
  }
  for (const char32_t cp : others) {
    SCOPED_TRACE(static_cast<std::uint32_t>(cp));
    EXPECT_FALSE(isUnicodeSpace(cp));
    // Around "x", a character that is not white space must leave the string unchanged at both
    // ends.
    const std::string s = encode(cp) + "x" + encode(cp);
    EXPECT_EQ(trimSpace(s), s);
  }
}

TEST(Utf8, TrimKeepsInvalidBytesAndInnerSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Invalid bytes are never white space, so trimming stops at them from either side, and a
  // truncated or stray sequence at the end is kept as it is.
  const Case cases[] = {
      {"empty", "", ""},
      {"only space", " \t\r\n\xE3\x80\x80\xC2\x85", ""},
      {"inner space kept", "\n a \xE3\x80\x80 b \n", "a \xE3\x80\x80 b"},
      // 0x85 alone is NEL only in Latin-1; here it is a stray byte.
      {"lone 0x85", "\x85 x \x85", "\x85 x \x85"},
      {"invalid byte stops left", " \xFF x", "\xFF x"},
      {"invalid byte stops right", "x \xFF ", "x \xFF"},
      {"truncated space at end", "x\xE3\x80", "x\xE3\x80"},
      {"stray continuation before space", "x\x80\xC2\x85", "x\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace util
