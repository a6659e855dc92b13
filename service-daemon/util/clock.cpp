#include "util/clock.h"

#include <time.h>

#include <cstdint>
#include <string_view>

namespace util {

[[gnu::hot]] std::int64_t nowSec() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Whole seconds, rounded down also before 1970.
  return static_cast<std::int64_t>(ts.tv_sec);
}

namespace {

// Text built from its end towards its start: every part of a span is known smallest unit first.
class Backwards {
 public:
  void put(std::string_view s) {
    pos -= s.size();
    s.copy(buf + pos, s.size());
  }
  void putInt(std::uint64_t v) {
    do {
      buf[--pos] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  }
  // Puts "." and the fraction v / 10^prec without trailing zeros, nothing when the fraction is zero;
  // returns the whole part.
  std::uint64_t putFraction(std::uint64_t v, int prec) {
    bool significant = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>('0' + v % 10);
      significant = significant || digit != '0';
      if (significant) buf[--pos] = digit;
      v /= 10;
    }
    if (significant) buf[--pos] = '.';
    return v;
  }
  std::string text() const { return std::string(buf + pos, sizeof buf - pos); }

 private:
  // The longest span, -2562047h47m16.854775808s, takes 25 bytes.
  char buf[48];
  std::size_t pos = sizeof buf;
};

}  // namespace

std::string formatSpan(std::chrono::nanoseconds span) {
  const std::int64_t ns = span.count();
  const bool negative = ns < 0;
  // Through unsigned arithmetic so that the most negative span has a magnitude too.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (u == 0) return "0s";
  Backwards out;
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks so that a digit stays before the point: 1.5ms, 2µs, 300ns.
    int prec = 0;
    if (u < 1'000) {
      out.put("ns");
    } else if (u < 1'000'000) {
      out.put("\u00B5s");
      prec = 3;
    } else {
      out.put("ms");
      prec = 6;
    }
    u = out.putFraction(u, prec);
    out.putInt(u);
  } else {
    out.put("s");
    u = out.putFraction(u, 9);
    out.putInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.put("m");
      out.putInt(u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.put("h");
        out.putInt(u);
      }
    }
  }
  if (negative) out.put("-");
  return out.text();
}

std::chrono::seconds roundToSeconds(std::chrono::nanoseconds span) {
  // Halves round away from zero.
  const std::int64_t ns = span.count();
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t whole = ns / kSecond;
  const std::int64_t rest = ns % kSecond;
  if (rest >= kSecond / 2) ++whole;
  if (rest <= -kSecond / 2) --whole;
  return std::chrono::seconds(whole);
}

}  // namespace util
