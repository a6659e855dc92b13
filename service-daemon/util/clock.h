#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace util {

// The wall clock as whole seconds since 1970-01-01 00:00 UTC, fraction dropped. Reads the real-time clock
// every time, so a change of the system time shows at once.
std::int64_t nowSec();

// A time span in the compact form of hours, minutes and seconds: "0s", "45s", "1m0s", "1h2m5s", "24h0m0s".
// A fraction of a second prints after a decimal point without trailing zeros ("1.5s").
std::string formatSpan(std::chrono::nanoseconds span);

// Rounds to the nearest whole second, halves up (302.5 s gives 303 s).
std::chrono::seconds roundToSeconds(std::chrono::nanoseconds span);

}  // namespace util
