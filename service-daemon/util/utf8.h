#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util {

// Decodes the character at s[pos]: its code point and length in bytes when the bytes there are a valid UTF-8
// encoding (shortest form, not a surrogate, at most U+10FFFF); otherwise length 0.
struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 0;
};
Utf8Char decodeUtf8(std::string_view s, std::size_t pos);

// Unicode's White_Space property: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t cp);

// s without white space at both ends. Only validly encoded characters count as white space: bytes that are not
// valid UTF-8 are kept.
std::string_view trimSpace(std::string_view s);

}  // namespace util
