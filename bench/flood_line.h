#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The numbered line the stand-in core floods with, shared by the core and the driver that checks every line.
// It looks like a core's log line and holds nothing that the event encoding has to escape, so the daemon's
// log event carries it byte for byte.
namespace bench {

inline constexpr std::string_view kFloodPrefix =
    "+0000 2024-01-01 00:00:00 INFO outbound/direct[direct]: seq ";
inline constexpr std::size_t kFloodDigits = 9;
// Text of one line without its newline: 71 bytes.
inline constexpr std::size_t kFloodLineBytes = kFloodPrefix.size() + kFloodDigits;

// Writes line i (without newline) to out, which has room for kFloodLineBytes.
inline void formatFloodLine(char* out, std::uint64_t i) {
  for (std::size_t k = 0; k < kFloodPrefix.size(); ++k) out[k] = kFloodPrefix[k];
  char* digits = out + kFloodPrefix.size();
  for (std::size_t k = kFloodDigits; k-- > 0;) {
    digits[k] = static_cast<char>('0' + i % 10);
    i /= 10;
  }
}

// The sequence number of a flood line, or -1 when text is not one.
inline std::int64_t parseFloodLine(std::string_view text) {
  if (text.size() != kFloodLineBytes || text.substr(0, kFloodPrefix.size()) != kFloodPrefix) return -1;
  std::int64_t n = 0;
  for (char c : text.substr(kFloodPrefix.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace bench
