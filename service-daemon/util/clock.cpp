#include "util/clock.h"

#include <time.h>

#include <cstdint>

namespace util {

std::int64_t nowSec() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Whole seconds, rounded down also before 1970.
  return static_cast<std::int64_t>(ts.tv_sec);
}

namespace {

// Prepends the decimal digits of v to out.
void prependInt(std::string& out, std::uint64_t v) {
  do {
    out.insert(out.begin(), static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

// Prepends "." and the fraction v / 10^prec without trailing zeros, nothing when the fraction is zero;
// returns the whole part.
std::uint64_t prependFraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (significant) out.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string formatSpan(std::chrono::nanoseconds span) {
  const std::int64_t ns = span.count();
  const bool negative = ns < 0;
  // Through unsigned arithmetic so that the most negative span has a magnitude too.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks so that a digit stays before the point: 1.5ms, 2µs, 300ns.
    int prec = 0;
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      out = "\u00B5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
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
