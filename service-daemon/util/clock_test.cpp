/*
 * Table tests for formatSpan and roundToSeconds, and a check that nowSec agrees with the standard
 * system clock.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Clock, FormatSpanIsCompact) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds span;
    std::string want;
  };
  // The cases cover the unit shrinking below a second, trailing zeros dropped from fractions,
  // hours never becoming days, the sign in front, and both ends of the nanosecond range.
  const Case cases[] = {
      {"zero", 0s, "0s"},
      {"one second", 1s, "1s"},
      {"seconds", 45s, "45s"},
      {"a minute", 60s, "1m0s"},
      {"minutes", 300s, "5m0s"},
      {"an hour", 3600s, "1h0m0s"},
      {"all units", 3725s, "1h2m5s"},
      {"no days", 86400s, "24h0m0s"},
      {"fraction", 1500ms, "1.5s"},
      {"fraction after minutes", 61s + 250ms, "1m1.25s"},
      {"nanosecond fraction", 1s + 1ns, "1.000000001s"},
      {"milliseconds", 1500us, "1.5ms"},
      {"microseconds", 2us, "2\u00B5s"},
      {"nanoseconds", 300ns, "300ns"},
      {"negative", -90s, "-1m30s"},
      {"longest", std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {"largest", std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatSpan(c.span), c.want);
  }
}

TEST(Clock, RoundToSecondsRoundsHalvesUp) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds span;
    std::chrono::seconds want;
  };
  // For "half", 302500 ms splits into 302 whole seconds and a rest of exactly half a second, which
  // rounds up to 303; one nanosecond less stays at 302.
  const Case cases[] = {
      {"half", 302500ms, 303s},  {"just below half", 302s + 499999999ns, 302s},
      {"whole", 300s, 300s},     {"zero", 0ns, 0s},
      {"small half", 500ms, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundToSeconds(c.span), c.want);
  }
  // 303 s is 5 minutes and 3 seconds.
  EXPECT_EQ(formatSpan(roundToSeconds(302500ms)), "5m3s");
}

TEST(Clock, NowSecFollowsTheWallClock) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Each bound is truncated to whole seconds like nowSec, so equality is allowed at both ends.
  const std::int64_t now = nowSec();
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace util
