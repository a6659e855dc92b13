#include "util/utf8.h"

namespace util {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char decodeUtf8(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};

  // Lead bytes of two-, three- and four-byte forms, with the smallest code point each may carry (anything
  // smaller is an overlong form).
  struct Lead {
    unsigned char mask, bits;
    std::size_t len;
    char32_t minimum;
  };
  static constexpr Lead kLeads[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Lead* lead = nullptr;
  for (const Lead& l : kLeads) {
    if ((b0 & l.mask) == l.bits) lead = &l;
  }
  if (lead == nullptr) return {};
  const std::size_t len = lead->len;
  char32_t cp = b0 & static_cast<unsigned char>(~lead->mask);
  if (s.size() - pos < len) return {};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!isContinuation(b)) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < lead->minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

[[gnu::hot]] bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

[[gnu::hot]] std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char c = decodeUtf8(s, begin);
    if (c.len == 0 || !isUnicodeSpace(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last character starts at the nearest lead byte at most three bytes before it, and must reach the
    // end exactly; anything else is a stray byte, which is not white space.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && isContinuation(static_cast<unsigned char>(s[start]))) --start;
    const Utf8Char c = decodeUtf8(s.substr(0, end), start);
    if (c.len == 0 || start + c.len != end || !isUnicodeSpace(c.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace util
